// links: shell shell_testing api app store llm llm_testing platform
// The keys' way to the screen in the real window: the program's page in a
// GTK window with its WebKitGTK web view, under a private Xvfb, keys sent
// through the X server (XTest) as a keyboard sends them, one every 250 ms.
// A key's time runs from its sending (this process's clock) to the end of
// the frame after its input event in the page (the page's clock: both are
// the machine's wall clock). Cases:
//   bare     a bare text area in the same web view (a page of one
//            <textarea> and nothing else), idle: the least a key costs
//   idle     the program's composer, its folder open, idle
//   nodraft  the same, with the draft's write to local storage left out
//            (what that write costs)
//   prose, list, table
//            the composer while a reply streams in, as in
//            bench/bench_page_stream.js: 20,000 words in paragraphs, lists
//            and code blocks, a list of 2,500 items, a table of 2,500 rows,
//            each in 7,000 pieces 5 ms apart (35 s)
//   floor    after each stream case, the same reply growing on the floor
//            page of bench/stream_floor.html in the same view, on the same
//            schedule (what WebKit itself needs for that growth)
// Ratios: window_keys_idle_p50 and _p99 (idle over bare, target 1.5);
// for each stream, window_stream{,_list,_table}_input_p99 (its p99 over the
// idle composer's, targets 1.5, 2 and 2), the same over the bare text
// area's p99 (_bare) and over the floor page's (_floor, target 1.2, as in
// bench/bench_page_stream.js). VARNOC_WINDOW_CASES names the stream cases
// (default "prose,list,table"), VARNOC_WINDOW_ROUNDS the rounds (default 1),
// VARNOC_WINDOW_FLOOR=0 leaves the floor out; VARNOC_WINDOW_TRY, a script
// run in the program's page each time it is opened, tries a change to it;
// VARNOC_WINDOW_SHOTS names a folder for a snapshot of the window as each
// stream case ends its typing.
// Each stream case also prints what the reply's repaints cost meanwhile:
// their script (its forced layouts included), the time to the end of the
// frame after each, and the gaps between frames longer than 50 ms, each
// with the time it began (from the stream's start) and the table rows and
// list items on the page then; and how many keys waited for a repaint: one
// that began after the key's input, before the end of the key's frame.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/ratio.h"
#include "desktop/internal/api/app_origin.h"
#include "desktop/internal/api/server.h"
#include "desktop/internal/app/runner.h"
#include "desktop/internal/shell/gtk_shell.h"
#include "desktop/internal/shell/shell_testing.h"
#include "desktop/internal/shell/window_world_testing.h"
#include "desktop/internal/shell/x_input_testing.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "internal/store/store.h"
#include "platform/files.h"
#include "platform/json.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kIdleKeys = 60;
constexpr int kKeyGapMs = 250;
constexpr int kPieces = 7000;
constexpr int kPieceGapMs = 5;
constexpr int kItems = 2500;
constexpr int kWords = 20000;

constexpr char kBarePage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body style=\"font-family: sans-serif\"><textarea id=\"bare\" rows=\"3\" "
    "style=\"width: 700px\"></textarea></body></html>";

// Stamps, for the i-th letter of the text area, its input event and the end
// of the frame after it (window.__inputAt[i], window.__keysAt[i], ms since
// the epoch), and the text area's height as a style then
// (window.__heightAt[i]: its growing by a line shows as a change). NODRAFT
// leaves the page's writes to local storage out.
constexpr char kInstrument[] = R"JS(
(() => {
  const input = document.getElementById('composer-input') || document.getElementById('bare');
  if (NODRAFT && !window.__noDraft) {
    window.__noDraft = true;
    Storage.prototype.setItem = function () {};
  }
  if (!NODRAFT && window.__noDraft) return 'the page must be loaded again';
  window.__keysAt = [];
  // One channel for every stamp: WebKit keeps each message port in its
  // network process, so a new channel for each would cost IPC of its own.
  if (!window.__afterFrame) {
    const channel = new MessageChannel();
    const due = [];
    channel.port1.onmessage = () => due.shift()();
    window.__afterFrame = (f) => { due.push(f); channel.port2.postMessage(0); };
  }
  const afterFrame = (done) => requestAnimationFrame(() => {
    window.__afterFrame(() => done(performance.timeOrigin + performance.now()));
  });
  if (!input.dataset.benchWired) {
    input.dataset.benchWired = '1';
    input.addEventListener('input', () => {
      const i = input.value.length - 1;
      if (i < 0) return;
      if (!window.__inputAt[i]) window.__inputAt[i] = performance.timeOrigin + performance.now();
      afterFrame((t) => {
        if (window.__keysAt[i]) return;
        window.__keysAt[i] = t;
        window.__heightAt[i] = input.style.height;
      });
    });
  }
  input.value = '';
  input.dispatchEvent(new Event('input', {bubbles: true}));
  window.__keysAt = [];
  window.__inputAt = [];
  window.__heightAt = [];
  input.focus();
  return true;
})()
)JS";

// Times the reply's repaints while it streams: each repaint's script (its
// own forced layouts included) and, to the end of the frame after it, the
// whole repaint; and every gap between two frames longer than 50 ms, with
// where it began. window.__repaints = {script: [...], whole: [...],
// drawnAt: [...], gaps: [...], gapsAt: ["T ms (R rows, I items)", ...]}
// (times in ms; drawnAt, each repaint's start, since the epoch).
constexpr char kRepaintProbe[] = R"JS(
(() => {
  const pacing = window.PaintPacing;
  if (!pacing || !pacing.request) return false;
  window.__repaints = {script: [], whole: [], drawnAt: [], gaps: [], gapsAt: [],
                       began: performance.now()};
  if (!window.__repaintProbe) {
    window.__repaintProbe = true;
    const request = pacing.request;
    pacing.request = (draw, urgent) => request(() => {
      const at = performance.now();
      window.__repaints.drawnAt.push(performance.timeOrigin + at);
      draw();
      window.__repaints.script.push(performance.now() - at);
      requestAnimationFrame(() => {
        window.__afterFrame(() => window.__repaints.whole.push(performance.now() - at));
      });
    }, urgent);
    let last = performance.now();
    const frame = (t) => {
      if (t - last > 50) {
        const r = window.__repaints;
        r.gaps.push(t - last);
        r.gapsAt.push(Math.round(last - r.began) + ' ms (' +
                      document.getElementsByTagName('tr').length + ' rows, ' +
                      document.getElementsByTagName('li').length + ' items)');
      }
      last = t;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }
  return true;
})()
)JS";

// How many of the typed keys' frames ended after a repaint that began once
// their input had come: the keys that waited for the reply's drawing.
constexpr char kKeysBehindARepaint[] = R"JS(
(() => {
  const drawn = window.__repaints.drawnAt;
  let behind = 0;
  window.__keysAt.forEach((end, i) => {
    const from = window.__inputAt[i];
    if (from && drawn.some((t) => t >= from && t < end)) ++behind;
  });
  return behind;
})()
)JS";

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = std::min(v.size() - 1, static_cast<size_t>(v.size() * p / 100));
  return v[at];
}

// The replies, as bench/bench_page_stream.js writes them.
std::string ProseText() {
  const char* words[] = {"the",   "function", "reads",   "a",    "**file**", "and",      "returns",
                         "its",   "lines",    "so",      "that", "each",     "`caller`", "can",
                         "check", "what",     "changed", "in",   "*this*",   "module"};
  std::ostringstream out;
  int count = 0, block = 0;
  while (count < kWords) {
    ++block;
    if (block % 7 == 0) {
      out << "```js\n";
      for (int i = 0; i < 6 && count < kWords; ++i, count += 4) {
        out << "const line" << block << "_" << i << " = read(" << i << ");\n";
      }
      out << "```\n\n";
    } else if (block % 5 == 0) {
      for (int i = 0; i < 4 && count < kWords; ++i, count += 6) {
        out << "- step " << i << " checks the " << words[i] << " output\n";
      }
      out << "\n";
    } else {
      for (int i = 0; i < 60 && count < kWords; ++i, ++count) {
        out << (i ? " " : "") << words[(block * 7 + i) % 20];
      }
      out << ".\n\n";
    }
  }
  return out.str();
}

std::string ListText() {
  std::ostringstream out;
  out << "Here is every file the change touches:\n\n";
  for (int i = 0; i < kItems; ++i) {
    out << "- item " << i << ": `src/mod" << i % 40 << "/file" << i
        << ".cc` reads its **input** and checks the *result*\n";
  }
  return out.str();
}

std::string TableText() {
  std::ostringstream out;
  out << "The timings of every check:\n\n| # | file | status | time "
         "|\n|---|------|:------:|-----:|\n";
  for (int i = 0; i < kItems; ++i) {
    out << "| " << i << " | `src/mod" << i % 40 << "/file" << i << ".cc` | **ok** | "
        << (i * 7) % 300 << " ms |\n";
  }
  return out.str();
}

// The text in kPieces pieces of about as many words each.
std::vector<std::string> PieceTexts(const std::string& text) {
  std::vector<std::string> tokens;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of(" \n", at);
    end = end == std::string::npos ? text.size() : text.find_first_not_of(" \n", end);
    if (end == std::string::npos) end = text.size();
    tokens.push_back(text.substr(at, end - at));
    at = end;
  }
  std::vector<std::string> out;
  for (int i = 0; i < kPieces; ++i) {
    size_t from = tokens.size() * i / kPieces, to = tokens.size() * (i + 1) / kPieces;
    std::string piece;
    for (size_t t = from; t < to; ++t) piece += tokens[t];
    out.push_back(piece);
  }
  return out;
}

// The gateway's stream of those pieces.
std::vector<std::string> Deltas(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) out.push_back(llm::ContentDelta(text));
  out.push_back(llm::FinishDelta("stop"));
  return out;
}

// Grows the reply on the floor page: its steps computed in the page (with
// markdown.js), then drawn as the pieces come due; window.__grown once
// every step is drawn.
std::string GrowFloorScript(const std::vector<std::string>& texts) {
  platform::JsonWriter list;
  list.BeginArray();
  for (const std::string& text : texts) list.String(text);
  list.EndArray();
  return "(() => { const texts = " + list.str() +
         "; const o = window.markdownOpen; const md = {markdown: window.markdown, lineKinds: "
         "o.lineKinds, listItemHtml: o.listItemHtml, tableRowHtml: o.tableRowHtml}; "
         "const steps = StreamFloor.growthSteps(texts.join(''), md); window.__grown = false; "
         "StreamFloor.grow({texts, steps, gapMs: " +
         std::to_string(kPieceGapMs) +
         "}).then(() => { window.__grown = true; }); return true; })()";
}

struct Bench {
  shell::GtkShell* shell = nullptr;
  shell::XInput* input = nullptr;
  std::string workspace;
  std::string error;
  // For each key of the last Type: whether its frame grew the text area,
  // and the time from its sending to its input event in the page.
  std::vector<bool> grew;
  std::vector<double> to_input;

  platform::Result<platform::Json> Eval(const std::string& script) {
    platform::Result<std::string> r = shell->EvaluateScript(script, seconds(60));
    if (!r.ok()) return r.error();
    return platform::ParseJson(*r);
  }

  bool WaitFor(const std::string& test, int seconds_at_most) {
    auto end = platform::Clock::now() + seconds(seconds_at_most);
    while (platform::Clock::now() < end) {
      platform::Result<platform::Json> r = Eval("!!(" + test + ")");
      if (r.ok() && r->is_boolean() && r->get<bool>()) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    error = "timed out waiting for " + test;
    return false;
  }

  bool Instrument(bool no_draft) {
    std::string script = kInstrument;
    script.replace(script.find("NODRAFT"), 7, no_draft ? "true" : "false");
    script.replace(script.find("NODRAFT"), 7, no_draft ? "true" : "false");
    platform::Result<platform::Json> r = Eval(script);
    if (!r.ok() || !r->is_boolean()) {
      error = "instrumenting: " + (r.ok() ? r->dump() : r.error().text());
      return false;
    }
    input->FocusTopWindow();
    std::this_thread::sleep_for(milliseconds(300));
    return true;
  }

  // Types a key every kKeyGapMs while `more()` holds (at most `limit`
  // keys) and gives each one's time to the screen.
  std::vector<double> Type(int limit, const std::function<bool()>& more) {
    std::vector<double> sent;
    for (int i = 0; i < limit && more(); ++i) {
      sent.push_back(NowMs());
      input->Type(static_cast<char>('a' + i % 26));
      std::this_thread::sleep_for(milliseconds(kKeyGapMs));
    }
    std::this_thread::sleep_for(milliseconds(1000));
    std::vector<double> out;
    platform::Result<platform::Json> at = Eval("window.__keysAt");
    if (!at.ok() || !at->is_array()) return out;
    for (size_t i = 0; i < sent.size(); ++i) {
      if (i < at->size() && (*at)[i].is_number()) out.push_back((*at)[i].get<double>() - sent[i]);
    }
    if (out.size() != sent.size()) {
      std::printf("  %zu of %zu keys reached the screen\n", out.size(), sent.size());
    }
    to_input.assign(out.size(), 0);
    platform::Result<platform::Json> inputs = Eval("window.__inputAt");
    if (inputs.ok() && inputs->is_array()) {
      for (size_t i = 0; i < out.size() && i < inputs->size(); ++i) {
        if ((*inputs)[i].is_number()) to_input[i] = (*inputs)[i].get<double>() - sent[i];
      }
    }
    grew.assign(out.size(), false);
    platform::Result<platform::Json> heights = Eval("window.__heightAt");
    if (heights.ok() && heights->is_array()) {
      for (size_t i = 1; i < out.size() && i < heights->size(); ++i) {
        grew[i] = (*heights)[i] != (*heights)[i - 1];
      }
    }
    return out;
  }

  // Types as Type does for as long as a reply of kPieces pieces streams,
  // ending two keys before it does.
  std::vector<double> TypeWhileItStreams() {
    const auto began = platform::Clock::now();
    return Type(1000, [&] {
      return platform::Clock::now() - began < milliseconds(kPieces * kPieceGapMs - 2 * kKeyGapMs);
    });
  }

  bool OpenApp() {
    if (!Eval("location.href = " + std::string("'") + std::string(api::kAppURL) + "'; true").ok()) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(500));
    if (!WaitFor("document.documentElement.dataset.booted === 'true'", 60)) return false;
    platform::JsonWriter quoted;
    quoted.String(workspace);
    if (!Eval("(document.querySelector('#top-path') || {}).textContent === " + quoted.str() +
              " || (Array.from(document.querySelectorAll('button')).find((b) => "
              "b.textContent.trim() === 'Open folder…').click(), true)")
             .ok()) {
      return false;
    }
    if (!WaitFor("document.querySelector('#composer-input') && "
                 "document.querySelector('#top-path').textContent === " +
                     quoted.str(),
                 60)) {
      return false;
    }
    const char* trial = std::getenv("VARNOC_WINDOW_TRY");
    if (trial == nullptr || *trial == '\0') return true;
    platform::Result<platform::Json> tried = Eval(trial);
    if (!tried.ok()) error = "VARNOC_WINDOW_TRY: " + tried.error().text();
    return tried.ok();
  }
};

std::vector<double> Numbers(const platform::Json& list) {
  std::vector<double> out;
  if (!list.is_array()) return out;
  for (const platform::Json& v : list) {
    if (v.is_number()) out.push_back(v.get<double>());
  }
  return out;
}

// Prints the keys' p50 and p99, and their three slowest (by number, from 1,
// with the part of the time before the page had the key's input), marking
// those whose frame grew the text area.
void Report(const char* what, const std::vector<double>& v, const std::vector<bool>& grew,
            const std::vector<double>& to_input) {
  std::vector<size_t> order(v.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v[a] > v[b]; });
  std::string slowest;
  for (size_t k = 0; k < order.size() && k < 3; ++k) {
    const size_t i = order[k];
    char one[96];
    std::snprintf(one, sizeof one, "%s%.1f ms (key %zu, %.1f to its input%s)", k ? ", " : "", v[i],
                  i + 1, i < to_input.size() ? to_input[i] : 0.0,
                  i < grew.size() && grew[i] ? ", grew the text area" : "");
    slowest += one;
  }
  std::printf("  %s: %zu keys, p50 %.1f ms, p99 %.1f ms; slowest %s\n", what, v.size(),
              Percentile(v, 50), Percentile(v, 99), slowest.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::string xvfb = shell::FindProgram("Xvfb");
  if (xvfb.empty() || !shell::CanSendXInput()) {
    std::printf("bench_window_keys: skipped (no Xvfb, or built without XTest)\n");
    return 0;
  }
  platform::Result<std::unique_ptr<shell::XvfbDisplay>> x = shell::XvfbDisplay::Start(xvfb);
  if (!x.ok()) {
    std::printf("bench_window_keys: %s\n", x.error().text().c_str());
    return 1;
  }
  platform::Result<std::string> made = platform::MakeTempDir("bench-window-keys-");
  if (!made.ok()) return 1;
  const std::string dir = *made;
  shell::UseTestDisplay((*x)->display(), dir);
  std::string why_not;
  bool sandbox = shell::SandboxCanStart(&why_not);

  llm::FakeGateway gateway;
  gateway.SetHandler([](const llm::RecordedRequest& r) {
    if (r.path == "/models") return llm::FakeReply::Json(R"({"data":[{"id":"worker"}]})");
    return llm::FakeReply::Json(R"({"error":{"message":"nothing queued"}})", 500);
  });
  llm::HTTPProviderOptions options;
  options.base_url = gateway.url();
  options.model = "worker";
  platform::Result<store::Store> opened = store::Store::Open(platform::JoinPath(dir, "store"));
  if (!opened.ok()) return 1;
  app::Runner runner;
  runner.store = &*opened;
  runner.provider = std::make_shared<llm::HTTPProvider>(options);
  runner.base_url = options.base_url;
  runner.model = options.model;
  const std::string workspace = platform::JoinPath(dir, "project");
  if (!platform::MakeDirs(workspace, 0700).ok()) return 1;
  std::shared_ptr<api::Server> server = api::New(*opened, &runner);
  platform::Result<platform::HttpHandler> api_handler = server->Handler();
  if (!api_handler.ok()) return 1;
  platform::HttpHandler next = *api_handler;
  // The floor page, bench/stream_floor.html, with markdown.js and
  // bench/stream_floor.js as its scripts.
  const char* floor_env = std::getenv("VARNOC_WINDOW_FLOOR");
  std::string floor_page, floor_script;
  if (floor_env == nullptr || std::string(floor_env) != "0") {
    platform::Result<std::string> page =
        platform::ReadFile(platform::JoinPath(VARNOC_BENCH_DIR, "stream_floor.html"));
    platform::Result<std::string> script =
        platform::ReadFile(platform::JoinPath(VARNOC_BENCH_DIR, "stream_floor.js"));
    size_t body_end = page.ok() ? page->rfind("</body>") : std::string::npos;
    if (!script.ok() || body_end == std::string::npos) {
      std::printf("bench_window_keys: no floor page in %s\n", VARNOC_BENCH_DIR);
    } else {
      floor_script = *script;
      floor_page = page->insert(body_end,
                                "<script src=\"app/markdown.js\"></script>"
                                "<script src=\"bench/stream_floor.js\"></script>");
    }
  }
  platform::HttpHandler handler = [next, workspace, floor_page, floor_script](
                                      platform::ResponseWriter& w, platform::ServerRequest& r) {
    auto answer = [&w](const std::string& type, const std::string& body) {
      w.headers().Set("Content-Type", type);
      w.WriteHeader(200);
      (void)w.Write(body);
    };
    if (r.method == "GET" && r.path == "/bench/bare") return answer("text/html", kBarePage);
    if (r.method == "GET" && r.path == "/bench-floor" && !floor_script.empty()) {
      return answer("text/html", floor_page);
    }
    if (r.method == "GET" && r.path == "/bench/stream_floor.js" && !floor_script.empty()) {
      return answer("text/javascript", floor_script);
    }
    if (r.method == "GET" && r.path == "/api/setup") {
      return answer(
          "application/json",
          R"({"configured":true,"gatewayConfigured":true,"modelConfigured":true,)"
          R"("defaultModel":"worker","oauthAvailable":false,"signedIn":false,"apiKeyFallback":true})");
    }
    if (r.method == "POST" && r.path == "/api/folder") {
      platform::JsonWriter json;
      json.BeginObject().Key("path").String(workspace).EndObject();
      return answer("application/json", json.str());
    }
    next(w, r);
  };

  shell::WindowOptions window = shell::AppWindowOptions(dir, sandbox);

  const char* cases_env = std::getenv("VARNOC_WINDOW_CASES");
  std::string cases = cases_env != nullptr ? cases_env : "prose,list,table";
  const char* shot_dir = std::getenv("VARNOC_WINDOW_SHOTS");
  const char* rounds_env = std::getenv("VARNOC_WINDOW_ROUNDS");
  const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 1;

  shell::GtkShell shell;
  std::unique_ptr<shell::XInput> input = shell::XInput::Open((*x)->display());
  if (input == nullptr) {
    std::printf("bench_window_keys: the X server takes no test input\n");
    return 1;
  }
  Bench b;
  b.shell = &shell;
  b.input = input.get();
  b.workspace = workspace;
  int status = 0;
  std::thread driver;
  auto drive = [&] {
    auto fail = [&](const std::string& why) {
      std::printf("bench_window_keys: %s\n", why.c_str());
      status = 1;
      shell.Close();
    };
    while (!shell.FirstLoadFinished()) std::this_thread::sleep_for(milliseconds(20));
    std::vector<double> idle50, idle99, nodraft99, bare99s;
    struct Stream {
      std::string name, suffix, target;
      std::vector<double> ratios, p99s, over_bare, over_floor;
    };
    std::vector<Stream> streams;
    for (const auto& [name, suffix, target] :
         {std::tuple{"prose", "", "≤ 1.5"}, std::tuple{"list", "_list", "≤ 2"},
          std::tuple{"table", "_table", "≤ 2"}}) {
      if (cases.find(name) != std::string::npos)
        streams.push_back({name, suffix, target, {}, {}, {}, {}});
    }
    for (int round = 1; round <= rounds; ++round) {
      std::printf("round %d:\n", round);
      // The least a key costs: a bare text area in the same view.
      if (!b.Eval("location.href = '/bench/bare'; true").ok()) return fail("no bare page");
      std::this_thread::sleep_for(milliseconds(500));
      if (!b.WaitFor("document.getElementById('bare')", 30) || !b.Instrument(false)) {
        return fail(b.error);
      }
      std::vector<double> bare = b.Type(kIdleKeys, [] { return true; });
      Report("bare text area, idle", bare, b.grew, b.to_input);
      // The composer without its draft's write.
      if (!b.OpenApp() || !b.Instrument(true)) return fail(b.error);
      std::vector<double> nodraft = b.Type(kIdleKeys, [] { return true; });
      Report("composer idle, no draft write", nodraft, b.grew, b.to_input);
      // The composer as it is.
      if (!b.OpenApp() || !b.Instrument(false)) return fail(b.error);
      std::vector<double> idle = b.Type(kIdleKeys, [] { return true; });
      Report("composer idle", idle, b.grew, b.to_input);
      if (bare.empty() || idle.empty()) return fail("no key reached the screen");
      idle50.push_back(Percentile(idle, 50) / Percentile(bare, 50));
      idle99.push_back(Percentile(idle, 99) / Percentile(bare, 99));
      nodraft99.push_back(Percentile(nodraft, 99) / Percentile(bare, 99));
      bare99s.push_back(Percentile(bare, 99));
      for (Stream& s : streams) {
        std::string text = s.name == "prose"  ? ProseText()
                           : s.name == "list" ? ListText()
                                              : TableText();
        const std::vector<std::string> texts = PieceTexts(text);
        gateway.Enqueue(llm::FakeReply::Events(Deltas(texts), milliseconds(kPieceGapMs)),
                        "/chat/completions");
        if (!b.Eval("(() => { const i = document.getElementById('composer-input'); i.value = "
                    "'Write it out'; i.dispatchEvent(new Event('input', {bubbles: true})); "
                    "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, "
                    "cancelable: true})); return true; })()")
                 .ok() ||
            !b.WaitFor("state.runs.size === 1", 30) || !b.Instrument(false) ||
            !b.Eval(kRepaintProbe).ok()) {
          return fail(b.error);
        }
        std::vector<double> keys = b.TypeWhileItStreams();
        if (shot_dir != nullptr && *shot_dir != '\0') {
          const std::string png = platform::JoinPath(shot_dir, "window-keys-" + s.name + ".png");
          platform::Status saved = shell.SaveSnapshot(png, seconds(10));
          std::printf("  snapshot %s: %s\n", png.c_str(),
                      saved.ok() ? "saved" : saved.error().text().c_str());
        }
        if (!b.WaitFor("state.runs.size === 0", 300)) return fail(b.error);
        Report((s.name + " streaming").c_str(), keys, b.grew, b.to_input);
        platform::Result<platform::Json> repaints = b.Eval("window.__repaints || {}");
        if (repaints.ok() && repaints->is_object()) {
          std::vector<double> script = Numbers(repaints->value("script", platform::Json()));
          std::vector<double> whole = Numbers(repaints->value("whole", platform::Json()));
          std::vector<double> gaps = Numbers(repaints->value("gaps", platform::Json()));
          std::printf(
              "  %zu repaints: script p50 %.1f ms, p99 %.1f ms; to the frame's end p50 %.1f ms, "
              "p99 %.1f ms; %zu frame gaps over 50 ms, longest %.1f ms\n",
              script.size(), Percentile(script, 50), Percentile(script, 99), Percentile(whole, 50),
              Percentile(whole, 99), gaps.size(),
              gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end()));
          platform::Result<platform::Json> behind = b.Eval(kKeysBehindARepaint);
          if (behind.ok() && behind->is_number()) {
            std::printf("  %d of %zu keys waited for a repaint begun after their input\n",
                        behind->get<int>(), keys.size());
          }
          const platform::Json at = repaints->value("gapsAt", platform::Json());
          if (at.is_array()) {
            for (size_t i = 0; i < at.size() && i < gaps.size(); ++i) {
              std::printf("    gap of %.0f ms from %s\n", gaps[i],
                          at[i].is_string() ? at[i].get<std::string>().c_str() : "?");
            }
          }
        }
        if (keys.empty()) return fail("no key reached the screen while " + s.name + " streamed");
        s.p99s.push_back(Percentile(keys, 99));
        s.ratios.push_back(Percentile(keys, 99) / Percentile(idle, 99));
        s.over_bare.push_back(Percentile(keys, 99) / Percentile(bare, 99));
        // A new conversation for the next case.
        if (!b.Eval("document.getElementById('new-chat').click(); true").ok()) {
          return fail("no new chat");
        }
        std::this_thread::sleep_for(milliseconds(500));
        if (floor_page.empty()) continue;
        // The same reply on the floor page, then the program again.
        if (!b.Eval("location.href = '/bench-floor'; true").ok()) return fail("no floor page");
        std::this_thread::sleep_for(milliseconds(500));
        if (!b.WaitFor("window.StreamFloor && window.markdownOpen", 30) || !b.Instrument(false) ||
            !b.Eval(GrowFloorScript(texts)).ok()) {
          return fail(b.error);
        }
        std::vector<double> floor = b.TypeWhileItStreams();
        if (!b.WaitFor("window.__grown === true", 300)) return fail(b.error);
        Report((s.name + " on the floor page").c_str(), floor, b.grew, b.to_input);
        if (floor.empty()) return fail("no key reached the screen on the floor page");
        s.over_floor.push_back(Percentile(keys, 99) / Percentile(floor, 99));
        if (!b.OpenApp() || !b.Eval("document.getElementById('new-chat').click(); true").ok()) {
          return fail(b.error.empty() ? "no new chat" : b.error);
        }
        std::this_thread::sleep_for(milliseconds(500));
      }
    }
    bench::PrintRatio("window_keys_idle_p50", idle50, "≤ 1.5");
    bench::PrintRatio("window_keys_idle_p99", idle99, "≤ 1.5");
    bench::PrintRatio("window_keys_idle_nodraft_p99", nodraft99, "(the draft's write left out)");
    for (const Stream& s : streams) {
      bench::PrintRatio("window_stream" + s.suffix + "_input_p99", s.ratios, s.target);
      bench::PrintRatio("window_stream" + s.suffix + "_input_p99_bare", s.over_bare,
                        "(over the bare text area)");
      bench::PrintRatio("window_stream" + s.suffix + "_input_p99_floor", s.over_floor, "≤ 1.2");
    }
    shell.Close();
  };
  platform::Status ran = shell.Run(
      window, handler, [&](std::shared_ptr<shell::ShellContext>) { driver = std::thread(drive); });
  if (driver.joinable()) driver.join();
  if (!ran.ok()) {
    std::printf("bench_window_keys: %s\n", ran.error().text().c_str());
    return 1;
  }
  (void)platform::RemoveAll(dir);
  return status;
}
