#include "internal/webfetch/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/webfetch/errors.h"
#include "internal/webfetch/public_address.h"
#include "internal/webfetch/url_rules.h"

namespace webfetch {

using platform::Error;
using platform::IpAddr;
using platform::Result;
using platform::WithContext;

namespace {

Result<std::vector<IpAddr>> GetAddrInfo(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    return platform::Errorf("lookup {}: {}", host,
                            rc == EAI_NONAME ? "no such host" : gai_strerror(rc));
  }
  std::vector<IpAddr> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    IpAddr ip = platform::IpFromSockaddr(ai->ai_addr);
    if (ip.valid() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

Result<std::vector<IpAddr>> SystemLookup(const platform::Context& ctx, const std::string& host) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Result<std::vector<IpAddr>>> result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host] {
    auto result = GetAddrInfo(host);
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->result.emplace(std::move(result));
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  uint64_t id = ctx.OnDone([shared] {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->cv.notify_all();
  });
  Result<std::vector<IpAddr>> out = Error::New("lookup: not finished");
  {
    std::unique_lock<std::mutex> lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->done || ctx.Done(); });
    if (shared->done) {
      out = std::move(*shared->result);
    } else {
      out = platform::Errorf("lookup {}: {}", host, ctx.Err().text());
    }
  }
  ctx.RemoveCallback(id);
  return out;
}

Result<std::vector<IpAddr>> Resolve(const platform::Context& ctx, const std::string& host,
                                    const Lookup& lookup) {
  bool zoned = false;
  if (auto ip = LiteralAddress(host, &zoned)) {
    if (zoned || !IsPublic(*ip))
      return WithContext(ErrBlockedAddress(), host + " is not a public address");
    return std::vector<IpAddr>{ip->Unmap()};
  }
  auto answer = lookup ? lookup(ctx, host) : SystemLookup(ctx, host);
  if (!answer.ok()) {
    return WithContext(ErrBlockedAddress(),
                       host + " could not be resolved: " + answer.error().text());
  }
  for (const IpAddr& ip : *answer) {
    if (!IsPublic(ip)) {
      return WithContext(ErrBlockedAddress(),
                         host + " resolves to a private address (" + ip.ToString() + ")");
    }
  }
  if (answer->empty()) return WithContext(ErrBlockedAddress(), host + " resolved to nothing");
  std::vector<IpAddr> pinned;
  for (const IpAddr& ip : *answer) {
    IpAddr plain = ip.Unmap();
    if (std::find(pinned.begin(), pinned.end(), plain) == pinned.end()) pinned.push_back(plain);
  }
  return pinned;
}

}  // namespace webfetch
