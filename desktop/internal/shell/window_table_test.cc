// A long table drawn in parts, in the real window (WebKitGTK under a private
// Xvfb): while it streams in and once it is drawn whole, every part's
// columns start and end where the first part's do. The first part is the
// table that was laid out by its content while it was short; WebKit kept
// that table's width when it became a part of given column widths, and
// spread the difference over its columns.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "desktop/internal/shell/gtk_shell.h"
#include "desktop/internal/shell/shell_testing.h"
#include "desktop/internal/shell/window_driver_testing.h"
#include "desktop/internal/shell/window_world_testing.h"
#include "platform/files.h"
#include "platform/json.h"

namespace shell {
namespace {

using std::chrono::seconds;

// The page's script (PageScript's body): opens the folder, then grows a table of 130 rows (wide
// East Asian letters, long notes that wrap, inline code) in a prose element
// of the transcript as a stream draws it, a row a frame, and measures the
// columns' edges of every part's first row at a few points and once the
// table is drawn whole. window.__table = {cuts: {ROWS: distinct edge lists,
// ...}, parts, whole, done} or {error, done}.
constexpr char kTableScript[] = R"JS(
  window.__table = {};
  const out = window.__table;
  const edges = (prose) => new Set(Array.from(prose.querySelectorAll('table')).map((t) =>
      Array.from(t.rows[0].cells).map((c) => {
        const box = c.getBoundingClientRect();
        return Math.round(box.left) + '-' + Math.round(box.right);
      }).join(' '))).size;
  (async () => {
    try {
      await openFolder();
      const prose = document.createElement('div');
      prose.className = 'prose';
      $('#transcript').append(prose);
      let text = 'Here is the table:\n\n| # | name | value | note |\n|---|---|---|---|\n';
      out.cuts = {};
      for (let i = 1; i <= 130; i++) {
        const note = (i % 10 === 0 ? '設定項目の値 ' : '') + (i % 7 === 0
          ? 'a longer note about row ' + i + ', which says what it holds, where it comes from, ' +
            'when it changed and why, so that it wraps'
          : 'a note about `row ' + i + '`');
        text += '| ' + i + ' | item-' + i + ' | ' + i * 7 + ' | ' + note + ' |\n';
        window.Transcript.drawGrowingProse(prose, text);
        // Laid out at every row, as while a reply streams.
        await new Promise((r) => requestAnimationFrame(r));
        if ([51, 57, 100, 101, 130].includes(i)) out.cuts[i] = edges(prose);
      }
      out.parts = prose.querySelectorAll('table').length;
      prose.innerHTML = window.markdown(text);
      out.whole = edges(prose);
      prose.remove();
    } catch (err) {
      out.error = String(err);
    }
    out.done = true;
  })();
  return true;
)JS";

TEST(WindowTable, ALongTablesPartsLineUpWhileItStreamsAndDrawnWhole) {
  std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed: the window cannot be tested here";
  platform::Result<TestDisplay> screen = StartTestDisplay(xvfb, "window-table-");
  ASSERT_TRUE(screen.ok()) << screen.error().text();
  const std::string dir = screen->dir;
  bool sandbox = SandboxCanStart();
  platform::Result<std::unique_ptr<AppWorld>> world = AppWorld::Open(dir);
  ASSERT_TRUE(world.ok()) << world.error().text();
  (*world)->gateway().SetHandler(WorkerModelOnly);
  const std::string& workspace = (*world)->workspace();

  GtkShell shell;
  WindowDriver driver(shell);
  std::string result_json;
  auto drive = [&] {
    auto deadline = platform::Clock::now() + seconds(300);
    platform::Status began =
        StartPageScript(shell, WithWorkspace(PageScript(kTableScript), workspace), deadline);
    if (!began.ok()) return driver.Fail(began.error().text());
    platform::Result<std::string> record = WaitForPageRecord(shell, "window.__table", deadline);
    if (!record.ok()) return driver.Fail(record.error().text());
    result_json = *record;
    shell.Close();
  };
  platform::Status ran = driver.Run(AppWindowOptions(dir, sandbox), (*world)->handler(), drive);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  ASSERT_EQ(driver.error(), "");

  platform::Result<platform::Json> parsed = platform::ParseJson(result_json);
  ASSERT_TRUE(parsed.ok()) << result_json;
  const platform::Json& out = *parsed;
  ASSERT_FALSE(out.contains("error")) << result_json;
  EXPECT_EQ(out["parts"], 3) << result_json;
  // One set of column edges for all the parts, at every point.
  for (const char* rows : {"51", "57", "100", "101", "130"}) {
    EXPECT_EQ(out["cuts"][rows], 1) << "after row " << rows << ": " << result_json;
  }
  EXPECT_EQ(out["whole"], 1) << result_json;
  (void)platform::RemoveAll(dir);
}

}  // namespace
}  // namespace shell
