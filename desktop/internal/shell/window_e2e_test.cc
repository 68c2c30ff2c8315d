// One working session in the real window under a private Xvfb: the app's
// own front end over the local API, the real turn runner and a loopback fake
// gateway. A script evaluated in the page works the page's own controls, as
// a user would: it opens a folder, asks, approves a shell command, watches
// the reply stream, steers, interrupts, reopens the conversation from the
// sidebar and branches it; it records what the page showed in window.__e2e,
// which the test polls and checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "desktop/internal/shell/gtk_shell.h"
#include "desktop/internal/shell/shell_testing.h"
#include "desktop/internal/shell/window_driver_testing.h"
#include "desktop/internal/shell/window_world_testing.h"
#include "internal/llm/fake_gateway.h"
#include "platform/files.h"
#include "platform/json.h"

namespace shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The page's script; WORKSPACE is replaced by the folder's path (JSON).
constexpr char kSessionScript[] = R"JS(
  window.__e2e = null;
  const out = {steps: []};
  const send = (text) => {
    const input = $('#composer-input');
    input.focus();
    input.value = text;
    input.dispatchEvent(new Event('input', {bubbles: true}));
    input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
  };
  const lastStatus = () => {
    const entries = $$('#transcript .entry-assistant');
    const strip = entries.length && entries[entries.length - 1].querySelector('.outcome');
    return strip ? strip.dataset.status : '';
  };
  const statuses = () => $$('#transcript .entry-assistant').map((n) => {
    const strip = n.querySelector('.outcome');
    return strip ? strip.dataset.status : '';
  });
  const lastProse = () => {
    const p = $$('#transcript .prose');
    return p.length ? p[p.length - 1].textContent : '';
  };
  (async () => {
    try {
      await openFolder();
      out.steps.push('folder');

      // Ask; approve the shell command; watch the reply grow.
      const grown = [];
      new MutationObserver(() => {
        const text = lastProse();
        if (text && grown[grown.length - 1] !== text) grown.push(text);
      }).observe($('#transcript'), {subtree: true, childList: true, characterData: true});
      send('Make a file with the shell');
      await until(() => $('#approvalOverlay [data-answer="once"]'), 'the approval dialog');
      out.approvalTool = $('#approvalOverlay .approval-tool').textContent;
      $('#approvalOverlay [data-answer="once"]').click();
      // The reply's first piece is drawn before the rest is sent, so the
      // reply is seen growing however late a busy machine draws.
      await until(() => lastProse() === 'Made', 'the first piece drawn');
      await fetch('/test/release', {method: 'POST'});
      await until(() => lastStatus() === 'completed' && state.runs.size === 0, 'the first turn');
      out.grown = grown.slice();
      out.sessionId = state.sessionId;
      out.steps.push('asked');

      // Steer during a turn.
      send('Plan the work');
      await until(() => lastProse().startsWith('Planning'), 'the plan streaming');
      send('Write tests first');
      await until(() => $$('#transcript .entry-user').length === 3 && lastStatus() === 'completed' &&
                        state.runs.size === 0, 'the steered turn');
      out.steps.push('steered');

      // Interrupt a long turn.
      send('Take your time');
      await until(() => lastProse().startsWith('Working'), 'the long turn streaming');
      $('#sendButton').click();
      await until(() => lastStatus() === 'stopped', 'the interrupt');
      await until(() => state.runs.size === 0, 'the runs ended');
      out.live = statuses();
      out.steps.push('interrupted');

      // Reopen from the sidebar after a new chat.
      button('New Chat').click();
      await until(() => state.sessionId === null && $$('#transcript .entry').length === 0, 'a new chat');
      const row = `.chat-row[data-session-id="${out.sessionId}"]`;
      if (!$(row)) $(`.project[data-workspace="${CSS.escape(WORKSPACE)}"] .project-toggle`).click();
      await until(() => $(row), 'the conversation in the sidebar');
      $(row).click();
      await until(() => state.sessionId === out.sessionId && $$('#transcript .entry-assistant').length >= 4,
                  'the reopened conversation');
      out.reopened = statuses().filter((s) => s);
      out.users = $$('#transcript .entry-user').map((n) => (n.querySelector('.bubble') || n).textContent);
      out.steps.push('reopened');

      // Branch at the first turn.
      $$('#transcript .entry-assistant').find((n) => n.querySelector('.outcome'))
          .querySelector('[data-action="branch"]').click();
      await until(() => state.sessionId && state.sessionId !== out.sessionId &&
                        $$('#transcript .entry').length === 3, 'the branch');
      out.branchEntries = $$('#transcript .entry').length;
      await until(() => $$('.project-body .chat-row[data-session-id]').length === 2, 'the branch row');
      out.steps.push('branched');
    } catch (err) {
      out.error = String(err);
    }
    window.__e2e = out;
  })();
  return true;
)JS";

TEST(WindowEndToEnd, OneWorkingSessionInTheRealWindow) {
  std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed: the window cannot be tested here";
  platform::Result<TestDisplay> screen = StartTestDisplay(xvfb, "window-e2e-");
  ASSERT_TRUE(screen.ok()) << screen.error().text();
  const std::string dir = screen->dir;
  bool sandbox = SandboxCanStart();

  platform::Result<std::unique_ptr<AppWorld>> world = AppWorld::Open(dir);
  ASSERT_TRUE(world.ok()) << world.error().text();
  llm::FakeGateway& gateway = (*world)->gateway();
  gateway.SetHandler(WorkerModelOnly);
  const std::string chat = "/chat/completions";
  // The first turn: a shell command, then a reply in pieces.
  gateway.Enqueue(llm::FakeReply::Events({llm::ToolCallDelta(0, "call-1", "bash",
                                                             R"({"command":"touch made-by-bash"})"),
                                          llm::FinishDelta("tool_calls"), llm::UsagePayload(5, 5)}),
                  chat);
  llm::FakeReply made_file = llm::FakeReply::Events(
      {llm::ContentDelta("Made"), llm::ContentDelta(" the file"), llm::ContentDelta(" for you."),
       llm::FinishDelta("stop"), llm::UsagePayload(5, 5)});
  // The rest of the reply waits until the page has drawn its first piece.
  made_file.pieces[1].wait_for_release = true;
  gateway.Enqueue(std::move(made_file), chat);
  // The steered turn: a plan that goes on only once the direction has
  // reached the server, then the answer to the direction.
  llm::FakeReply plan = llm::FakeReply::Events(
      {llm::ContentDelta("Planning"), llm::ContentDelta(" the"), llm::ContentDelta(" work"),
       llm::ContentDelta("."), llm::FinishDelta("stop"), llm::UsagePayload(5, 5)});
  plan.pieces[1].wait_for_release = true;
  gateway.Enqueue(std::move(plan), chat);
  gateway.Enqueue(llm::FakeReply::Events({llm::ContentDelta("Tests first, then."),
                                          llm::FinishDelta("stop"), llm::UsagePayload(5, 5)}),
                  chat);
  // The interrupted turn: it never ends by itself.
  llm::FakeReply working = llm::FakeReply::Events({llm::ContentDelta("Working")}, {}, false);
  working.hold_open = true;
  gateway.Enqueue(std::move(working), chat);

  const std::string& workspace = (*world)->workspace();
  // The program's set-up routes, as a program with an API key answers
  // them; the folder dialog answers the test's folder.
  const platform::HttpHandler app = (*world)->handler();
  platform::HttpHandler handler = [app, &gateway](platform::ResponseWriter& w,
                                                  platform::ServerRequest& r) {
    if (r.method == "POST" && r.path == "/test/release") {
      gateway.Release();
      return AnswerJson(w, R"({"ok":true})");
    }
    app(w, r);
    // The direction is with the turn: the plan may go on.
    if (r.method == "POST" && r.path.ends_with("/steer")) gateway.Release();
  };

  GtkShell shell;
  WindowDriver driver(shell);
  std::string result_json;
  auto drive = [&] {
    auto deadline = platform::Clock::now() + seconds(300);
    platform::Status began =
        StartPageScript(shell, WithWorkspace(PageScript(kSessionScript), workspace), deadline);
    if (!began.ok()) return driver.Fail(began.error().text());
    for (;;) {
      platform::Result<std::string> r = shell.EvaluateScript("window.__e2e", seconds(30));
      if (!r.ok()) return driver.Fail(r.error().text());
      if (*r != "null") {
        result_json = *r;
        break;
      }
      if (platform::Clock::now() > deadline) return driver.Fail("the page's script did not finish");
      std::this_thread::sleep_for(milliseconds(100));
    }
    const char* out_dir = std::getenv("VARNOC_TEST_BINARY_DIR");
    (void)shell.SaveSnapshot(
        platform::JoinPath(out_dir != nullptr ? out_dir : dir, "window_e2e.png"), seconds(30));
    shell.Close();
  };
  platform::Status ran = driver.Run(AppWindowOptions(dir, sandbox), handler, drive);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  ASSERT_EQ(driver.error(), "");

  platform::Result<platform::Json> parsed = platform::ParseJson(result_json);
  ASSERT_TRUE(parsed.ok()) << result_json;
  const platform::Json& out = *parsed;
  ASSERT_FALSE(out.contains("error")) << result_json;
  EXPECT_EQ(out["steps"].size(), 6u) << result_json;
  EXPECT_EQ(out["approvalTool"], "bash");
  // The reply was seen growing, not only whole.
  ASSERT_TRUE(out["grown"].is_array());
  EXPECT_GE(out["grown"].size(), 2u) << result_json;
  EXPECT_EQ(out["grown"].back(), "Made the file for you.");
  EXPECT_TRUE(platform::FileExists(platform::JoinPath(workspace, "made-by-bash")));
  // Every turn has its review, the same reopened as live.
  EXPECT_EQ(out["live"].size(), 4u) << result_json;
  EXPECT_EQ(out["live"],
            platform::Json::parse(R"(["completed","redirected","completed","stopped"])"))
      << result_json;
  EXPECT_EQ(out["reopened"], platform::Json::parse(R"(["completed","completed","interrupted"])"))
      << result_json;
  EXPECT_EQ(out["users"].size(), 4u) << result_json;
  EXPECT_EQ(out["branchEntries"], 3);
  (void)platform::RemoveAll(dir);
}

}  // namespace
}  // namespace shell
