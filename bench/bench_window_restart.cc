// links: shell shell_testing api app store llm llm_testing session platform
// A restart with a long conversation in the real window: the program's page
// in a GTK window with its WebKitGTK web view and the local API over the
// store, under a private Xvfb, each start a new process. The store holds one
// folder with one conversation of kTurns turns (a question, a reply that
// reads a file, the file's text, the answer), the last answer a table of
// kRows rows; the page's local storage names it as the last conversation
// (a first start sets that and ends). Then each of kStarts starts measures,
// from the process's start:
//   window   the window appeared on the screen (was mapped)
//   opening  the first moment the main area says the conversation opens
//   drawn    the last answer's table drawn whole (the page is asked every
//            10 ms what it shows)
// and counts the moments the main area of the open folder showed nothing,
// a start screen or a new conversation's screen meanwhile. The gateway
// answers the model list after kModelsMs, as a slow one does, so each start
// closes its window with that request still being served; every window
// process must still end with status 0 (a crash at exit is counted). The
// target: drawn within 2 s of the window. Prints VARNOC_FIGURE lines; saves the
// window of the last start as window_restart.png in VARNOC_BENCH_OUT (or the
// temporary folder).
// Usage: bench_window_restart (the other modes are its own children).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/internal/shell/gtk_shell.h"
#include "desktop/internal/shell/shell_testing.h"
#include "desktop/internal/shell/window_driver_testing.h"
#include "desktop/internal/shell/window_world_testing.h"
#include "internal/llm/fake_gateway.h"
#include "internal/session/log.h"
#include "internal/store/store.h"
#include "platform/files.h"
#include "platform/json.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kTurns = 200;
constexpr int kRows = 600;
constexpr int kStarts = 5;
constexpr int kModelsMs = 3000;
constexpr char kSession[] = "long";

const auto kProcessStart = std::chrono::steady_clock::now();

double SinceStartMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kProcessStart)
      .count();
}

// The stored conversation.
bool Seed(const std::string& store_root, const std::string& workspace) {
  platform::Result<store::Store> opened = store::Store::Open(store_root);
  if (!opened.ok()) return false;
  platform::Result<store::Project> project = opened->Project(workspace);
  if (!project.ok()) return false;
  session::Log log;
  std::vector<session::Event> events;
  auto add = [&](std::string_view type, session::Message message) {
    platform::Result<session::Event> e = log.Append(type, std::move(message), session::AppendOp());
    if (!e.ok()) return false;
    events.push_back(*e);
    return true;
  };
  bool ok = add(session::kSystemMessage,
                session::Message{"system", {session::Text("You are a coding agent.")}, ""});
  std::string file;
  for (int line = 0; line < 60; ++line) {
    file +=
        "def step_" + std::to_string(line) + "(x):\n    return x + " + std::to_string(line) + "\n";
  }
  for (int i = 0; i < kTurns && ok; ++i) {
    const std::string id = "call_" + std::to_string(i);
    std::string answer = "Answer " + std::to_string(i) +
                         ": the function reads the **file** and returns its lines, so that each "
                         "`caller` can check what changed in this module. The change keeps the "
                         "tests as they are.\n\n```python\ndef step_" +
                         std::to_string(i) + "(x):\n    return x + 1\n```";
    if (i == kTurns - 1) {
      std::ostringstream table;
      table << "The timings of every check:\n\n| # | file | status | time |\n"
               "|---|------|:------:|-----:|\n";
      for (int r = 0; r < kRows; ++r) {
        table << "| " << r << " | `src/mod" << r % 40 << "/file" << r << ".cc` | **ok** | "
              << (r * 7) % 300 << " ms |\n";
      }
      table << "\nAll " << kRows << " checks passed.";
      answer = table.str();
    }
    ok =
        add(session::kUserMessage,
            session::Message{
                "user",
                {session::Text("Question " + std::to_string(i) + ": what does calc.py do on line " +
                               std::to_string(i) + "?")},
                "user"}) &&
        add(session::kAssistantMessage,
            session::Message{"assistant",
                             {session::Text("Reading it."),
                              session::ToolCall(id, "read", R"({"path":"calc.py"})")},
                             ""}) &&
        add(session::kToolResult,
            session::Message{"tool", {session::ToolResult(id, file, false)}, "tool:read"}) &&
        add(session::kAssistantMessage, session::Message{"assistant", {session::Text(answer)}, ""});
  }
  return ok && project->Append(kSession, events).ok();
}

// One start of the window: "prepare" names the conversation in the page's
// local storage and ends; "measure" prints "<window> <opening> <drawn>
// <bad moments>" (ms from the process's start; -1 when not seen).
int Window(const std::string& dir, const std::string& mode) {
  const std::string workspace = platform::JoinPath(dir, "project");
  const bool sandbox = shell::SandboxCanStart();
  platform::Result<std::unique_ptr<shell::AppWorld>> world = shell::AppWorld::Open(dir);
  if (!world.ok()) return 1;
  (*world)->gateway().SetHandler([](const llm::RecordedRequest& r) {
    if (r.path == "/models") {
      std::this_thread::sleep_for(milliseconds(kModelsMs));
      return llm::FakeReply::Json(R"({"data":[{"id":"worker"}]})");
    }
    return llm::FakeReply::Json(R"({"error":{"message":"nothing queued"}})", 500);
  });

  shell::GtkShell shell;
  shell::WindowDriver driver(shell);
  std::string line = "-1 -1 -1 0";
  auto drive = [&] {
    while (!shell.FirstLoadFinished()) std::this_thread::sleep_for(milliseconds(2));
    // Shown before its page loads; the clock starts there.
    const double window_ms =
        std::chrono::duration<double, std::milli>(
            shell.FirstShown().value_or(*shell.FirstLoadFinished()) - kProcessStart)
            .count();
    if (mode == "prepare") {
      platform::JsonWriter quoted;
      quoted.String(workspace);
      (void)shell.EvaluateScript("localStorage.setItem('lastWorkspace', " + quoted.str() +
                                     "); localStorage.setItem('lastSession', 'long'); true",
                                 seconds(30));
      std::this_thread::sleep_for(milliseconds(500));
      shell.Close();
      return;
    }
    // What the main area shows: "opening", "entries:<rows of the last
    // answer's table>", "start", "empty" or "blank".
    const std::string look = R"JS((() => {
      const start = document.getElementById('start-screen');
      const t = document.getElementById('transcript');
      if (start && !start.hidden && start.textContent.trim()) return 'start';
      if (t && t.querySelector('.entry')) {
        return 'entries:' + t.querySelectorAll('.entry:last-child tbody tr').length;
      }
      if (t && t.querySelector('.conv-opening')) return 'opening';
      if (t && t.querySelector('.conv-empty')) return 'empty';
      return 'blank';
    })())JS";
    double opening = -1, drawn = -1;
    int bad = 0;
    const std::string done = "\"entries:" + std::to_string(kRows) + "\"";
    while (SinceStartMs() < 120000) {
      platform::Result<std::string> r = shell.EvaluateScript(look, seconds(30));
      const double at = SinceStartMs();
      if (!r.ok()) break;
      if (*r == done) {
        drawn = at;
        break;
      }
      if (*r == "\"opening\"" || r->rfind("\"entries:", 0) == 0) {
        if (opening < 0) opening = at;
      } else {
        ++bad;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    // Where the time goes: the read of the conversation, its size, its
    // parse and its drawing, measured again in the page.
    platform::JsonWriter quoted;
    quoted.String(workspace);
    const std::string parts_script =
        "(async () => {"
        "  const t0 = performance.now();"
        "  const response = await fetch('/api/sessions/long?workspace=' + encodeURIComponent(" +
        quoted.str() +
        "));"
        "  const text = await response.text();"
        "  const t1 = performance.now();"
        "  const answer = JSON.parse(text);"
        "  const t2 = performance.now();"
        "  state.messages = answer.messages;"
        "  renderScreen();"
        "  document.getElementById('transcript').offsetHeight;"
        "  const t3 = performance.now();"
        "  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));"
        "  const t4 = performance.now();"
        "  window.__parts = [t1 - t0, text.length, t2 - t1, t3 - t2, t4 - t2];"
        "})(); true";
    (void)shell.EvaluateScript(parts_script, seconds(30));
    std::string parts = "null";
    for (int i = 0; i < 200 && parts == "null"; ++i) {
      std::this_thread::sleep_for(milliseconds(50));
      platform::Result<std::string> p = shell.EvaluateScript("window.__parts || null", seconds(30));
      if (p.ok()) parts = *p;
    }
    const char* out_dir = std::getenv("VARNOC_BENCH_OUT");
    std::this_thread::sleep_for(milliseconds(300));
    (void)shell.SaveSnapshot(
        platform::JoinPath(out_dir != nullptr ? out_dir : dir, "window_restart.png"), seconds(30));
    char text[128];
    std::snprintf(text, sizeof text, "%.0f %.0f %.0f %d ", window_ms, opening, drawn, bad);
    line = text + parts;
    shell.Close();
  };
  platform::Status ran =
      driver.Run(shell::AppWindowOptions(dir, sandbox), (*world)->handler(), drive);
  if (!ran.ok()) return 1;
  if (mode == "measure") std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--window") return Window(argv[2], argv[3]);
  std::string xvfb = shell::FindProgram("Xvfb");
  if (xvfb.empty()) {
    std::printf("bench_window_restart: skipped (no Xvfb)\n");
    return 0;
  }
  platform::Result<shell::TestDisplay> screen =
      shell::StartTestDisplay(xvfb, "bench-window-restart-");
  if (!screen.ok()) return 1;
  const std::string dir = screen->dir;
  const std::string workspace = platform::JoinPath(dir, "project");
  if (!platform::MakeDirs(workspace, 0700).ok() ||
      !Seed(platform::JoinPath(dir, "store"), workspace)) {
    std::printf("bench_window_restart: the conversation could not be stored\n");
    return 1;
  }
  char path[4096];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string self = length > 0 ? std::string(path, static_cast<size_t>(length)) : argv[0];
  // Window processes that did not end with status 0 (a crash at exit).
  int unclean = 0;
  auto start = [&](const std::string& mode) {
    std::string command = "'" + self + "' --window '" + dir + "' " + mode;
    FILE* out = ::popen(command.c_str(), "r");
    std::string text;
    char buffer[256];
    while (out != nullptr && std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
    const int status = out != nullptr ? ::pclose(out) : -1;
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++unclean;
      std::printf("a %s window did not exit cleanly (%s %d)\n", mode.c_str(),
                  status != -1 && WIFSIGNALED(status) ? "signal" : "status",
                  status == -1          ? -1
                  : WIFSIGNALED(status) ? WTERMSIG(status)
                                        : WEXITSTATUS(status));
    }
    return text;
  };
  (void)start("prepare");
  std::vector<double> windows, drawn_after, drawn;
  int bad = 0, missing = 0;
  for (int i = 1; i <= kStarts; ++i) {
    std::string text = start("measure");
    double w = -1, opening = -1, d = -1;
    int b = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%lf %lf %lf %d %n", &w, &opening, &d, &b, &used) != 4) {
      std::printf("start %d: no answer (%s)\n", i, text.c_str());
      return 1;
    }
    std::printf(
        "start %d: window %.0f ms, opening said at %.0f ms, conversation drawn at %.0f ms "
        "(%.0f ms after the window), %d moments of another screen\n",
        i, w, opening, d, d - w, b);
    // [read ms, characters, parse ms, build ms, to the frame ms] of the
    // same conversation read and drawn again.
    platform::Result<platform::Json> parts = platform::ParseJson(text.substr(used));
    if (parts.ok() && parts->is_array() && parts->size() == 5) {
      std::printf(
          "  read again: the API read %.0f ms for %.0f characters, parsed in %.0f ms, "
          "the screen built in %.0f ms and drawn %.0f ms after the parse\n",
          (*parts)[0].get<double>(), (*parts)[1].get<double>(), (*parts)[2].get<double>(),
          (*parts)[3].get<double>(), (*parts)[4].get<double>());
    }
    std::fflush(stdout);
    if (d < 0) {
      ++missing;
      continue;
    }
    windows.push_back(w);
    drawn.push_back(d);
    drawn_after.push_back(d - w);
    bad += b;
  }
  std::printf(
      "VARNOC_FIGURE|restart with %d turns and a %d-row table: drawn after the window, "
      "median|%.0f ms|≤ 2000 ms\n",
      kTurns, kRows, Median(drawn_after));
  std::printf(
      "VARNOC_FIGURE|restart with %d turns and a %d-row table: drawn from the start, "
      "median|%.0f ms|-\n",
      kTurns, kRows, Median(drawn));
  std::printf("VARNOC_FIGURE|restart: moments the main area showed another screen|%d|0\n", bad);
  std::printf("VARNOC_FIGURE|restart: window processes that did not exit cleanly (of %d)|%d|0\n",
              kStarts + 1, unclean);
  (void)platform::RemoveAll(dir);
  return missing == 0 && unclean == 0 ? 0 : 1;
}
