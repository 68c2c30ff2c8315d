// A local test site for fetches: an HTTP server on 127.0.0.1 that a fetch
// reaches through a lookup and a dialer of its own. The lookup answers
// chosen names with chosen addresses; the dialer connects the stand-in
// public address kSiteAddress on port 80 to the server and refuses every
// other address, so that no test reaches beyond loopback.
#ifndef VARNOC_INTERNAL_WEBFETCH_WEBFETCH_TESTING_H_
#define VARNOC_INTERNAL_WEBFETCH_WEBFETCH_TESTING_H_

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/webfetch/fetch.h"
#include "platform/netaddr.h"

namespace webfetch {

class TestSite {
 public:
  // The public address that stands for the test server.
  static platform::IpAddr SiteAddress();

  TestSite();
  ~TestSite();
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  // Add routes before the first fetch.
  httplib::Server& server() { return server_; }
  int port() const { return port_; }

  // Makes `name` resolve to `answer` (by default every name resolves to
  // SiteAddress()).
  void SetAnswer(const std::string& name, std::vector<platform::IpAddr> answer);

  // Options whose lookup and dialer lead to this site; `limits` as given.
  Options MakeOptions(const Limits& limits = Limits());

  // Connections the dialer made to the server so far.
  int connections() const { return connections_.load(); }
  // Names the lookup was asked for so far.
  int lookups() const { return lookups_.load(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::vector<platform::IpAddr>> answers_;
  std::atomic<int> connections_{0};
  std::atomic<int> lookups_{0};
};

}  // namespace webfetch

#endif  // VARNOC_INTERNAL_WEBFETCH_WEBFETCH_TESTING_H_
