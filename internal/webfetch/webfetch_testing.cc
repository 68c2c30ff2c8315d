#include "internal/webfetch/webfetch_testing.h"

#include <chrono>

namespace webfetch {

using platform::IpAddr;

IpAddr TestSite::SiteAddress() { return IpAddr::V4(93, 184, 215, 14); }

TestSite::TestSite() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestSite::~TestSite() {
  server_.stop();
  thread_.join();
}

void TestSite::SetAnswer(const std::string& name, std::vector<IpAddr> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[name] = std::move(answer);
}

Options TestSite::MakeOptions(const Limits& limits) {
  Options options;
  options.limits = limits;
  options.lookup = [this](const platform::Context&,
                          const std::string& host) -> platform::Result<std::vector<IpAddr>> {
    ++lookups_;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = answers_.find(host);
    if (it == answers_.end()) return std::vector<IpAddr>{SiteAddress()};
    return it->second;
  };
  options.dialer = [this](const platform::Context& ctx, const IpAddr& ip, uint16_t port,
                          platform::Clock::duration limit) -> platform::Result<int> {
    if (ip != SiteAddress() || port != 80) {
      return platform::Errorf("dial tcp {}: connect: unreachable in tests",
                              platform::JoinHostPort(ip.ToString(), port));
    }
    ++connections_;
    return DialTcp(ctx, IpAddr::V4(127, 0, 0, 1), static_cast<uint16_t>(port_), limit);
  };
  return options;
}

}  // namespace webfetch
