// LoopbackServer: serves a handler of the in-process HTTP over a cpp-httplib
// server on 127.0.0.1.
//
//   harness::LoopbackServer server(handler);
//   platform::Result<int> port = server.Bind(0);  // 0: any free port
//   std::thread serving([&] { server.Run(); });
//   ...
//   server.Stop();
//   serving.join();
//
// Every request is checked with Refusal (loopback.h) and refused with 403
// {"error": reason}; the others go to the handler on a task of their own.
// The answer is sent whole when the handler returns without having flushed;
// after a flush it is streamed in chunks, each flush sent at once (Nagle's
// delay is off). While the handler runs, the connection is watched: when the
// client closes it, the request's context ends. A request carries a body
// when it has a Content-Length or a Transfer-Encoding.
#ifndef VARNOC_DESKTOP_HARNESS_LOOPBACK_SERVER_H_
#define VARNOC_DESKTOP_HARNESS_LOOPBACK_SERVER_H_

#include <memory>

#include "platform/http_handler.h"
#include "platform/result.h"

namespace httplib {
class Server;
}

namespace harness {

class LoopbackServer {
 public:
  explicit LoopbackServer(platform::HttpHandler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1:port and gives the port bound. Error: "harness: cannot
  // listen on 127.0.0.1:<port>".
  platform::Result<int> Bind(int port);
  // Serves until Stop; returns at once when Bind did not succeed.
  void Run();
  // Stops serving; safe from any thread, also before Run has started.
  void Stop();

 private:
  platform::HttpHandler handler_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
};

}  // namespace harness

#endif  // VARNOC_DESKTOP_HARNESS_LOOPBACK_SERVER_H_
