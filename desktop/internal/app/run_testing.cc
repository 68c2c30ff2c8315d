/*
 * Gives each test a private folder tree, a store, a provider aimed at the in-process gateway, and
 * one sink. Setup builds these in order, and a turn then goes from a request through the runner to
 * the gateway. The checking helpers read the outcome back from the session and review files on
 * disk, not from the runner's memory. The tests share the process-wide TMPDIR variable, so setup
 * changes it and teardown puts it back.
 */
#include "desktop/internal/app/run_testing.h"

#include <stdlib.h>

#include <sstream>

#include "platform/files.h"

namespace app {

void RunnerTest::SetUp() {
  platform::Result<std::string> dir = platform::MakeTempDir("runner-test-");
  ASSERT_TRUE(dir.ok());
  // Symbolic links are resolved here, so paths built from dir_ are already canonical. realpath
  // allocates the buffer, hence the copy into dir_ before the free.
  char* real = ::realpath(dir->c_str(), nullptr);
  dir_ = real;
  ::free(real);
  workspace_ = dir_ + "/ws";
  ASSERT_TRUE(platform::MakeDirs(workspace_, 0700).ok());
  ASSERT_TRUE(platform::MakeDirs(dir_ + "/tmp", 0700).ok());
  // A private temporary folder, so that the verification lock is ours.
  const char* old = ::getenv("TMPDIR");
  // An unset TMPDIR and an empty one are different states to restore, so a flag is kept beside the
  // text. The text is copied before setenv, which may invalidate the pointer from getenv.
  had_tmpdir_ = old != nullptr;
  if (old != nullptr) old_tmpdir_ = old;
  ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);

  platform::Result<store::Store> opened = store::Store::Open(dir_ + "/store");
  ASSERT_TRUE(opened.ok());
  store_ = std::move(*opened);
  llm::HTTPProviderOptions options;
  options.base_url = gateway_.url();
  options.model = "test-model";
  // The runner only borrows the store. store_ is declared before runner_, so it is destroyed after
  // it.
  runner_.store = &*store_;
  runner_.provider = std::make_shared<llm::HTTPProvider>(options);
  runner_.model = "test-model";
  sink_ = std::make_shared<api::RecordingSink>();
}

void RunnerTest::TearDown() {
  if (had_tmpdir_) {
    ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  (void)platform::RemoveAll(dir_);
}

api::TurnRequest RunnerTest::Request(const std::string& prompt, const std::string& session) const {
  api::TurnRequest request;
  request.workspace = workspace_;
  request.session_id = session;
  request.prompt = prompt;
  return request;
}

platform::Result<api::TurnResult> RunnerTest::RunTurn(const api::TurnRequest& request) {
  // Every turn of a test reports to the sink made in SetUp, so GrantAll has to be called before
  // the turn it should affect.
  return runner_.Run(platform::Context::Background(), request, sink_);
}

void RunnerTest::GrantAll() {
  sink_->SetAnswer([](const platform::Context&, const permission::Request&) {
    return platform::Result<permission::PromptAnswer>(permission::PromptAnswer{true, false});
  });
}

store::Project RunnerTest::ProjectOf() const {
  platform::Result<store::Project> project = store_->Project(workspace_);
  EXPECT_TRUE(project.ok());
  // A gtest ASSERT cannot be used in a function that returns a value, so a failure is recorded and
  // an empty project returned.
  return project.ok() ? *project : store::Project();
}

std::string RunnerTest::SessionFile(const std::string& session) const {
  return ProjectOf().SessionPath(session);
}

std::string RunnerTest::ReviewFile(const std::string& session) const {
  return ProjectOf().ReviewPath(session);
}

std::vector<platform::Json> RunnerTest::JsonLines(const std::string& path) const {
  std::vector<platform::Json> out;
  platform::Result<std::string> text = platform::ReadFile(path);
  if (!text.ok()) return out;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    platform::Result<platform::Json> json = platform::ParseJson(line);
    // A malformed line fails the test but is left out, so later entries move up by one.
    EXPECT_TRUE(json.ok()) << line;
    if (json.ok()) out.push_back(*json);
  }
  return out;
}

std::vector<std::string> RunnerTest::EventSummary(const std::string& session) const {
  std::vector<std::string> out;
  for (const platform::Json& event : JsonLines(SessionFile(session))) {
    std::string line = event.value("type", "");
    if (event.contains("payload") && event["payload"].is_object()) {
      const platform::Json& payload = event["payload"];
      // The space is added even when the role is missing. Only the first content block is looked
      // at.
      line += " " + payload.value("role", "");
      if (payload.contains("content") && payload["content"].is_array() &&
          !payload["content"].empty()) {
        const platform::Json& block = payload["content"][0];
        std::string type = block.value("type", "");
        if (type == "tool_call") {
          line += " call " + block.value("name", "");
        } else if (type == "tool_result") {
          line += " result";
        } else {
          // Text is cut to 20 bytes: "Found it in the bundle." becomes "Found it in the bund".
          line += " " + block.value("text", "").substr(0, 20);
        }
      }
    }
    out.push_back(line);
  }
  return out;
}

std::vector<store::Review> RunnerTest::ReviewLines(const std::string& session) const {
  std::vector<store::Review> out;
  for (const platform::Json& json : JsonLines(ReviewFile(session))) {
    platform::Result<store::Review> review = store::ReadReview(json);
    EXPECT_TRUE(review.ok());
    if (review.ok()) out.push_back(*review);
  }
  return out;
}

std::string WriteArgs(const std::string& path, const std::string& content) {
  platform::JsonWriter w;
  w.BeginObject().Key("path").String(path).Key("content").String(content).EndObject();
  return w.str();
}

std::string BashArgs(const std::string& command) {
  platform::JsonWriter w;
  w.BeginObject().Key("command").String(command).EndObject();
  return w.str();
}

}  // namespace app
