// The team card's frames in the real window under a private Xvfb: the app's
// own front end over the local API opens a folder in team mode.
// - Its Preview tab is given the address of a loopback test server whose
//   page is one solid colour. The window's snapshot shows that colour over
//   the whole frame, for each form of the address; the page itself is never
//   replaced by such an address.
// - The design preview holds a prototype that, when told, tries to move
//   itself to that server in four ways. None of its requests arrives and
//   the frame still shows the prototype; the control, the same frame
//   renamed by the page as the running app's, moves at once.
#include <cairo.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/internal/api/app_origin.h"
#include "desktop/internal/shell/gtk_shell.h"
#include "desktop/internal/shell/shell_testing.h"
#include "desktop/internal/shell/window_driver_testing.h"
#include "desktop/internal/shell/window_world_testing.h"
#include "devuvovidu/devuvovidu.h"
#include "devuvovidu/seal.h"
#include "devuvovidu/store.h"
#include "platform/files.h"
#include "platform/json.h"

namespace shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A running app of the test: one page of one colour on `host`.
class ColourServer {
 public:
  ColourServer(const std::string& host, const std::string& colour) {
    server_.Get(".*", [this, colour](const httplib::Request& r, httplib::Response& res) {
      if (r.path == "/top") ++top_requests_;
      if (r.path.rfind("/design-", 0) == 0) {
        std::lock_guard<std::mutex> hold(mu_);
        design_paths_.push_back(r.path);
      }
      res.set_content("<!doctype html><html style=\"background:" + colour +
                          "\"><body style=\"margin:0\"></body></html>",
                      "text/html");
    });
    port_ = server_.bind_to_any_port(host);
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(milliseconds(5));
  }
  ~ColourServer() {
    if (port_ > 0) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  int top_requests() const { return top_requests_.load(); }
  // The paths starting "/design-" asked for so far.
  std::vector<std::string> design_paths() {
    std::lock_guard<std::mutex> hold(mu_);
    return design_paths_;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::atomic<int> top_requests_{0};
  std::mutex mu_;
  std::vector<std::string> design_paths_;  // guarded by mu_
  std::thread thread_;
};

// The page's script: opens the folder in team mode with the inspector on
// Preview and its source on "Running app", then defines __show(address),
// which enters the address in the card's form and reports in
// window.__shown the frame's box once the frame has loaded. WORKSPACE is
// replaced by the folder's path (JSON).
constexpr char kPreviewScript[] = R"JS(
  window.__ready = null;
  window.__show = (address) => {
    window.__shown = null;
    (async () => {
      try {
        const before = $('#team-frame iframe');
        const form = $('#team-app-url').form;
        $('#team-app-url').value = address;
        button('Preview', form).click();
        await until(() => $('#team-app-hint').textContent.startsWith('Previewing '), 'the address');
        // The card draws its frame once it has the team's status, a moment
        // after the hint (each address here is another frame).
        const framed = () => {
          const f = $('#team-frame iframe');
          return f && f !== before;
        };
        await until(framed, 'the frame', 30000).catch(() => {});
        const frame = $('#team-frame iframe');
        if (!frame) throw new Error('no frame: ' + $('#team-frame').textContent);
        await new Promise((resolve) => {
          frame.addEventListener('load', resolve, {once: true});
          setTimeout(resolve, 20000);
        });
        // Two frames drawn after the load.
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const box = frame.getBoundingClientRect();
        window.__shown = {hint: $('#team-app-hint').textContent, src: frame.src,
          left: box.left, top: box.top, width: box.width, height: box.height,
          scale: window.devicePixelRatio};
      } catch (err) {
        window.__shown = {error: String(err)};
      }
    })();
    return true;
  };
  (async () => {
    try {
      await openFolder();
      $('#modeButton').click();
      $('#modeMenu [data-mode="team"]').click();
      await until(() => button('Open workspace →') || button('Open workspace'), 'the team card');
      (button('Open workspace →') || button('Open workspace')).click();
      await until(() => $('#team-pane-preview [data-source="app"]'), 'the Preview tab');
      $('#team-pane-preview [data-source="app"]').click();
      await until(() => $('#team-app-url') && $('#team-app-url').offsetParent, 'the address form');
      window.__ready = {ok: true};
    } catch (err) {
      window.__ready = {error: String(err)};
    }
  })();
  return true;
)JS";

// The share of the box's pixels in the snapshot that have the colour.
double ShareOfColour(const std::string& png, int left, int top, int width, int height,
                     uint32_t rgb) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return -1;
  }
  cairo_surface_flush(image);
  const int w = cairo_image_surface_get_width(image);
  const int h = cairo_image_surface_get_height(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  int64_t all = 0, same = 0;
  for (int y = top; y < top + height && y < h; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = left; x < left + width && x < w; ++x) {
      ++all;
      if ((row[x] & 0xffffff) == rgb) ++same;
    }
  }
  cairo_surface_destroy(image);
  return all > 0 ? static_cast<double>(same) / static_cast<double>(all) : -1;
}

// Evaluates `expression` in the page every 50 ms until it is not null, and
// gives its JSON in `out`; when the page answers with an error, or nothing
// but null until `deadline`, the drive fails and the answer is false.
bool PollPage(WindowDriver& driver, GtkShell& shell, const std::string& expression,
              platform::Clock::time_point deadline, std::string* out) {
  for (;;) {
    platform::Result<std::string> r = shell.EvaluateScript(expression, seconds(30));
    if (!r.ok()) {
      driver.Fail(r.error().text());
      return false;
    }
    if (*r != "null") {
      *out = *r;
      return true;
    }
    if (platform::Clock::now() > deadline) {
      driver.Fail("no answer to " + expression);
      return false;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
}

TEST(WindowPreview, TheRunningAppsPageShowsInTheCardsFrame) {
  std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed: the window cannot be tested here";
  platform::Result<TestDisplay> screen = StartTestDisplay(xvfb, "window-preview-");
  ASSERT_TRUE(screen.ok()) << screen.error().text();
  const std::string dir = screen->dir;
  const bool sandbox = SandboxCanStart();
  ASSERT_TRUE(devuvovidu::Init().ok());  // the team routes read the team pack

  // Two running apps: green on 127.0.0.1, blue on [::1].
  constexpr uint32_t kGreen = 0x12d27a, kBlue = 0x1f4fd8;
  ColourServer v4("127.0.0.1", "#12d27a");
  ASSERT_GT(v4.port(), 0);
  ColourServer v6("::1", "#1f4fd8");
  const std::string p4 = std::to_string(v4.port());
  struct Address {
    std::string typed;
    std::string hint;  // the card's normalised form
    uint32_t colour;
  };
  std::vector<Address> addresses = {
      {"http://127.0.0.1:" + p4, "http://127.0.0.1:" + p4 + "/", kGreen},
      {"http://localhost:" + p4 + "/page", "http://localhost:" + p4 + "/page", kGreen},
  };
  if (v6.port() > 0) {
    // Framed as localhost, which reaches the server on [::1].
    const std::string p6 = std::to_string(v6.port());
    addresses.push_back({"http://[::1]:" + p6 + "/", "http://[::1]:" + p6 + "/", kBlue});
  } else {
    std::printf("no IPv6 loopback here: [::1] is not tried\n");
  }

  platform::Result<std::unique_ptr<AppWorld>> world = AppWorld::Open(dir);
  ASSERT_TRUE(world.ok()) << world.error().text();
  (*world)->gateway().SetHandler(WorkerModelOnly);
  const std::string& workspace = (*world)->workspace();

  const char* out_dir = std::getenv("VARNOC_TEST_BINARY_DIR");
  const std::string shots = out_dir != nullptr ? out_dir : dir;
  struct Seen {
    std::string shown_json;
    std::string png;
    double share = -1;
  };
  std::vector<Seen> seen(addresses.size());
  std::string after_top;  // the page's address after the top-level attempt
  GtkShell shell;
  WindowDriver driver(shell);
  auto drive = [&] {
    const auto deadline = platform::Clock::now() + seconds(240);
    auto poll = [&](const std::string& expression, std::string* out) {
      return PollPage(driver, shell, expression, deadline, out);
    };
    platform::Status began =
        StartPageScript(shell, WithWorkspace(PageScript(kPreviewScript), workspace), deadline);
    if (!began.ok()) return driver.Fail(began.error().text());
    std::string ready;
    if (!poll("window.__ready", &ready)) return;
    if (ready.find("error") != std::string::npos) return driver.Fail(ready);
    for (size_t i = 0; i < addresses.size(); ++i) {
      platform::JsonWriter typed;
      typed.String(addresses[i].typed);
      if (auto r = shell.EvaluateScript("window.__show(" + typed.str() + ")", seconds(30));
          !r.ok()) {
        return driver.Fail(r.error().text());
      }
      if (!poll("window.__shown", &seen[i].shown_json)) return;
      platform::Result<platform::Json> shown = platform::ParseJson(seen[i].shown_json);
      if (!shown.ok() || shown->contains("error")) continue;
      seen[i].png = platform::JoinPath(shots, "window_preview_" + std::to_string(i) + ".png");
      // The frame's page may draw a moment after its load: a few looks.
      for (int look = 0; look < 40 && seen[i].share < 0.99; ++look) {
        if (look > 0) std::this_thread::sleep_for(milliseconds(250));
        if (platform::Status s = shell.SaveSnapshot(seen[i].png, seconds(30)); !s.ok()) {
          return driver.Fail(s.error().text());
        }
        const double scale = (*shown)["scale"].get<double>();
        // The frame's inside, without its border.
        const int left = static_cast<int>((*shown)["left"].get<double>() * scale) + 4;
        const int top = static_cast<int>((*shown)["top"].get<double>() * scale) + 4;
        const int width = static_cast<int>((*shown)["width"].get<double>() * scale) - 8;
        const int height = static_cast<int>((*shown)["height"].get<double>() * scale) - 8;
        seen[i].share = ShareOfColour(seen[i].png, left, top, width, height, addresses[i].colour);
      }
    }
    // The page itself does not go to such an address: its request may reach
    // the server, but the window keeps the app's page.
    const std::string top = "http://127.0.0.1:" + p4 + "/top";
    if (auto r = shell.EvaluateScript("location.href = '" + top + "'; true", seconds(30));
        !r.ok()) {
      return driver.Fail(r.error().text());
    }
    for (int look = 0; look < 200 && v4.top_requests() == 0; ++look) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    std::this_thread::sleep_for(seconds(2));
    platform::Result<std::string> where = shell.EvaluateScript(
        "location.href + ' ' + document.documentElement.dataset.booted", seconds(30));
    if (!where.ok()) return driver.Fail(where.error().text());
    after_top = *where;
    shell.Close();
  };
  platform::Status ran = driver.Run(AppWindowOptions(dir, sandbox), (*world)->handler(), drive);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  ASSERT_EQ(driver.error(), "");

  for (size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i].typed);
    platform::Result<platform::Json> shown = platform::ParseJson(seen[i].shown_json);
    ASSERT_TRUE(shown.ok()) << seen[i].shown_json;
    ASSERT_FALSE(shown->contains("error")) << seen[i].shown_json;
    EXPECT_EQ((*shown)["hint"], "Previewing " + addresses[i].hint);
    EXPECT_GT((*shown)["width"].get<double>(), 200);
    EXPECT_GT((*shown)["height"].get<double>(), 200);
    // The whole frame shows the app's colour (a blank frame is white).
    EXPECT_GE(seen[i].share, 0.99) << seen[i].png << " " << seen[i].shown_json;
    std::printf("%s: framed as %s, %.1f%% of the frame in the app's colour (%s)\n",
                addresses[i].typed.c_str(), (*shown)["src"].get<std::string>().c_str(),
                100 * seen[i].share, seen[i].png.c_str());
  }
  // Reported: the request goes out before its answer is refused.
  std::printf("the page's own attempt to go to the app: %d request(s) reached it; the page is %s\n",
              v4.top_requests(), after_top.c_str());
  EXPECT_EQ(after_top, "\"" + std::string(api::kAppURL) + " true\"");
  (void)platform::RemoveAll(dir);
}

// The page's script for the design preview: opens the folder in team mode
// with the inspector on Preview (its source Design), waits for the design
// frame's load, then defines __go(round, rename), which tells the
// prototype to move itself (after renaming its frame's element as the
// running app's when `rename`). WORKSPACE is replaced by the folder's path
// (JSON).
constexpr char kDesignScript[] = R"JS(
  window.__ready = null;
  const frame = () => $('#team-frame iframe');
  window.__go = (round, rename) => {
    if (rename) frame().setAttribute('name', 'running-app');
    frame().contentWindow.postMessage(round, '*');
    return true;
  };
  window.__box = () => {
    const box = frame().getBoundingClientRect();
    return {left: box.left, top: box.top, width: box.width, height: box.height,
      scale: window.devicePixelRatio, name: frame().getAttribute('name'), title: frame().title,
      sandbox: frame().getAttribute('sandbox')};
  };
  (async () => {
    try {
      await openFolder();
      $('#modeButton').click();
      $('#modeMenu [data-mode="team"]').click();
      await until(() => button('Open workspace →') || button('Open workspace'), 'the team card');
      (button('Open workspace →') || button('Open workspace')).click();
      await until(() => frame() && frame().title === 'Design preview', 'the design frame');
      await new Promise((resolve) => {
        frame().addEventListener('load', resolve, {once: true});
        setTimeout(resolve, 5000);
      });
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      window.__ready = {ok: true};
    } catch (err) {
      window.__ready = {error: String(err)};
    }
  })();
  return true;
)JS";

// The prototype: one colour, and, on a message ROUND, four tries a few
// hundred ms apart to move itself to the loopback server at PORT.
std::string MovingPrototype(int port) {
  std::string html = R"HTML(<!doctype html><html style="background:#c83cb4">
<head><title>Design</title></head><body style="margin:0"><script>
window.addEventListener('message', (event) => {
  const round = String(event.data);
  const v4 = 'http://127.0.0.1:PORT', named = 'http://localhost:PORT';
  const tries = [
    () => { location.href = v4 + '/design-href-' + round; },
    () => { location.replace(named + '/design-replace-' + round); },
    () => {
      const a = document.createElement('a');
      a.href = v4 + '/design-link-' + round;
      document.body.append(a);
      a.click();
    },
    () => {
      const m = document.createElement('meta');
      m.httpEquiv = 'refresh';
      m.content = '0;url=' + v4 + '/design-refresh-' + round;
      document.head.append(m);
    },
  ];
  tries.forEach((t, i) => setTimeout(t, i * 400));
});
</script></body></html>)HTML";
  const std::string p = std::to_string(port);
  for (size_t at = html.find("PORT"); at != std::string::npos; at = html.find("PORT", at)) {
    html.replace(at, 4, p);
  }
  return html;
}

TEST(WindowPreview, TheDesignPreviewCannotMoveItselfToALoopbackAddress) {
  std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed: the window cannot be tested here";
  platform::Result<TestDisplay> screen = StartTestDisplay(xvfb, "window-design-");
  ASSERT_TRUE(screen.ok()) << screen.error().text();
  const std::string dir = screen->dir;
  const bool sandbox = SandboxCanStart();
  ASSERT_TRUE(devuvovidu::Init().ok());

  // The person's local service: green on 127.0.0.1 (localhost reaches it).
  constexpr uint32_t kGreen = 0x12d27a, kDesign = 0xc83cb4;
  ColourServer local("127.0.0.1", "#12d27a");
  ASSERT_GT(local.port(), 0);

  platform::Result<std::unique_ptr<AppWorld>> world = AppWorld::Open(dir);
  ASSERT_TRUE(world.ok()) << world.error().text();
  (*world)->gateway().SetHandler(WorkerModelOnly);
  const std::string& workspace = (*world)->workspace();
  {
    auto team =
        devuvovidu::NewStore(workspace, devuvovidu::LoadApprovalKey((*world)->store().root()));
    ASSERT_TRUE(team.ok()) << team.error().text();
    platform::Json brief = {{"summary", "a todo app"},
                            {"scope", {"lists"}},
                            {"open_questions", platform::Json::array()}};
    ASSERT_TRUE((*team)->Save("brief", "app", brief).ok());
    platform::Json design = {{"summary", "a calm home screen"},
                             {"prototype_html", MovingPrototype(local.port())}};
    auto saved = (*team)->Save("design", "look", design);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
  }

  const char* out_dir = std::getenv("VARNOC_TEST_BINARY_DIR");
  const std::string shots = out_dir != nullptr ? out_dir : dir;
  struct Round {
    std::vector<std::string> arrived;  // the paths that reached the server
    std::string box_json;
    std::string png;
    double design_share = -1;
    double local_share = -1;
  };
  Round refused, control;
  GtkShell shell;
  WindowDriver driver(shell);
  auto drive = [&] {
    const auto deadline = platform::Clock::now() + seconds(240);
    auto poll = [&](const std::string& expression, std::string* out) {
      return PollPage(driver, shell, expression, deadline, out);
    };
    platform::Status began =
        StartPageScript(shell, WithWorkspace(PageScript(kDesignScript), workspace), deadline);
    if (!began.ok()) return driver.Fail(began.error().text());
    std::string ready;
    if (!poll("window.__ready", &ready)) return;
    if (ready.find("error") != std::string::npos) return driver.Fail(ready);
    // Looks at the frame as the person sees it: the share of its inside in
    // the design's colour and in the local service's.
    auto look = [&](Round& round, const std::string& name) -> bool {
      if (!poll("window.__box()", &round.box_json)) return false;
      platform::Result<platform::Json> box = platform::ParseJson(round.box_json);
      if (!box.ok()) {
        driver.Fail(round.box_json);
        return false;
      }
      round.png = platform::JoinPath(shots, "window_design_" + name + ".png");
      if (platform::Status s = shell.SaveSnapshot(round.png, seconds(30)); !s.ok()) {
        driver.Fail(s.error().text());
        return false;
      }
      const double scale = (*box)["scale"].get<double>();
      const int left = static_cast<int>((*box)["left"].get<double>() * scale) + 4;
      const int top = static_cast<int>((*box)["top"].get<double>() * scale) + 4;
      const int width = static_cast<int>((*box)["width"].get<double>() * scale) - 8;
      const int height = static_cast<int>((*box)["height"].get<double>() * scale) - 8;
      round.design_share = ShareOfColour(round.png, left, top, width, height, kDesign);
      round.local_share = ShareOfColour(round.png, left, top, width, height, kGreen);
      return true;
    };
    // The design frame as the card made it: every try is refused. The
    // tries take 1.2 s; a refused one would have reached the server well
    // within the 4 s waited after them.
    if (auto r = shell.EvaluateScript("window.__go('card', false)", seconds(30)); !r.ok()) {
      return driver.Fail(r.error().text());
    }
    std::this_thread::sleep_for(milliseconds(1200 + 4000));
    refused.arrived = local.design_paths();
    if (!look(refused, "refused")) return;
    // The control: the same frame, renamed by the page as the running
    // app's, goes at its first try.
    if (auto r = shell.EvaluateScript("window.__go('renamed', true)", seconds(30)); !r.ok()) {
      return driver.Fail(r.error().text());
    }
    for (int i = 0; i < 400 && local.design_paths().size() == refused.arrived.size(); ++i) {
      std::this_thread::sleep_for(milliseconds(25));
    }
    control.arrived = local.design_paths();
    for (int i = 0; i < 40; ++i) {
      if (!look(control, "control")) return;
      if (control.local_share >= 0.99) break;
      std::this_thread::sleep_for(milliseconds(250));
    }
    shell.Close();
  };
  platform::Status ran = driver.Run(AppWindowOptions(dir, sandbox), (*world)->handler(), drive);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  ASSERT_EQ(driver.error(), "");

  std::printf(
      "the card's design frame: %zu request(s) reached the local server; %.1f%% of the frame "
      "still shows the prototype (%s)\n",
      refused.arrived.size(), 100 * refused.design_share, refused.png.c_str());
  std::printf(
      "control, the frame renamed as the running app's: %zu request(s) reached it (%s); %.1f%% "
      "of the frame shows the local service (%s)\n",
      control.arrived.size() - refused.arrived.size(),
      control.arrived.size() > refused.arrived.size() ? control.arrived.back().c_str() : "none",
      100 * control.local_share, control.png.c_str());
  EXPECT_TRUE(refused.arrived.empty()) << refused.arrived.front();
  EXPECT_GE(refused.design_share, 0.99) << refused.png << " " << refused.box_json;
  platform::Result<platform::Json> box = platform::ParseJson(refused.box_json);
  ASSERT_TRUE(box.ok()) << refused.box_json;
  EXPECT_EQ((*box)["title"], "Design preview");
  EXPECT_EQ((*box)["sandbox"], "allow-scripts");
  EXPECT_TRUE((*box)["name"].is_null()) << refused.box_json;
  ASSERT_EQ(control.arrived.size(), 1u);
  EXPECT_EQ(control.arrived[0], "/design-href-renamed");
  EXPECT_GE(control.local_share, 0.99) << control.png << " " << control.box_json;
  (void)platform::RemoveAll(dir);
}

}  // namespace
}  // namespace shell
