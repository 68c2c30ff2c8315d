// A turn runner over a fake gateway and a temporary store, for the runner's
// own tests.
#ifndef VARNOC_DESKTOP_INTERNAL_APP_RUN_TESTING_H_
#define VARNOC_DESKTOP_INTERNAL_APP_RUN_TESTING_H_

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/internal/api/runner_testing.h"
#include "desktop/internal/app/runner.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "internal/store/store.h"
#include "platform/json.h"

namespace app {

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A request on the workspace with the given prompt and session.
  api::TurnRequest Request(const std::string& prompt, const std::string& session = "s1") const;
  // Runs the request with a new recording sink (kept in sink_).
  platform::Result<api::TurnResult> RunTurn(const api::TurnRequest& request);
  // The sink answers every question with yes.
  void GrantAll();

  // The session's project and its files.
  store::Project ProjectOf() const;
  std::string SessionFile(const std::string& session) const;
  std::string ReviewFile(const std::string& session) const;
  // Every line of a file as JSON (an empty list when it is missing).
  std::vector<platform::Json> JsonLines(const std::string& path) const;
  // "type role text" of each event of the session file; text is the first
  // text block, or "call <name>" / "result <text>".
  std::vector<std::string> EventSummary(const std::string& session) const;
  // The session's review records as stored, in order.
  std::vector<store::Review> ReviewLines(const std::string& session) const;

  std::string Path(const std::string& name) const { return workspace_ + "/" + name; }

  std::string dir_;
  std::string workspace_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
  llm::FakeGateway gateway_;
  std::optional<store::Store> store_;
  Runner runner_;
  std::shared_ptr<api::RecordingSink> sink_;
};

// {"path":..., "content":...}
std::string WriteArgs(const std::string& path, const std::string& content);
// {"command":...}
std::string BashArgs(const std::string& command);

}  // namespace app

#endif  // VARNOC_DESKTOP_INTERNAL_APP_RUN_TESTING_H_
