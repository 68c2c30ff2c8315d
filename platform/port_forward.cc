/*
 * Accepts connections on a loopback port and relays each one, on its own thread, to a socket
 * obtained from the caller's function. Start builds the listener and the stop eventfd, records the
 * port and launches the acceptor; the destructor undoes this in an order that lets no thread
 * outlive what it uses. The eventfd is shared by the acceptor and the relays, and Accept never
 * reads it, so one write stays visible. Two program-wide registries, each with its own mutex,
 * answer which ports are forwarded and why others are not.
 */
#include "platform/port_forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/byte_relay.h"

namespace platform {
namespace {

// The ports the live forwards listen on (127.0.0.1).
std::mutex listening_mu;
std::multiset<int>& Listening() {
  static auto* ports = new std::multiset<int>();
  return *ports;
}

// The live marks of ports out of the window's reach, the latest last.
std::mutex marks_mu;
std::vector<const NotForwardedMark*>& Marks() {
  static auto* marks = new std::vector<const NotForwardedMark*>();
  return *marks;
}

}  // namespace

NotForwardedMark::NotForwardedMark(int port, NotForwarded why) : port_(port), why_(why) {
  std::lock_guard<std::mutex> lock(marks_mu);
  Marks().push_back(this);
}

NotForwardedMark::~NotForwardedMark() {
  std::lock_guard<std::mutex> lock(marks_mu);
  std::vector<const NotForwardedMark*>& marks = Marks();
  // Removal goes by address, not by port, so another live mark on the same port stays in force.
  marks.erase(std::remove(marks.begin(), marks.end(), this), marks.end());
}

std::optional<NotForwarded> WhyNotForwarded(int port) {
  std::lock_guard<std::mutex> lock(marks_mu);
  const std::vector<const NotForwardedMark*>& marks = Marks();
  // Searched from the newest back: with two marks on 8080 the later one's reason is given, and the
  // earlier one's again once the later is gone.
  for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
    if ((*it)->port() == port) return (*it)->why();
  }
  return std::nullopt;
}

Result<std::unique_ptr<PortForward>> PortForward::Start(int port, std::function<int()> open,
                                                        int* failed_errno) {
  std::unique_ptr<PortForward> f(new PortForward());
  f->open_ = std::move(open);
  f->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (f->listener_ < 0) return ErrnoError("forward: socket", errno);
  int one = 1;
  ::setsockopt(f->listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(f->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(f->listener_, 64) != 0) {
    if (failed_errno != nullptr) *failed_errno = errno;
    return ErrnoError("forward: listening on 127.0.0.1:" + std::to_string(port), errno);
  }
  f->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (f->stop_ < 0) return ErrnoError("forward: eventfd", errno);
  // Set only after every step that can fail with an error return. Until then port_ is 0, so
  // destroying a half-built forward does not erase an entry another forward made for the same
  // port.
  f->port_ = port;
  {
    std::lock_guard<std::mutex> lock(listening_mu);
    Listening().insert(port);
  }
  PortForward* self = f.get();
  f->acceptor_ = std::thread([self] { self->Accept(); });
  return f;
}

bool PortForward::Forwarded(const sockaddr* addr, socklen_t len) {
  int port = 0;
  uint32_t v4 = 0;
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    port = ntohs(in->sin_port);
    v4 = ntohl(in->sin_addr.s_addr);
  } else if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return false;
    port = ntohs(in6->sin6_port);
    uint32_t mapped;
    std::memcpy(&mapped, in6->sin6_addr.s6_addr + 12, sizeof mapped);
    v4 = ntohl(mapped);
  } else {
    return false;
  }
  // A connect to 0.0.0.0 reaches a listener on 127.0.0.1.
  if (v4 != INADDR_LOOPBACK && v4 != INADDR_ANY) return false;
  std::lock_guard<std::mutex> lock(listening_mu);
  return Listening().count(port) > 0;
}

int PortForward::joined() const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const Joined& j : joined_) n += j.done->load() ? 0 : 1;
  return n;
}

// Joins the threads that have ended, or with `all` waits for the running ones too. They are moved
// out under mu_ and joined after it is released, so joined() is not held up by a slow thread.
void PortForward::Reap(bool all) {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = joined_.begin(); it != joined_.end();) {
      if (all || it->done->load()) {
        ended.push_back(std::move(it->thread));
        it = joined_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& t : ended) t.join();
}

void PortForward::Accept() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Runs before the count below so that ended connections free their places, and before the lock
    // because Reap takes mu_ itself.
    Reap(false);
    std::lock_guard<std::mutex> lock(mu_);
    if (joined_.size() >= static_cast<size_t>(kMaxConnections)) {
      ::close(client);
      continue;
    }
    // Shared by the thread and its entry, because Reap(true) erases the entry while the thread may
    // still have to set the flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // open_ runs on the connection's thread, so a slow one does not delay accepting. It can
    // therefore be called from several threads at once.
    std::thread t([this, client, done] {
      int inside = open_();
      if (inside >= 0) {
        byte_relay::RelayBytes(client, inside, stop_);
        ::close(inside);
      }
      ::close(client);
      done->store(true);
    });
    joined_.push_back({std::move(t), std::move(done)});
  }
}

PortForward::~PortForward() {
  if (port_ > 0) {
    std::lock_guard<std::mutex> lock(listening_mu);
    auto it = Listening().find(port_);
    if (it != Listening().end()) Listening().erase(it);
  }
  if (stop_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }
  // The acceptor must end first, or it could add a thread after Reap(true) had emptied the list.
  // The descriptors are closed last, since the threads use them until they are joined.
  if (acceptor_.joinable()) acceptor_.join();
  Reap(true);
  if (listener_ >= 0) ::close(listener_);
  if (stop_ >= 0) ::close(stop_);
}

}  // namespace platform
