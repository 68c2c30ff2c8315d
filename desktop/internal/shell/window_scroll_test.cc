// Scrolling back while a reply streams, in the real window under a private
// Xvfb: the mouse wheel is turned one step up over the transcript through
// the X server (XTest), as a user's wheel would, while the reply goes on
// growing. The view stays where the wheel left it until the reader goes back
// to the end, and follows the end again from there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/internal/shell/gtk_shell.h"
#include "desktop/internal/shell/shell_testing.h"
#include "desktop/internal/shell/window_driver_testing.h"
#include "desktop/internal/shell/window_world_testing.h"
#include "desktop/internal/shell/x_input_testing.h"
#include "internal/llm/fake_gateway.h"
#include "platform/files.h"
#include "platform/json.h"

namespace shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The page's script: opens the folder, asks, and once the streaming reply
// fills more than the view reports where the transcript is on the screen in
// window.__scroll.ready. After the test has turned the wheel it sets
// window.__wheeled; the script then checks where the view stays while the
// reply grows, goes back to the end itself, and checks that the view
// follows again. WORKSPACE is replaced by the folder's path (JSON).
constexpr char kScrollScript[] = R"JS(
  window.__scroll = {};
  const out = window.__scroll;
  const view = () => $('#transcript');
  const toEnd = () => view().scrollHeight - view().clientHeight - view().scrollTop;
  const shown = () => {
    const p = document.querySelectorAll('#transcript .prose');
    return p.length ? p[p.length - 1].textContent.length : 0;
  };
  (async () => {
    try {
      await openFolder();
      const input = $('#composer-input');
      input.focus();
      input.value = 'Write a long report';
      input.dispatchEvent(new Event('input', {bubbles: true}));
      input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
      await until(() => view().scrollHeight > view().clientHeight + 800, 'a reply longer than the view');
      out.followedWhileGrowing = toEnd() <= 2;
      const r = view().getBoundingClientRect();
      out.ready = {x: Math.round(window.screenX + r.left + r.width / 2),
                   y: Math.round(window.screenY + r.top + r.height / 2)};
      out.wheels = 0;
      document.addEventListener('wheel', (e) => { out.wheels += 1; out.wheelY = e.deltaY; }, {capture: true, passive: true});
      await until(() => window.__wheeled, 'the wheel', 60000);
      await until(() => out.wheels > 0 && toEnd() > 40, 'the view to leave the end', 10000);
      out.leftEnd = true;
      // The wheel's own movement may take a few frames to end.
      await sleep(400);
      out.left = view().scrollTop;
      out.toEndAtLeft = toEnd();
      const length = shown();
      await until(() => shown() > length + 2000, 'the reply to grow');
      await sleep(300);
      out.after = view().scrollTop;
      out.toEndAfter = toEnd();
      out.stillStreaming = state.runs.size === 1;
      // Back at the end by the reader's own doing: followed again.
      view().scrollTop = view().scrollHeight;
      await sleep(100);
      const again = shown();
      await until(() => shown() > again + 2000 || state.runs.size === 0, 'more of the reply');
      await sleep(100);
      out.toEndFollowing = toEnd();
    } catch (err) {
      out.error = String(err);
    }
    out.done = true;
  })();
  return true;
)JS";

TEST(WindowScroll, AReaderWhoScrollsUpDuringAStreamStaysThere) {
  std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed: the window cannot be tested here";
  if (!CanSendXInput()) GTEST_SKIP() << "built without XTest: no wheel can be turned";
  platform::Result<TestDisplay> screen = StartTestDisplay(xvfb, "window-scroll-");
  ASSERT_TRUE(screen.ok()) << screen.error().text();
  const std::string dir = screen->dir;
  bool sandbox = SandboxCanStart();

  platform::Result<std::unique_ptr<AppWorld>> world = AppWorld::Open(dir);
  ASSERT_TRUE(world.ok()) << world.error().text();
  // A reply of 600 paragraphs, one every 40 ms: about 24 s of streaming.
  llm::FakeGateway& gateway = (*world)->gateway();
  gateway.SetHandler(WorkerModelOnly);
  std::vector<std::string> paragraphs;
  for (int i = 0; i < 600; ++i) {
    paragraphs.push_back(llm::ContentDelta(
        "Paragraph " + std::to_string(i) +
        " of the report: the function reads a file and returns its lines, so that each "
        "caller can check what changed in this module.\n\n"));
  }
  paragraphs.push_back(llm::FinishDelta("stop"));
  gateway.Enqueue(llm::FakeReply::Events(paragraphs, milliseconds(40)), "/chat/completions");
  const std::string& workspace = (*world)->workspace();

  GtkShell shell;
  WindowDriver driver(shell);
  std::string result_json;
  const std::string display = screen->x->display();
  auto drive = [&] {
    auto deadline = platform::Clock::now() + seconds(300);
    platform::Status began =
        StartPageScript(shell, WithWorkspace(PageScript(kScrollScript), workspace), deadline);
    if (!began.ok()) return driver.Fail(began.error().text());
    bool wheeled = false;
    int wheels_sent = 0;
    platform::Clock::time_point last_wheel{};
    for (;;) {
      platform::Result<std::string> r = shell.EvaluateScript("window.__scroll", seconds(30));
      if (!r.ok()) return driver.Fail(r.error().text());
      platform::Result<platform::Json> seen = platform::ParseJson(*r);
      if (!seen.ok()) return driver.Fail("the page's record is not JSON: " + *r);
      if (seen->contains("done")) {
        result_json = *r;
        break;
      }
      // On a loaded machine a notch can be lost to a pin to the end that
      // lands after it; the reader then turns the wheel again.
      if (wheeled && !seen->contains("leftEnd") && wheels_sent < 3 &&
          platform::Clock::now() - last_wheel > seconds(3)) {
        const platform::Json& at = (*seen)["ready"];
        if (WheelUpAt(display, at["x"].get<int>(), at["y"].get<int>())) ++wheels_sent;
        last_wheel = platform::Clock::now();
      }
      if (!wheeled && seen->contains("ready")) {
        const platform::Json& at = (*seen)["ready"];
        if (!WheelUpAt(display, at["x"].get<int>(), at["y"].get<int>())) {
          return driver.Fail("the X server takes no test input");
        }
        wheeled = true;
        wheels_sent = 1;
        last_wheel = platform::Clock::now();
        (void)shell.EvaluateScript("window.__wheeled = true", seconds(30));
        const char* out_dir = std::getenv("VARNOC_TEST_BINARY_DIR");
        std::this_thread::sleep_for(milliseconds(600));
        (void)shell.SaveSnapshot(
            platform::JoinPath(out_dir != nullptr ? out_dir : dir, "window_scroll.png"),
            seconds(30));
      }
      if (platform::Clock::now() > deadline) return driver.Fail("the page's script did not finish");
      std::this_thread::sleep_for(milliseconds(50));
    }
    shell.Close();
  };
  platform::Status ran = driver.Run(AppWindowOptions(dir, sandbox), (*world)->handler(), drive);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  ASSERT_EQ(driver.error(), "");

  platform::Result<platform::Json> parsed = platform::ParseJson(result_json);
  ASSERT_TRUE(parsed.ok()) << result_json;
  const platform::Json& out = *parsed;
  ASSERT_FALSE(out.contains("error")) << result_json;
  EXPECT_EQ(out["followedWhileGrowing"], true) << result_json;
  // The wheel moved the view up, and the growing reply did not take it
  // back: it is where the wheel left it, far from the end.
  EXPECT_GE(out["wheels"].get<int>(), 1) << result_json;
  EXPECT_LE(out["wheels"].get<int>(), 3) << result_json;
  EXPECT_LT(out["wheelY"].get<double>(), 0) << result_json;
  EXPECT_GT(out["toEndAtLeft"].get<double>(), 40) << result_json;
  EXPECT_EQ(out["after"], out["left"]) << result_json;
  EXPECT_GT(out["toEndAfter"].get<double>(), 1000) << result_json;
  EXPECT_EQ(out["stillStreaming"], true) << result_json;
  // Back at the end, the view follows again.
  EXPECT_LE(out["toEndFollowing"].get<double>(), 2) << result_json;
  (void)platform::RemoveAll(dir);
}

}  // namespace
}  // namespace shell
