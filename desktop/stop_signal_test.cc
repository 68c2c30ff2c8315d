// The program closing on a stop signal in the middle of a team build: the
// program's own start-up and shutdown (RunDesktop) over the real window under
// a private Xvfb, the real runner and team pipeline, and a loopback fake
// gateway whose two workers each start a long check. The program runs in a
// child process (this test binary again, running DrivenWindow.DISABLED_Child,
// which only this test runs), so that the signal, the exit status and what
// outlives the program can be seen from outside, as a session's logout or a
// `kill` would leave them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/config.h"
#include "desktop/internal/shell/gtk_shell.h"
#include "desktop/internal/shell/shell_testing.h"
#include "desktop/internal/shell/window_driver_testing.h"
#include "desktop/internal/shell/window_world_testing.h"
#include "desktop/secret_store.h"
#include "desktop/startup.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/seal.h"
#include "devuvovidu/state.h"
#include "devuvovidu/store.h"
#include "internal/llm/fake_gateway.h"
#include "internal/store/store.h"
#include "platform/files.h"
#include "platform/json.h"

namespace desktop {
namespace {

using shell::EnvironmentValue;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- the child: the program, with a page script as its user ------------

// What the page script of each phase does. WORKSPACE is replaced by the
// project folder (JSON). The result goes to window.__drive.
constexpr char kDriveHelpers[] = R"JS(
  window.__drive = null;
  const action = () => $$('#team-action button').map((b) => b.textContent.trim());
  const teamMode = async () => {
    if (!state.teamMode) {
      $('#modeButton').click();
      $('#modeMenu [data-mode="team"]').click();
    }
    await until(() => state.teamMode, 'team mode');
  };
)JS";

// The build started from the team card, as the user starts it.
constexpr char kStartScript[] = R"JS(
  (async () => {
    try {
      await openFolder();
      await teamMode();
      await until(() => action()[0] === 'Continue build', 'the card offering the build');
      $('#team-action button').click();
      await until(() => state.runs.size === 1, 'the build turn');
      window.__drive = {started: true};
    } catch (e) {
      window.__drive = {error: String(e && e.message || e)};
    }
  })();
)JS";

// After the restart: every action the card offers from the folder's opening
// on, the composer's text, and the card's progress line.
constexpr char kRestartScript[] = R"JS(
  (async () => {
    try {
      const offered = [];
      new MutationObserver(() => {
        const now = action().join('|');
        if (now && offered[offered.length - 1] !== now) offered.push(now);
      }).observe(document.body, {subtree: true, childList: true, characterData: true});
      await openFolder();
      await teamMode();
      await until(() => action().length > 0, 'the card');
      await sleep(500);
      window.__drive = {offered, composer: $('#composer-input').value,
                        progress: ($('#team-progress') || {textContent: ''}).textContent};
    } catch (e) {
      window.__drive = {error: String(e && e.message || e)};
    }
  })();
)JS";

// The real window, whose folder dialog answers the test's folder and whose
// page is driven by the phase's script; the results are written to the file
// VARNOC_DRIVE_OUT. After the restart phase the window closes by itself.
class DrivenShell : public shell::GtkShell {
 public:
  platform::Status Run(const shell::WindowOptions& options, platform::HttpHandler handler,
                       shell::StartedFunc started) override {
    shell::WindowOptions o = options;
    o.sandbox = EnvironmentValue("VARNOC_DRIVE_SANDBOX") == "1";
    const std::string folder = EnvironmentValue("VARNOC_DRIVE_FOLDER");
    platform::HttpHandler page = shell::AnswerFolder(std::move(handler), folder);
    std::thread driver([this, folder] { Drive(folder); });
    platform::Status ran = shell::GtkShell::Run(o, std::move(page), std::move(started));
    driver.join();
    return ran;
  }

 private:
  void Drive(const std::string& folder) {
    const bool restart = EnvironmentValue("VARNOC_DRIVE_PHASE") == "restart";
    std::string result = R"({"error":"the page did not load"})";
    auto deadline = platform::Clock::now() + seconds(240);
    if (shell::WaitForFirstLoad(*this, deadline)) {
      const std::string script =
          shell::WithWorkspace(shell::PageScript(std::string(kDriveHelpers) +
                                                 (restart ? kRestartScript : kStartScript)),
                               folder);
      platform::Result<std::string> began = EvaluateScript(script, seconds(30));
      result = began.ok() ? "null" : began.error().text();
      while (began.ok() && platform::Clock::now() < deadline) {
        platform::Result<std::string> r = EvaluateScript("window.__drive", seconds(30));
        if (!r.ok()) {
          result = r.error().text();
          break;
        }
        if (*r != "null") {
          result = *r;
          break;
        }
        std::this_thread::sleep_for(milliseconds(100));
      }
    }
    const std::string out = EnvironmentValue("VARNOC_DRIVE_OUT");
    (void)platform::WriteFile(out + ".tmp", result, 0600);
    (void)::rename((out + ".tmp").c_str(), out.c_str());
    const std::string shot = EnvironmentValue("VARNOC_DRIVE_SHOT");
    if (!shot.empty()) (void)SaveSnapshot(shot, seconds(30));
    if (restart) Close();
  }
};

// Runs the program as main() does; ends the process with its status.
TEST(DrivenWindow, DISABLED_Child) {
  if (EnvironmentValue("VARNOC_DRIVE_PHASE").empty()) GTEST_SKIP() << "run by the stop-signal test";
  std::string api_key = TakeApiKeyFromEnvironment();
  signal(SIGPIPE, SIG_IGN);
  DrivenShell window;
  std::shared_ptr<void> built;
  Startup startup;
  startup.env = ProcessEnvironment(std::move(api_key));
  startup.secrets = std::make_shared<MemorySecretStore>();
  startup.shell = &window;
  startup.keep = &built;
  int status = RunDesktop(startup);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// ---- the test ---------------------------------------------------------------

// The pids of live sleep processes whose command line holds `marker`.
std::vector<pid_t> ProcessesWith(const std::string& marker) {
  std::vector<pid_t> out;
  platform::Result<std::vector<std::string>> names = platform::ListDir("/proc");
  if (!names.ok()) return out;
  for (const std::string& name : *names) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    platform::Result<std::string> cmdline = platform::ReadFile("/proc/" + name + "/cmdline");
    // The sleep itself, not the shell or the boundary that started it.
    if (cmdline.ok() && cmdline->rfind("sleep", 0) == 0 &&
        cmdline->find(marker) != std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// Waits for the child's end (at most `limit`); its wait status, or -1.
int WaitChild(pid_t pid, std::chrono::seconds limit) {
  auto deadline = platform::Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 || platform::Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// A worker's reply that starts its long check.
std::string LongCheckReply(const std::string& id, const std::string& command) {
  platform::JsonWriter args;
  args.BeginObject().Key("command").String(command).Key("final").Bool(true).EndObject();
  platform::JsonWriter w;
  w.BeginObject().Key("choices").BeginArray().BeginObject();
  w.Key("index").Int(0).Key("message").BeginObject();
  w.Key("role").String("assistant").Key("content").Null();
  w.Key("tool_calls").BeginArray().BeginObject();
  w.Key("id").String(id + "-check").Key("type").String("function");
  w.Key("function").BeginObject().Key("name").String("verify");
  w.Key("arguments").String(args.str()).EndObject();
  w.EndObject().EndArray().EndObject();
  w.Key("finish_reason").String("tool_calls").EndObject().EndArray();
  w.Key("usage").BeginObject().Key("prompt_tokens").Int(400).Key("completion_tokens").Int(40);
  w.Key("total_tokens").Int(440).EndObject().EndObject();
  return w.Take();
}

class StopSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = shell::FindProgram("Xvfb");
    if (xvfb_.empty()) GTEST_SKIP() << "Xvfb is not installed";
    char pattern[] = "/tmp/varnoc-stop-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    home_ = platform::JoinPath(dir_, "home");
    store_root_ = platform::JoinPath(home_, ".ulmor");
    folder_ = platform::JoinPath(dir_, "project");
    ASSERT_TRUE(platform::MakeDirs(store_root_, 0700).ok());
    ASSERT_TRUE(platform::MakeDirs(folder_, 0700).ok());
    ASSERT_TRUE(
        platform::WriteFile(platform::JoinPath(folder_, "README.md"), "# List\n", 0644).ok());
  }
  void TearDown() override {
    // A program a failed step left running is ended.
    for (pid_t pid : children_) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (!dir_.empty()) (void)platform::RemoveAll(dir_);
  }

  // Starts this test binary as the program; its output goes to program.log.
  pid_t Start(const std::vector<std::string>& env) {
    platform::Result<pid_t> pid = shell::StartThisTestBinary(
        "DrivenWindow.DISABLED_Child", env, platform::JoinPath(dir_, "program.log"),
        shell::LogOpening::kAppend);
    if (!pid.ok()) return -1;
    children_.push_back(*pid);
    return *pid;
  }

  // The team state of an approved plan of two implementation tasks, written
  // with the installation's approval key, as the program reads it.
  void ApprovePlan() {
    ASSERT_TRUE(devuvovidu::Init().ok());
    platform::Result<store::Store> opened = store::Store::Open(store_root_);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto team = devuvovidu::NewStore(folder_, devuvovidu::LoadApprovalKey(opened->root()));
    ASSERT_TRUE(team.ok()) << team.error().text();
    devuvovidu::Store& store = **team;
    auto save = [&](const char* kind, const char* id, const char* content) {
      auto saved = store.Save(kind, id, platform::Json::parse(content));
      ASSERT_TRUE(saved.ok()) << kind << ": " << saved.error().text();
    };
    auto approve = [&](const char* gate) {
      auto status = store.Status();
      ASSERT_TRUE(status.ok());
      auto approved = store.Approve(gate, status->gates[gate]);
      ASSERT_TRUE(approved.ok()) << gate << ": " << approved.error().text();
    };
    save("brief", "idea",
         R"({"summary":"A reading list","scope":["list books"],"open_questions":[]})");
    save("design", "look", R"({"summary":"A calm list","prototype_html":"<h1>List</h1>"})");
    approve("design");
    save("spec", "app",
         R"({"summary":"The app","acceptance":["books can be listed"],"open_questions":[]})");
    save("review", "plan", R"({"summary":"Plan review","findings":[],"blockers":[]})");
    save("task", "page",
         R"({"summary":"Write the page","role":"implementation","acceptance":["it shows"]})");
    save("task", "data",
         R"({"summary":"Write the data","role":"implementation","acceptance":["it loads"]})");
    save(
        "task", "qa",
        R"({"summary":"Check both","role":"qa","acceptance":["both work"],"depends_on":["page","data"]})");
    approve("spec");
  }

  std::vector<std::string> ChildEnv(const std::string& display, const std::string& phase,
                                    const std::string& out, bool sandbox) {
    std::vector<std::string> env = {
        "HOME=" + home_,
        "GORVANE_STORE=" + store_root_,
        "GORVANE_BASE_URL=" + gateway_.url(),
        "GORVANE_MODEL=worker",
        "GORVANE_API_KEY=test-key",
        "DISPLAY=" + display,
        "GSETTINGS_BACKEND=memory",
        "NO_AT_BRIDGE=1",
        "VARNOC_DRIVE_PHASE=" + phase,
        "VARNOC_DRIVE_FOLDER=" + folder_,
        "VARNOC_DRIVE_OUT=" + out,
        std::string("VARNOC_DRIVE_SANDBOX=") + (sandbox ? "1" : "0"),
    };
    const std::string shots = EnvironmentValue("VARNOC_TEST_BINARY_DIR");
    if (!shots.empty())
      env.push_back("VARNOC_DRIVE_SHOT=" + shots + "/stop_signal_" + phase + ".png");
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                             "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
      if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    return env;
  }

  // Waits until the file `path` holds the page's result; its JSON.
  platform::Json WaitForResult(const std::string& path, pid_t child) {
    auto deadline = platform::Clock::now() + seconds(300);
    while (platform::Clock::now() < deadline) {
      platform::Result<std::string> text = platform::ReadFile(path);
      if (text.ok()) {
        platform::Result<platform::Json> parsed = platform::ParseJson(*text);
        if (parsed.ok()) return *parsed;
        return platform::Json{{"error", *text}};
      }
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        return platform::Json{{"error", "the program ended before the page's script did"}};
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    return platform::Json{{"error", "no result from the page"}};
  }

  std::string Log() const {
    platform::Result<std::string> text =
        platform::ReadFile(platform::JoinPath(dir_, "program.log"));
    return text.ok() ? *text : "";
  }

  std::string xvfb_, dir_, home_, store_root_, folder_;
  std::vector<pid_t> children_;
  llm::FakeGateway gateway_;
};

TEST_F(StopSignalTest, SigtermMidWaveStopsTheWorkersAndTheRestartOffersTheRetry) {
  const bool sandbox = shell::SandboxCanStart();
  platform::Result<std::unique_ptr<shell::XvfbDisplay>> x = shell::XvfbDisplay::Start(xvfb_);
  ASSERT_TRUE(x.ok()) << x.error().text();
  ApprovePlan();
  if (HasFailure()) return;

  // Each worker starts a check that would run for a day; the command line
  // holds this test's own number, so that no other test's process is seen.
  const std::string check = "sleep 86399." + std::to_string(::getpid());
  const std::string marker = "86399." + std::to_string(::getpid());
  gateway_.SetHandler([&](const llm::RecordedRequest& r) {
    if (r.path == "/models") {
      return llm::FakeReply::Json(R"({"data":[{"id":"worker"}]})");
    }
    for (const char* id : {"page", "data"}) {
      const std::string opening = std::string(R"(\n\n{\"branch\":\"task-)") + id + "-";
      if (r.body.find(opening) != std::string::npos) {
        return llm::FakeReply::Json(LongCheckReply(id, check));
      }
    }
    // The coordinator, should it be asked.
    return llm::FakeReply::Events(
        {llm::ContentDelta("Noted."), llm::FinishDelta("stop"), llm::UsagePayload(5, 5)});
  });

  const std::string started_out = platform::JoinPath(dir_, "started.json");
  pid_t program = Start(ChildEnv((*x)->display(), "start", started_out, sandbox));
  ASSERT_GT(program, 0);
  platform::Json started = WaitForResult(started_out, program);
  ASSERT_EQ(started.value("started", false), true) << started.dump() << "\n" << Log();

  // Mid-wave: both workers' checks run.
  auto deadline = platform::Clock::now() + seconds(180);
  while (ProcessesWith(marker).size() < 2 && platform::Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(ProcessesWith(marker).size(), 2u) << Log();
  const std::string team = platform::JoinPath(folder_, ".quarnel/team");
  ASSERT_TRUE(platform::FileExists(platform::JoinPath(team, ".lock")));

  // The signal a session's logout sends.
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  int status = WaitChild(program, seconds(60));
  ASSERT_NE(status, -1) << "the program did not end\n" << Log();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << Log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << Log();
  EXPECT_EQ(Log().find("shutdown: a turn was still running"), std::string::npos) << Log();

  // Nothing outlives it: no check, no lease; the runs are interrupted.
  EXPECT_TRUE(ProcessesWith(marker).empty());
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(team, ".lock")));
  platform::Result<std::string> state_text =
      platform::ReadFile(platform::JoinPath(team, "state.json"));
  ASSERT_TRUE(state_text.ok());
  platform::Json state = platform::Json::parse(*state_text);
  for (const char* id : {"page", "data"}) {
    EXPECT_EQ(state["runs"][id]["status"], "interrupted") << id << ": " << *state_text;
    // The check the close ended is not recorded as the project's failure.
    EXPECT_TRUE(state["runs"][id]["checks"].empty()) << id << ": " << *state_text;
  }

  // Started again, the card offers the retry at once: no refresh, no wait
  // for the lease to age; the composer is empty.
  const std::string restart_out = platform::JoinPath(dir_, "restart.json");
  pid_t again = Start(ChildEnv((*x)->display(), "restart", restart_out, sandbox));
  ASSERT_GT(again, 0);
  platform::Json seen = WaitForResult(restart_out, again);
  int again_status = WaitChild(again, seconds(60));
  ASSERT_FALSE(seen.contains("error")) << seen.dump() << "\n" << Log();
  EXPECT_EQ(seen["offered"], platform::Json::parse(R"(["Review & retry"])")) << seen.dump();
  EXPECT_EQ(seen["composer"], "") << seen.dump();
  ASSERT_TRUE(WIFEXITED(again_status)) << Log();
  EXPECT_EQ(WEXITSTATUS(again_status), 0) << Log();
}

}  // namespace
}  // namespace desktop
