// The process that scripts/wave-faults kills: one step of a short flexible
// run on a project folder that outlives it. Real git and the real team
// store; workers scripted through the fake gateway of the wave tests.
//
//   wave_faults setup <dir> <tasks>   a project in <dir>/project (its own git
//                                     repository, CRLF files, keywords and a
//                                     .gitattributes that would rewrite them)
//                                     with an approved plan of <tasks>
//                                     implementation tasks and one QA task
//   wave_faults run <dir> [<ms>]      approved execution until every task
//                                     passed and the release is saved; with
//                                     <ms>, a user's Stop (the run's context
//                                     canceled) <ms> after the process began
//   wave_faults release <dir> [<n>]   the user's release approval; with <n>,
//                                     the process kills itself with SIGKILL
//                                     right after the n-th step of the
//                                     release apply (the step is appended to
//                                     <dir>/events as "release <step>"
//                                     first); exit 0 when the apply had
//                                     fewer steps and the approval returned
//   wave_faults mode <dir>            the same execution mode chosen again: an
//                                     operation under the lease that changes
//                                     nothing of its own
//   wave_faults status <dir>          the status read: "stage <stage>" and
//                                     "notice <the gate's text of a cut-off
//                                     apply>", one line each
//   wave_faults verify <dir>          the checks of the finished run
//
// `run` appends what it reaches to <dir>/events, one line each, written at
// once (the last line tells where a kill landed; a Stop writes "stop" as it
// cancels, so the line before it tells where the Stop landed). Exit codes:
// 0 done (with "stop: after the last check" on stdout when a Stop came but
// the run finished all the same), 3 another error (its text on stdout),
// 4 "another team operation is active", 5 nothing is ready (the text, then
// "run <id> <status> <attempts> <output's first line>" for every run that
// did not pass), 6 stopped: the call returned the context's cancellation
// ("stopped: <text>" on stdout), 1 a failed check (each on stdout as
// "FAIL <kind>: <detail>"; after a Stop, "a Stop returned another error"
// when the call answered with something else, and "a run reads running
// after a Stop" when the status still reads a run as under way).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devuvovidu/devuvovidu.h"
#include "devuvovidu/execution_testing.h"
#include "devuvovidu/git.h"
#include "devuvovidu/run_approved.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/team_testing.h"
#include "devuvovidu/wave_testing.h"
#include "internal/agent/agent_testing.h"
#include "platform/context.h"
#include "platform/files.h"
#include "platform/json.h"

namespace {

using devuvovidu::State;

std::string TaskID(int i) { return std::string("t") + char('a' + i); }
std::string TaskFile(const std::string& id) { return "src/" + id + ".txt"; }
std::string TaskContent(const std::string& id) { return "change of " + id + "\n"; }
constexpr char kQAFile[] = "tests/verify_test.js";
constexpr char kQAContent[] = "test('every task');\n";
constexpr char kChangedFile[] = "src/base.txt";
constexpr char kChangedContent[] = "base changed by ta\n";

// Safe from any thread (the Stop's timer writes too); `dir` is the same in
// every call of a process.
void Event(const std::string& dir, const std::string& line) {
  static const int fd =
      ::open((dir + "/events").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::string out = line + "\n";
  if (fd >= 0) (void)!::write(fd, out.data(), out.size());
}

// The user's Stop: a timer that cancels the run's context at a set time,
// unless the run settled first. Unarmed, the context never ends.
class Stopper {
 public:
  Stopper(const std::string& dir, std::chrono::steady_clock::time_point at, bool armed) {
    auto [ctx, cancel] = platform::Context::WithCancel(platform::Context());
    ctx_ = ctx;
    cancel_ = cancel;
    if (!armed) return;
    auto [quit, end] = platform::Context::WithCancel(platform::Context());
    end_ = end;
    timer_ = std::thread([this, dir, at, quit = quit] {
      if (quit.WaitFor(at - std::chrono::steady_clock::now())) return;
      std::lock_guard<std::mutex> hold(mu_);
      if (settled_) return;
      Event(dir, "stop");
      fired_ = true;
      cancel_();
    });
  }
  ~Stopper() {
    if (end_) end_();
    if (timer_.joinable()) timer_.join();
  }
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  const platform::Context& context() const { return ctx_; }
  // Whether the Stop came; from now on it does not.
  bool Settle() {
    std::lock_guard<std::mutex> hold(mu_);
    settled_ = true;
    return fired_;
  }

 private:
  platform::Context ctx_;
  platform::CancelFunc cancel_;
  platform::CancelFunc end_;
  std::thread timer_;
  std::mutex mu_;
  bool fired_ = false;
  bool settled_ = false;
};

int Fail(const std::string& kind, const std::string& detail) {
  std::printf("FAIL %s: %s\n", kind.c_str(), detail.c_str());
  return 1;
}

std::shared_ptr<devuvovidu::Store> Open(const std::string& dir) {
  return devuvovidu::OpenTestStore(dir + "/project");
}

// The plan's task ids, implementations first, from the stored artifacts.
std::vector<std::string> Tasks(const State& state) {
  std::vector<std::string> ids;
  for (const devuvovidu::Artifact& a : state.artifacts) {
    if (a.kind == "task") ids.push_back(a.id);
  }
  return ids;
}

int Setup(const std::string& dir, int tasks) {
  const std::string project = dir + "/project";
  const std::map<std::string, std::string> files = {
      {".gitattributes", "* text=auto ident\n"},
      {"crlf.txt", "one\r\ntwo\r\n"},
      {"id.txt", "$Id$\n"},
      {"src/base.txt", "base\n"},
  };
  for (const auto& [path, content] : files) {
    const std::string full = project + "/" + path;
    if (!platform::MakeDirs(platform::DirName(full), 0755).ok() ||
        !platform::WriteFile(full, content, 0644).ok()) {
      return Fail("setup", "cannot write " + full);
    }
  }
  std::shared_ptr<devuvovidu::Store> store = Open(dir);
  if (!store) return Fail("setup", "no store");
  std::string failed;
  auto save = [&](std::string_view kind, std::string_view id, const std::string& content) {
    auto status = store->Save(kind, id, devuvovidu::J(content));
    if (!status.ok() && failed.empty()) failed = status.error().text();
  };
  auto approve = [&](const std::string& gate) {
    auto status = store->Status();
    if (!status.ok()) {
      if (failed.empty()) failed = status.error().text();
      return;
    }
    auto approved = store->Approve(gate, status->gates.at(gate));
    if (!approved.ok() && failed.empty()) failed = approved.error().text();
  };
  save("brief", "main", R"({"summary":"a shop","scope":["cart"],"open_questions":[]})");
  save("design", "ui", R"({"summary":"pages","prototype_html":"<p>shop</p>"})");
  approve("design");
  save("spec", "app", R"({"summary":"spec","stack":{"runtime":"node"},"open_questions":[],
       "acceptance":[{"id":"cart","expect":"a user can fill a cart"}],
       "deployment":{"start":"node api.js"}})");
  platform::Json depends = platform::Json::array();
  for (int i = 0; i < tasks; ++i) {
    const std::string id = TaskID(i);
    save("task", id,
         R"({"summary":")" + id + R"(","role":"implementation","acceptance":["works"]})");
    depends.push_back(id);
  }
  save("task", "qa",
       R"({"summary":"check","role":"qa","acceptance":["checked"],"depends_on":)" +
           platform::WriteJson(depends) + "}");
  save("review", "plan", R"({"summary":"fine","findings":[],"blockers":[]})");
  approve("spec");
  if (!failed.empty()) return Fail("setup", failed);
  return 0;
}

// After a Stop: the call returned the context's cancellation, and no run
// reads "running" or "checking" (a Stop leaves them interrupted).
int Stopped(const devuvovidu::Store& store, const platform::Error& error) {
  int failures = 0;
  const std::string text = error.text();
  if (error.Is(platform::ErrCanceled())) {
    std::printf("stopped: %s\n", text.c_str());
  } else {
    failures += Fail("a Stop returned another error", text.substr(0, text.find('\n')));
  }
  auto now = store.Status();
  if (!now.ok()) return Fail("state", now.error().text());
  for (const auto& [id, run] : now->runs) {
    if (run.status == "running" || run.status == "checking") {
      failures += Fail("a run reads running after a Stop", id + " reads " + run.status);
    }
  }
  return failures > 0 ? 1 : 6;
}

int Run(const std::string& dir, Stopper& stop) {
  std::shared_ptr<devuvovidu::Store> store = Open(dir);
  auto state = store->Load();
  if (!state.ok()) {
    stop.Settle();
    return Fail("state", state.error().text());
  }
  Event(dir, "start");
  devuvovidu::WaveGateway g(store);
  for (const std::string& id : Tasks(*state)) {
    devuvovidu::ScriptedWorker w;
    const std::string path = id == "qa" ? kQAFile : TaskFile(id);
    w.writes = {{path, id == "qa" ? kQAContent : TaskContent(id)}};
    // The first task also changes a file of the user's, which the release
    // moves aside before it puts the new one in place.
    if (id == TaskID(0)) w.writes.push_back({kChangedFile, kChangedContent});
    w.checks = {"test -f " + path};
    w.before = [dir, id](int step, const llm::RecordedRequest&) {
      Event(dir, "worker " + id + " step " + std::to_string(step));
    };
    g.Script(id, w);
  }
  g.Otherwise([dir](const llm::RecordedRequest&) {
    Event(dir, "other request");
    return agent::fakes::ReplyBody(
        R"({"action":"continue","summary":"continue the preserved work","rationale":"x"})", {},
        {10, 5, 0, 0});
  });
  g.runtime().on_tool = [dir](const session::Block& call, const tools::Result& result) {
    Event(dir, "report " + call.call_id + (result.is_error ? " failed" : ""));
  };
  for (int call = 0; call < 12; ++call) {
    devuvovidu::ApprovedRun r = g.runtime().RunApproved(stop.context());
    Event(dir, "returned " + std::to_string(call));
    if (!r.error) {
      if (r.text.find(devuvovidu::kAllPassedLine) != std::string::npos) {
        // A Stop after the call's last look at its context changes nothing.
        if (stop.Settle()) std::printf("stop: after the last check\n");
        Event(dir, "done");
        return 0;
      }
      continue;  // the batch limit: the next call goes on (or sees the Stop)
    }
    const std::string text = r.error.text();
    if (stop.Settle()) return Stopped(*store, r.error);
    if (text == devuvovidu::ErrTeamBusy().text()) {
      std::printf("%s\n", text.c_str());
      return 4;
    }
    if (text == devuvovidu::kNoReadyTasks) {
      std::printf("%s\n", text.c_str());
      // What holds each task back, one line each: "run <id> <status>
      // <attempts> <first line of its output>".
      auto now = store->Status();
      if (now.ok()) {
        for (const auto& [id, run] : now->runs) {
          if (run.status == "passed") continue;
          std::printf("run %s %s %lld %s\n", id.c_str(), run.status.c_str(),
                      static_cast<long long>(run.attempts),
                      run.output.substr(0, run.output.find('\n')).c_str());
        }
      }
      return 5;
    }
    // A failed wave goes to the coordinator in a turn; here the next call
    // retries what is ready.
    if (r.error.Find<devuvovidu::ExecutionReview>() != nullptr) continue;
    std::printf("%s\n", text.c_str());
    return 3;
  }
  stop.Settle();
  std::printf("no end after 12 calls\n");
  return 3;
}

int Release(const std::string& dir, int kill_after) {
  devuvovidu::StoreOptions options;
  int steps = 0;
  if (kill_after > 0) {
    options.apply_step = [&](std::string_view step) {
      if (++steps < kill_after) return;
      Event(dir, "release " + std::string(step));
      ::kill(::getpid(), SIGKILL);
    };
  }
  std::shared_ptr<devuvovidu::Store> store = devuvovidu::OpenTestStore(dir + "/project", options);
  auto status = store->Status();
  if (!status.ok()) return Fail("release", status.error().text());
  auto approved = store->Approve("release", status->gates.at("release"));
  if (!approved.ok()) return Fail("release", approved.error().text());
  return 0;
}

int PrintStatus(const std::string& dir) {
  auto status = Open(dir)->Status();
  if (!status.ok()) return Fail("status", status.error().text());
  std::printf("stage %s\nnotice %s\n", status->stage.c_str(), status->apply_notice.c_str());
  return 0;
}

int SameMode(const std::string& dir) {
  auto status = Open(dir)->SetExecutionMode("flexible");
  if (!status.ok()) return Fail("mode", status.error().text());
  return 0;
}

std::string Git(const std::string& dir, const std::vector<std::string>& args, bool* ok) {
  auto r = devuvovidu::gitCommand(platform::Context(), dir, args);
  *ok = r.ok();
  return r.ok() ? *r : r.error().text();
}

int Verify(const std::string& dir) {
  std::shared_ptr<devuvovidu::Store> store = Open(dir);
  auto state = store->Load();
  if (!state.ok()) return Fail("state", state.error().text());
  int failures = 0;
  auto fail = [&](const std::string& kind, const std::string& detail) {
    failures += Fail(kind, detail);
  };
  if (!state->execution) {
    fail("workspace", "no execution record");
    return 1;
  }
  const devuvovidu::ExecutionWorkspace& ex = *state->execution;
  auto tree = store->Path(ex.path);
  if (!tree.ok()) {
    fail("workspace", tree.error().text());
    return 1;
  }
  bool ok = false;
  const std::string head = Git(*tree, {"symbolic-ref", "HEAD"}, &ok);
  if (!ok || head != "refs/heads/" + ex.branch) fail("integration branch", head);
  const std::string commit = Git(*tree, {"rev-parse", "HEAD"}, &ok);
  if (!ok || commit != ex.commit) fail("integration commit", commit + " vs " + ex.commit);
  const std::string dirty =
      Git(*tree, {"status", "--porcelain", "--untracked-files=all", "--ignored"}, &ok);
  if (!ok || !dirty.empty()) fail("integration tree not clean", dirty);
  if (ex.applied_commit.empty()) fail("release", "not applied");

  // Every run passed, and its work is on the integration branch.
  std::set<std::string> verified;
  for (const devuvovidu::Artifact& a : state->artifacts) {
    if (a.kind != "release") continue;
    auto content = store->Content(a);
    if (!content.ok()) {
      fail("release artifact", content.error().text());
      continue;
    }
    for (const platform::Json& entry : (*content)["verification"]) {
      const std::string task = entry.value("task", "");
      if (!verified.insert(task).second) fail("release lists a task twice", task);
    }
  }
  for (const std::string& id : Tasks(*state)) {
    auto it = state->runs.find(id);
    if (it == state->runs.end()) {
      fail("task status", id + " has no run");
      continue;
    }
    const devuvovidu::Run& run = it->second;
    // QA's own branch brings only its tests; its run is not marked merged.
    if (run.status != "passed" || (id != "qa" && !run.merged)) {
      fail("task status", id + " reads " + run.status + (run.merged ? " merged" : " unmerged"));
    }
    if (run.commit.empty() ||
        (Git(*tree, {"merge-base", "--is-ancestor", run.commit, "HEAD"}, &ok), !ok)) {
      fail("passed run outside the integration branch", id + " " + run.commit);
    }
    const std::string path = id == "qa" ? kQAFile : TaskFile(id);
    auto held = platform::ReadFile(*tree + "/" + path);
    if (!held.ok() || *held != (id == "qa" ? kQAContent : TaskContent(id))) {
      fail("task change missing from the integration tree", id);
    }
    if (verified.count(id) == 0) fail("release lacks a task", id);
  }
  return failures > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A Stop's time counts from here, as a kill's from the process's start.
  const auto begun = std::chrono::steady_clock::now();
  if (argc < 3) {
    std::fprintf(stderr, "usage: wave_faults setup|run|release|verify <dir> [tasks|stop ms]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  const bool stops = mode == "run" && argc > 3;
  Stopper stop(dir, begun + std::chrono::milliseconds(stops ? std::atoll(argv[3]) : 0), stops);
  if (platform::Status s = devuvovidu::Init(); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 2;
  }
  if (mode == "setup") return Setup(dir, argc > 3 ? std::atoi(argv[3]) : 2);
  if (mode == "run") return Run(dir, stop);
  if (mode == "release") return Release(dir, argc > 3 ? std::atoi(argv[3]) : 0);
  if (mode == "status") return PrintStatus(dir);
  if (mode == "mode") return SameMode(dir);
  if (mode == "verify") return Verify(dir);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
