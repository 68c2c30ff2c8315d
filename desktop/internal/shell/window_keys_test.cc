// Keys typed and then a click on Send, in the real window under a private
// Xvfb, sent through the X server (XTest) as a person's keyboard and mouse
// would send them, with the page made slow to take keys (each key press
// costs it 80 ms). The window hands the page one key at a time and its
// clicks on their own, so the click reaches the page while most of the keys
// typed before it are still on their way: the message sent holds every key
// typed before the click, and none typed after it.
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

constexpr char kFirst[] = "Please refactor calc.py";
constexpr char kLater[] = "Next";

// The page's script: opens the folder, makes each key press cost the page
// 80 ms, and reports where the Send button is (window.__keys.ready). For
// each of the two messages (window.__keys.round), it records what the
// composer held when the click came (atClick) and, once the reply has
// ended, the message sent (sent) and what the composer holds (after).
// WORKSPACE is replaced by the folder's path (JSON).
constexpr char kKeysScript[] = R"JS(
  window.__keys = {rounds: []};
  const out = window.__keys;
  const users = () => state.messages.filter((m) => m.role === 'user');
  (async () => {
    try {
      await openFolder();
      const input = $('#composer-input');
      input.focus();
      document.addEventListener('keydown', () => {
        const end = performance.now() + 80;
        while (performance.now() < end) {}
      }, {capture: true});
      $('#sendButton').addEventListener('click', () => {
        out.rounds[out.rounds.length - 1].atClick = input.value;
      }, {capture: true});
      const r = $('#sendButton').getBoundingClientRect();
      out.button = {x: Math.round(window.screenX + r.left + r.width / 2),
                    y: Math.round(window.screenY + r.top + r.height / 2)};
      for (let round = 0; round < 2; round++) {
        out.rounds.push({});
        out.round = round;
        await until(() => users().length > round, 'message ' + round);
        const sent = users()[round].text;
        await until(() => state.runs.size === 0, 'the reply ' + round);
        await until(() => out.typed === round, 'the keys after the click ' + round);
        await sleep(1500);
        Object.assign(out.rounds[round], {sent, after: input.value});
        input.value = '';
        input.dispatchEvent(new Event('input', {bubbles: true}));
        out.finished = round;
      }
    } catch (err) {
      out.error = String(err);
    }
    out.done = true;
  })();
  return true;
)JS";

TEST(WindowKeys, AClickOnSendTakesEveryKeyTypedBeforeIt) {
  std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed: the window cannot be tested here";
  if (!CanSendXInput()) GTEST_SKIP() << "built without XTest: no key can be typed";
  platform::Result<TestDisplay> screen = StartTestDisplay(xvfb, "window-keys-");
  ASSERT_TRUE(screen.ok()) << screen.error().text();
  const std::string dir = screen->dir;
  bool sandbox = SandboxCanStart();

  platform::Result<std::unique_ptr<AppWorld>> world = AppWorld::Open(dir);
  ASSERT_TRUE(world.ok()) << world.error().text();
  llm::FakeGateway& gateway = (*world)->gateway();
  gateway.SetHandler([](const llm::RecordedRequest& r) {
    if (r.path == "/models") return llm::FakeReply::Json(R"({"data":[{"id":"worker"}]})");
    return llm::FakeReply::Events({llm::ContentDelta("Done."), llm::FinishDelta("stop")},
                                  milliseconds(0));
  });
  const std::string& workspace = (*world)->workspace();

  GtkShell shell;
  WindowDriver driver(shell);
  std::string result_json;
  const std::string display = screen->x->display();
  auto drive = [&] {
    auto deadline = platform::Clock::now() + seconds(300);
    platform::Status began =
        StartPageScript(shell, WithWorkspace(PageScript(kKeysScript), workspace), deadline);
    if (!began.ok()) return driver.Fail(began.error().text());
    std::unique_ptr<XInput> input = XInput::Open(display);
    if (input == nullptr) return driver.Fail("the X server takes no test input");
    auto seen = [&]() -> platform::Result<platform::Json> {
      platform::Result<std::string> r = shell.EvaluateScript("window.__keys", seconds(30));
      if (!r.ok()) return r.error();
      result_json = *r;
      return platform::ParseJson(*r);
    };
    auto wait_for = [&](const std::string& key, int value) -> bool {
      for (;;) {
        platform::Result<platform::Json> s = seen();
        if (!s.ok()) return false;
        if (s->contains(key) && (*s)[key].get<int>() == value) return true;
        if (s->contains("done")) return false;
        if (platform::Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(50));
      }
    };
    for (int round = 0; round < 2; ++round) {
      if (!wait_for("round", round)) return driver.Fail("the page was not ready: " + result_json);
      platform::Result<platform::Json> s = seen();
      if (!s.ok()) return driver.Fail(s.error().text());
      const int bx = (*s)["button"]["x"].get<int>(), by = (*s)["button"]["y"].get<int>();
      // The window gets the keyboard once, as a click on it would give it.
      if (round == 0) {
        if (!input->FocusTopWindow()) return driver.Fail("no window to type into");
        std::this_thread::sleep_for(milliseconds(300));
      }
      // A quick typist: a key every 30 ms, then the click 0.3 s later.
      for (char c : std::string(kFirst)) {
        if (!input->Type(c)) return driver.Fail(std::string("no key for ") + c);
        std::this_thread::sleep_for(milliseconds(30));
      }
      std::this_thread::sleep_for(milliseconds(300));
      input->ClickAt(bx, by);
      // The second time the person goes on typing right after the click.
      if (round == 1) {
        std::this_thread::sleep_for(milliseconds(100));
        for (char c : std::string(kLater)) {
          (void)input->Type(c);
          std::this_thread::sleep_for(milliseconds(30));
        }
      }
      (void)shell.EvaluateScript("window.__keys.typed = " + std::to_string(round), seconds(30));
      if (round == 0) {
        const char* out_dir = std::getenv("VARNOC_TEST_BINARY_DIR");
        std::this_thread::sleep_for(milliseconds(2500));
        (void)shell.SaveSnapshot(
            platform::JoinPath(out_dir != nullptr ? out_dir : dir, "window_keys.png"), seconds(30));
      }
      if (!wait_for("finished", round))
        return driver.Fail("the round did not finish: " + result_json);
    }
    for (;;) {
      platform::Result<platform::Json> s = seen();
      if (!s.ok()) return driver.Fail(s.error().text());
      if (s->contains("done")) break;
      if (platform::Clock::now() > deadline) return driver.Fail("the page's script did not finish");
      std::this_thread::sleep_for(milliseconds(50));
    }
    shell.Close();
  };
  platform::Status ran = driver.Run(AppWindowOptions(dir, sandbox), (*world)->handler(), drive);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  ASSERT_EQ(driver.error(), "") << result_json;

  platform::Result<platform::Json> parsed = platform::ParseJson(result_json);
  ASSERT_TRUE(parsed.ok()) << result_json;
  const platform::Json& out = *parsed;
  ASSERT_FALSE(out.contains("error")) << result_json;
  ASSERT_EQ(out["rounds"].size(), 2u) << result_json;
  const std::string first = kFirst;
  for (const platform::Json& round : out["rounds"]) {
    // The click came while keys typed before it were still on their way
    // (at 80 ms a key, no page can have taken all of them by then): what
    // a send taken at the click would have sent.
    ASSERT_TRUE(round.contains("atClick")) << result_json;
    EXPECT_LT(round["atClick"].get<std::string>().size(), first.size()) << result_json;
    EXPECT_EQ(round["sent"], first) << result_json;
  }
  EXPECT_EQ(out["rounds"][0]["after"], "") << result_json;
  // Keys typed after the click stay in the composer for the next message.
  EXPECT_EQ(out["rounds"][1]["after"], kLater) << result_json;
  // The gateway was asked the whole message, twice.
  int asked = 0;
  for (const llm::RecordedRequest& r : gateway.Requests()) {
    if (r.path == "/chat/completions" && r.body.find(first) != std::string::npos) ++asked;
  }
  EXPECT_GE(asked, 2);
  (void)platform::RemoveAll(dir);
}

}  // namespace
}  // namespace shell
