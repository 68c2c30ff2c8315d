// Pieces shared by the tests of the local API's routes: a server over a
// temporary store and a scripted runner, and a stream whose writes a test
// can hold back.
//
//   class TurnsTest : public api::RouteTest {};
//   TEST_F(TurnsTest, ...) {
//     runner_.SetScript(api::ScriptedRunner::Deltas({"a"}));
//     auto stream = StartTurn(TurnBody("s1"));
//     ...
//   }
#ifndef VARNOC_DESKTOP_INTERNAL_API_SERVER_TESTING_H_
#define VARNOC_DESKTOP_INTERNAL_API_SERVER_TESTING_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/internal/api/runner_testing.h"
#include "desktop/internal/api/server.h"
#include "platform/http_testing.h"

namespace api {

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Waits for every turn the runner started to return.
  void TearDown() override;

  platform::HttpHandler handler();
  // A turn request on the test's folder; an empty session id is sent as "".
  std::string TurnBody(std::string_view session_id, std::string_view prompt = "hi") const;
  // POST /api/turns with `body`, streamed.
  std::unique_ptr<platform::TestResponse> StartTurn(std::string body);
  // One whole request.
  platform::TestHttpResult Post(std::string_view target,
                                std::optional<std::string> body = std::nullopt);
  platform::TestHttpResult Get(std::string_view target);

  std::string dir_;        // the temporary folder
  std::string workspace_;  // dir_/work, an existing folder
  std::optional<store::Store> store_;
  ScriptedRunner runner_;
  std::shared_ptr<Server> server_;

 private:
  std::optional<platform::HttpHandler> handler_;
};

// A latch a script can wait on. Copies share one latch: a script whose
// turn's task may outlive the test's body (a stopped turn's task winds down
// after its stream ended) keeps a copy, never a reference to the test's.
class Gate {
 public:
  Gate();
  void Open() const;
  bool IsOpen() const;
  // Waits until the gate opens or `ctx` ends; false when the context ended.
  bool Wait(const platform::Context& ctx) const;
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> state_;
};

// A request served on a task of its own whose every flush can be held back
// while the test keeps the stream closed: the handler then blocks in its
// write, as it does behind a client that reads nothing.
class GatedStream {
 public:
  GatedStream(platform::HttpHandler handler, platform::ServerRequest request);
  ~GatedStream();  // the client leaves; waits for the handler
  GatedStream(const GatedStream&) = delete;
  GatedStream& operator=(const GatedStream&) = delete;

  // From now on a flush waits until Resume.
  void Hold();
  void Resume();
  // The next frame that got through, waiting up to `timeout`.
  std::optional<platform::SseEvent> NextEvent(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  class Writer;

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool gone_ = false;
  std::string delivered_;
  platform::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_SERVER_TESTING_H_
