// The real window under a private Xvfb: the page is loaded from the app's
// scheme and a script in it calls the local API's handler, reads a streamed
// answer piece by piece and abandons another; then a screenshot is taken.
#include "desktop/internal/shell/gtk_shell.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/internal/api/runner_testing.h"
#include "desktop/internal/api/server.h"
#include "desktop/internal/shell/shell_testing.h"
#include "desktop/internal/shell/window_driver_testing.h"
#include "desktop/internal/shell/window_world_testing.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "internal/store/store.h"
#include "platform/files.h"
#include "platform/json.h"

namespace shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The page's script: it records everything in window.__smoke, which the
// test polls (evaluate_javascript does not wait for promises).
constexpr char kPageScript[] = R"JS(
(() => {
  window.__smoke = null;
  const out = {};
  const decoder = new TextDecoder();
  (async () => {
    try {
      const health = await fetch('/api/health');
      out.health = {status: health.status, body: await health.text(),
                    type: health.headers.get('Content-Type')};
      const config = await fetch('/api/config');
      out.config = await config.json();
      const missing = await fetch('/api/no-such-route');
      out.missingStatus = missing.status;

      const big = 'x'.repeat(300000);
      const echo = await fetch('/smoke/echo?q=1', {method: 'POST', body: JSON.stringify({big}),
                                                  headers: {'Content-Type': 'application/json'}});
      out.echo = await echo.json();
      out.echo.bodyIntact = out.echo.bodyLength === JSON.stringify({big}).length;
      const bare = await fetch('/smoke/echo', {method: 'POST'});
      out.bare = await bare.json();

      const stream = await fetch('/smoke/stream');
      out.streamType = stream.headers.get('Content-Type');
      const reader = stream.body.getReader();
      out.chunks = [];
      for (;;) {
        const {done, value} = await reader.read();
        if (done) break;
        out.chunks.push({at: performance.now(), text: decoder.decode(value)});
      }

      // A turn: the turn route's event stream, its runner streaming the
      // gateway's reply.
      const turn = await fetch('/api/turns', {
        method: 'POST', headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({workspace: WORKSPACE, sessionId: 's1', prompt: 'hello'})});
      out.turnStatus = turn.status;
      const turnReader = turn.body.getReader();
      out.turnChunks = 0;
      out.turnText = '';
      for (;;) {
        const {done, value} = await turnReader.read();
        if (done) break;
        out.turnChunks++;
        out.turnText += decoder.decode(value);
      }

      const abort = new AbortController();
      const hold = await fetch('/smoke/hold', {signal: abort.signal});
      const first = await hold.body.getReader().read();
      out.holdFirst = decoder.decode(first.value);
      abort.abort();

      // A sandboxed frame has the opaque origin "null": its request still
      // reaches the handler, which sees that origin.
      const frame = document.createElement('iframe');
      frame.sandbox = 'allow-scripts';
      frame.hidden = true;
      // A document of its own (a srcdoc frame would take the page's
      // script policy, which allows no inline script).
      frame.src = 'varnoc://app/smoke/frame';
      document.body.appendChild(frame);

      out.newWindow = window.open('varnoc://app/', '_blank');
      out.secure = window.isSecureContext;
      out.uuid = typeof crypto.randomUUID === 'function' && crypto.randomUUID().length === 36;
      localStorage.setItem('smoke', 'kept');
      out.storage = localStorage.getItem('smoke');
      out.paint = performance.getEntriesByType('paint').map(p => ({name: p.name, at: p.startTime}));
      out.timeOrigin = performance.timeOrigin;
      const line = document.createElement('p');
      line.id = 'smoke';
      line.textContent = `health ${out.health.status} · streamed "${out.chunks.length} pieces" · ` +
                         `secure context ${out.secure} · local storage "${out.storage}"`;
      document.body.append(line);
    } catch (err) {
      out.error = String(err);
    }
    window.__smoke = out;
  })();
  return true;
})()
)JS";

// Builds one server-sent event: SseFrame("started", "{}") gives "event: started", then "data: {}",
// then the blank line that ends the event. `data` must be a single line, because a line break in
// it is not split into further "data:" fields. The routes and the expectations share this helper,
// so a change to the format moves both together.
std::string SseFrame(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// What the test's own routes saw.
struct Seen {
  // Guards the fields below. The routes write them on the threads that serve the requests, while
  // the driver thread and the test's own thread read them.
  std::mutex mu;
  // Notified when the frame's request has been echoed and when the held answer ends; the driver
  // waits for both conditions together.
  std::condition_variable cv;
  bool hold_cancelled = false;
  std::string frame_origin;  // of the sandboxed frame's request
  bool frame_seen = false;
  int stream_pieces = 0;
};

// The API's handler with the test's routes in front: an echo of the request,
// a frame's page that calls the echo, a stream relayed from the gateway as it
// arrives, and an answer that waits until the page leaves.
platform::HttpHandler SmokeRoutes(platform::HttpHandler api, llm::HTTPProvider* gateway,
                                  Seen* seen) {
  // `gateway` and `seen` are captured as plain pointers, so both must outlive the returned handler
  // and the requests still running in it. Paths are compared exactly, and a path that matches no
  // branch falls through to the API at the end.
  return [api, gateway, seen](platform::ResponseWriter& w, platform::ServerRequest& r) {
    if (r.path == "/smoke/frame") {
      w.headers().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write(
          "<script>fetch('varnoc://app/smoke/echo?from=frame', "
          "{method: 'POST', body: 'x'}).catch(() => {});</script>");
      return;
    }
    if (r.path == "/smoke/echo") {
      // Only the frame's script uses this query. The page's own echoes ("q=1" and no query)
      // therefore leave frame_origin alone, whichever request arrives first.
      if (r.raw_query == "from=frame") {
        std::lock_guard<std::mutex> hold(seen->mu);
        seen->frame_seen = true;
        seen->frame_origin = r.headers.Get("Origin");
        seen->cv.notify_all();
      }
      // Reports the request as the handler received it, so the page can hand the values back to
      // the test. A missing body gives bodyLength -1, which keeps it apart from an empty one,
      // which gives 0.
      platform::JsonWriter json;
      json.BeginObject()
          .Key("method")
          .String(r.method)
          .Key("origin")
          .String(r.headers.Get("Origin"))
          .Key("host")
          .String(r.headers.Get("Host"))
          .Key("query")
          .String(r.raw_query)
          .Key("hasBody")
          .Bool(r.body.has_value())
          .Key("bodyLength")
          .Int(r.body ? static_cast<int64_t>(r.body->size()) : -1)
          .Key("headers")
          .BeginArray();
      for (const auto& [name, value] : r.headers.entries()) json.String(name + ": " + value);
      json.EndArray().EndObject();
      w.headers().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(json.str());
      return;
    }
    if (r.path == "/smoke/stream") {
      // The "started" event is flushed before the gateway is asked. That first Flush turns the
      // answer into a streamed one, and the page gets a first piece without waiting for the model.
      w.headers().Set("Content-Type", "text/event-stream");
      w.headers().Set("Cache-Control", "no-cache");
      w.WriteHeader(200);
      (void)w.Write(SseFrame("started", "{}"));
      (void)w.Flush();
      wire::Request request;
      request.messages.push_back(
          session::Message{std::string(session::kRoleUser), {session::Text("hello")}, "user"});
      auto* streamer = dynamic_cast<llm::Streamer*>(gateway);
      platform::Result<llm::Response> reply =
          streamer->Stream(r.context, request, [&](const llm::Delta& d) {
            // Runs once per delta. Flushing here rather than after the loop is what gives the page
            // separate reads. The lock is taken only for the counter, after the write, so a slow
            // page never holds up a thread that wants `seen`.
            platform::JsonWriter json;
            json.BeginObject().Key("text").String(d.text).EndObject();
            (void)w.Write(SseFrame("delta", json.str()));
            (void)w.Flush();
            std::lock_guard<std::mutex> hold(seen->mu);
            ++seen->stream_pieces;
          });
      (void)w.Write(SseFrame(reply.ok() ? "done" : "error", "{}"));
      return;
    }
    if (r.path == "/smoke/hold") {
      w.headers().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Write(SseFrame("started", "{}"));
      (void)w.Flush();
      // Returns true once the request's context has ended, which happens when the page aborts its
      // fetch. The earlier Flush is needed for that, since only a streamed answer learns that the
      // page left. The 30 s limit lets the handler return even if no abort comes; hold_cancelled
      // then stays false and the test fails.
      bool cancelled = r.context.WaitFor(seconds(30));
      std::lock_guard<std::mutex> hold(seen->mu);
      seen->hold_cancelled = cancelled;
      seen->cv.notify_all();
      return;
    }
    api(w, r);
  };
}

// Not uniform: the page drew something.
bool ImageHasContent(const std::string& png, int* width, int* height) {
  // Cairo reports an unreadable file through the surface's status and not through a null pointer,
  // so the error surface is destroyed too. In that case `width` and `height` keep the caller's
  // values.
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return false;
  }
  // Cairo requires a flush before the pixels are read directly, so that pending drawing has
  // reached the memory.
  cairo_surface_flush(image);
  *width = cairo_image_surface_get_width(image);
  *height = cairo_image_surface_get_height(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  // The stride is the length of a row in bytes and can be larger than width * 4. Rows are
  // therefore stepped in bytes, and only the row's start is viewed as 32-bit pixels.
  int stride = cairo_image_surface_get_stride(image);
  // The top left pixel is the reference: a single pixel that differs from it is enough, and the
  // search then leaves both loops.
  uint32_t first = *reinterpret_cast<const uint32_t*>(data);
  bool varied = false;
  for (int y = 0; y < *height && !varied; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 0; x < *width; ++x) {
      if (row[x] != first) {
        varied = true;
        break;
      }
    }
  }
  cairo_surface_destroy(image);
  return varied;
}

// Gives each test a display and a directory of its own. TearDown removes the directory while
// display_ is still held; the display is released afterwards, with the fixture.
class WindowSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string xvfb = FindProgram("Xvfb");
    // Skipping in SetUp keeps the test body from running, but TearDown still runs.
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed: the window cannot be tested here";
    platform::Result<TestDisplay> screen = StartTestDisplay(xvfb, "window-smoke-");
    ASSERT_TRUE(screen.ok()) << screen.error().text();
    display_ = std::move(screen->x);
    dir_ = screen->dir;
  }

  void TearDown() override {
    // dir_ is still empty when SetUp was skipped or the display did not start, and then there is
    // nothing to remove.
    if (!dir_.empty()) (void)platform::RemoveAll(dir_);
  }

  std::unique_ptr<XvfbDisplay> display_;
  std::string dir_;
};

// Run blocks this thread until the window closes, so a second thread drives the page. It starts
// from the started callback, works through the script, snapshot and size, and closes the window.
// It only records results; the expectations follow on this thread once Run has returned and the
// driver has been joined.
TEST_F(WindowSmokeTest, PageTalksToTheHandlerThroughTheScheme) {
  std::string why_not;
  bool sandbox = SandboxCanStart(&why_not);
  if (!sandbox) {
    std::printf("the web process sandbox cannot start here (%s): running with it off\n",
                why_not.c_str());
  }

  llm::FakeGateway gateway;
  // One reply is queued for each gateway request, and the page reads /smoke/stream to its end
  // before it posts the turn, so the order is fixed. A further gateway request in the page's
  // script would need another reply here.
  for (int i = 0; i < 2; ++i) {  // the test's stream, then the turn
    gateway.Enqueue(llm::FakeReply::Events({llm::ContentDelta("Hel"), llm::ContentDelta("lo"),
                                            llm::ContentDelta(" page"), llm::UsagePayload(3, 3)},
                                           milliseconds(150)),
                    "/chat/completions");
  }
  llm::HTTPProviderOptions options;
  options.base_url = gateway.url();
  options.model = "m";
  llm::HTTPProvider provider(options);

  platform::Result<store::Store> opened = store::Store::Open(platform::JoinPath(dir_, "store"));
  ASSERT_TRUE(opened.ok());
  api::ScriptedRunner runner;
  // Stands in for the agent: it passes the gateway's deltas on to the turn's event stream as they
  // come. The final text is fixed and equals the joined deltas, "Hel" + "lo" + " page". A gateway
  // error becomes the turn's error.
  runner.SetScript([&provider](const platform::Context& ctx, const api::TurnRequest& turn,
                               api::Sink& sink) -> platform::Result<api::TurnResult> {
    wire::Request request;
    request.messages.push_back(
        session::Message{std::string(session::kRoleUser), {session::Text(turn.prompt)}, "user"});
    platform::Result<llm::Response> reply =
        provider.Stream(ctx, request, [&](const llm::Delta& d) { sink.Delta(d.text); });
    if (!reply.ok()) return reply.error();
    api::TurnResult result;
    result.text = "Hello page";
    return result;
  });
  // The page names this directory as the workspace of its turn request, so it is created before
  // the window opens.
  std::string workspace = platform::JoinPath(dir_, "project");
  ASSERT_TRUE(platform::MakeDirs(workspace, 0700).ok());
  std::shared_ptr<api::Server> server = api::New(*opened, &runner);
  server->WithPanelURL("https://panel.example");
  platform::Result<platform::HttpHandler> api_handler = server->Handler();
  ASSERT_TRUE(api_handler.ok());
  Seen seen;

  const WindowOptions window = AppWindowOptions(dir_, sandbox);

  GtkShell shell;
  std::string result_json, driver_error;
  std::pair<int, int> size{0, 0};
  // With the variable set, the screenshot outlives the test; otherwise it lies in dir_ and goes
  // when TearDown removes that.
  std::string png = platform::JoinPath(std::getenv("VARNOC_TEST_BINARY_DIR") != nullptr
                                           ? std::getenv("VARNOC_TEST_BINARY_DIR")
                                           : dir_,
                                       "window_smoke.png");
  TreeMemory idle;
  std::atomic<int> started{0};
  std::thread driver;
  // Two clocks are read at the start: t0 is compared with FirstLoadFinished, which uses
  // platform::Clock, and wall0 with the page's performance.timeOrigin, which counts milliseconds
  // since the Unix epoch.
  auto t0 = platform::Clock::now();
  auto wall0 = std::chrono::system_clock::now();

  // Runs on the driver thread. Each way out closes the window, because Run would otherwise keep
  // the test's thread blocked. A failure is kept in driver_error and asserted after the join.
  auto drive = [&] {
    auto fail = [&](std::string why) {
      driver_error = std::move(why);
      shell.Close();
    };
    // One deadline covers both the page load and the polling below, including the two idle seconds
    // between them.
    auto deadline = platform::Clock::now() + seconds(60);
    if (!WaitForFirstLoad(shell, deadline)) return fail("the page did not load");
    // Idle: loaded, nothing running yet.
    std::this_thread::sleep_for(seconds(2));
    // Measured before the script starts, so that the figure is that of a loaded page at rest. The
    // tree is rooted at this process, so its child processes count too.
    idle = MemoryOfProcessTree(::getpid());
    platform::Result<std::string> began =
        shell.EvaluateScript(WithWorkspace(kPageScript, workspace), seconds(30));
    if (!began.ok()) return fail(began.error().text());
    for (;;) {
      platform::Result<std::string> r = shell.EvaluateScript("window.__smoke", seconds(30));
      if (!r.ok()) return fail(r.error().text());
      // The script sets window.__smoke to null first and replaces it once, at its end, also when
      // it caught an exception. Any value other than "null" is therefore the complete result.
      if (*r != "null") {
        result_json = *r;
        break;
      }
      if (platform::Clock::now() > deadline) return fail("the page's script did not finish");
      std::this_thread::sleep_for(milliseconds(50));
    }
    {
      std::unique_lock<std::mutex> hold(seen.mu);
      // The page does not wait for its abort to reach the handler or for the frame's request, so
      // both can come after its script has finished. A timeout is not reported here: the
      // expectations on `seen` fail instead.
      seen.cv.wait_for(hold, seconds(20), [&] { return seen.hold_cancelled && seen.frame_seen; });
    }
    if (platform::Status s = shell.SaveSnapshot(png, seconds(30)); !s.ok()) {
      return fail(s.error().text());
    }
    platform::Result<std::pair<int, int>> got = shell.WindowSize(seconds(10));
    // On failure `size` stays {0, 0}, which the size expectations then report.
    if (got.ok()) size = *got;
    shell.Close();
  };

  platform::Status ran = shell.Run(window, SmokeRoutes(*api_handler, &provider, &seen),
                                   [&](std::shared_ptr<ShellContext> ctx) {
                                     ++started;
                                     EXPECT_NE(ctx, nullptr);
                                     driver = std::thread(drive);
                                   });
  // The driver exists only if the started callback ran. The join must come before the first
  // ASSERT, since returning with a joinable std::thread would terminate the program. It also makes
  // the driver's plain variables readable here without a lock.
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_EQ(started.load(), 1);
  ASSERT_EQ(driver_error, "");

  platform::Result<platform::Json> parsed = platform::ParseJson(result_json);
  ASSERT_TRUE(parsed.ok()) << result_json;
  const platform::Json& out = *parsed;
  // The page's script stores a caught exception under "error"; later fields would then be absent,
  // so the test stops here and prints what was collected.
  ASSERT_FALSE(out.contains("error")) << result_json;

  EXPECT_EQ(out["health"]["status"], 200);
  EXPECT_EQ(out["health"]["body"], "{\"ok\":true}\n");
  EXPECT_EQ(out["health"]["type"], "application/json");
  EXPECT_EQ(out["config"]["panelUrl"], "https://panel.example");
  EXPECT_EQ(out["missingStatus"], 404);

  EXPECT_EQ(out["echo"]["method"], "POST");
  // WebKit sends no Origin header with the page's own requests to its
  // scheme (a Referer "varnoc://app/" instead), which the origin tests let
  // through; another origin's request carries its origin (see the frame).
  EXPECT_EQ(out["echo"]["origin"], "");
  EXPECT_EQ(out["echo"]["host"], "app");
  EXPECT_EQ(out["echo"]["query"], "q=1");
  // The body is 300000 letters inside {"big":""}, which adds 10 characters, so bodyLength is
  // 300010. It is plain ASCII, so the page's count of characters equals the handler's count of
  // bytes.
  EXPECT_EQ(out["echo"]["bodyIntact"], true) << "a 300 KB body arrives whole";
  EXPECT_EQ(out["bare"]["method"], "POST");
  std::printf("headers of a POST: %s\n", out["echo"]["headers"].dump().c_str());
  EXPECT_NE(out["echo"]["headers"].dump().find("Referer: varnoc://app/"), std::string::npos);
  std::printf("a POST without a body: hasBody %s, origin %s\n",
              out["bare"]["hasBody"].dump().c_str(), out["bare"]["origin"].dump().c_str());

  // Every delta of the gateway reached the page in a read of its own, as it
  // arrived (150 ms apart).
  EXPECT_EQ(out["streamType"], "text/event-stream");
  std::string streamed;
  for (const auto& chunk : out["chunks"]) streamed += chunk["text"].get<std::string>();
  // The pieces are joined before the comparison, so it checks content and order and does not
  // depend on where the reads split.
  EXPECT_EQ(streamed, SseFrame("started", "{}") + SseFrame("delta", R"({"text":"Hel"})") +
                          SseFrame("delta", R"({"text":"lo"})") +
                          SseFrame("delta", R"({"text":" page"})") + SseFrame("done", "{}"));
  // Five events are sent (started, three deltas, done). Four reads are enough, which allows one
  // pair of neighbours to arrive together.
  ASSERT_GE(out["chunks"].size(), 4u);
  // The three deltas have two gaps of 150 ms between them, so first and last read should lie about
  // 300 ms apart; 250 leaves room for jitter. An answer delivered whole would give a spread near
  // 0.
  double spread = out["chunks"].back()["at"].get<double>() - out["chunks"][0]["at"].get<double>();
  EXPECT_GE(spread, 250.0) << "the pieces came one by one, not all at the end";

  EXPECT_EQ(out["turnStatus"], 200);
  std::string turn_text = out["turnText"].get<std::string>();
  // rfind with position 0 can match only at the start, so this tests that the turn's stream begins
  // with the "started" event.
  EXPECT_EQ(
      turn_text.rfind("event: started\ndata: {\"turnId\":\"turn-1\",\"sessionId\":\"s1\"}", 0), 0u)
      << turn_text;
  // The last fragment stops after the text's closing quote, so the "done" event may carry further
  // fields.
  for (std::string_view frame : {"event: delta\ndata: {\"text\":\"Hel\"}\n\n",
                                 "event: delta\ndata: {\"text\":\" page\"}\n\n",
                                 "event: done\ndata: {\"text\":\"Hello page\""}) {
    EXPECT_NE(turn_text.find(frame), std::string::npos) << frame << " in " << turn_text;
  }
  EXPECT_GE(out["turnChunks"].get<int>(), 3) << "the turn's events arrived as they came";
  EXPECT_EQ(out["holdFirst"], SseFrame("started", "{}"));
  {
    // The lock is still needed after Run: a handler that outlasted requests_end_within is left
    // running and could write to `seen`.
    std::lock_guard<std::mutex> hold(seen.mu);
    EXPECT_TRUE(seen.hold_cancelled) << "abandoning the answer ends the request's context";
  }
  {
    std::lock_guard<std::mutex> hold(seen.mu);
    EXPECT_TRUE(seen.frame_seen);
    EXPECT_EQ(seen.frame_origin, "null");
  }
  EXPECT_TRUE(out["newWindow"].is_null()) << "no new windows";
  EXPECT_EQ(out["secure"], true);
  EXPECT_EQ(out["uuid"], true);
  EXPECT_EQ(out["storage"], "kept");
  EXPECT_TRUE(platform::IsDirectory(platform::JoinPath(window.data_dir, "localstorage")))
      << "site data lives in the program's own folder";

  EXPECT_EQ(size.first, 1180);
  EXPECT_EQ(size.second, 820);
  int width = 0, height = 0;
  EXPECT_TRUE(ImageHasContent(png, &width, &height)) << png;
  EXPECT_EQ(width, 1180);

  // Reported, not asserted: the machine's load decides them.
  double first_paint_ms = -1;
  for (const auto& p : out["paint"]) {
    // Prefers first-contentful-paint and otherwise keeps the first entry. With first-paint at 80
    // and first-contentful-paint at 95, the second replaces the first; in the opposite order 95 is
    // kept, since the value is no longer negative. If the page's time origin lies 200 ms after
    // wall0, the result is 295 ms.
    if (p["name"] == "first-contentful-paint" || first_paint_ms < 0) {
      double origin_ms =
          out["timeOrigin"].get<double>() -
          std::chrono::duration<double, std::milli>(wall0.time_since_epoch()).count();
      first_paint_ms = origin_ms + p["at"].get<double>();
    }
  }
  // FirstLoadFinished has a value here: the driver waited for the first load, and the test would
  // have stopped at driver_error otherwise.
  double load_ms =
      std::chrono::duration<double, std::milli>(*shell.FirstLoadFinished() - t0).count();
  std::printf(
      "window: first paint %.0f ms after Run, load finished %.0f ms; idle memory of %d "
      "processes: RSS %lld KiB, PSS %lld KiB; screenshot %s\n",
      first_paint_ms, load_ms, idle.processes, static_cast<long long>(idle.rss_kib),
      static_cast<long long>(idle.pss_kib), png.c_str());
}

// Each stop signal closes the window as the user's close does: Run returns
// without an error, and afterwards the signal has its default effect again.
TEST_F(WindowSmokeTest, StopSignalsCloseTheWindow) {
  // Each round runs a new window in the same process, so Run must also work again after an earlier
  // one ended. The default effect of these signals is to end the process, so one that Run did not
  // catch would take the whole test program down.
  for (int signum : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signum));
    WindowOptions options;
    options.title = "Signals";
    options.width = 400;
    options.height = 300;
    options.scheme = "sigtest";
    options.start_url = "sigtest://app/";
    options.data_dir = platform::JoinPath(dir_, "webview");
    options.sandbox = false;
    options.close_on_stop_signals = true;
    platform::HttpHandler page = [](platform::ResponseWriter& w, platform::ServerRequest&) {
      w.headers().Set("Content-Type", "text/html");
      w.WriteHeader(200);
      (void)w.Write("<!doctype html><p>signals</p>");
    };
    GtkShell shell;
    platform::Status ran = shell.Run(options, page, [signum](std::shared_ptr<ShellContext>) {
      // The window is shown; the signal comes from outside, at any moment.
      ::kill(::getpid(), signum);
    });
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    // With a null new action, sigaction only reads the current one, so the check itself changes
    // nothing.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(signum, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

}  // namespace
}  // namespace shell
