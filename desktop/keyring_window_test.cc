// The window when the keyring stays shut: a real gnome-keyring whose login
// keyring is locked and holds the API key (the second session of
// libsecret_locked_integration.sh; the first stored the key), the program's
// own start-up (RunDesktop) with the real Secret Service client and the real
// window on the script's Xvfb, where the keyring's unlock prompt
// (gcr-prompter) comes up too. The person cancels the prompt with Escape, or
// nobody answers it within a shortened wait; either way the window must say
// that the saved API key could not be read (the notice, the footer, the
// account menu), and the sign-in dialog must leave out where a session would
// be stored and say instead that a sign-in cannot be kept. With the key in
// the environment and a saved sign-in in the keyring, the waiting notice
// names the sign-in, and a cancel is told as the saved sign-in not read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/internal/auth/session_file.h"
#include "desktop/internal/auth/tokens.h"
#include "desktop/internal/shell/gtk_shell.h"
#include "desktop/internal/shell/shell_testing.h"
#include "desktop/internal/shell/window_driver_testing.h"
#include "desktop/internal/shell/x_input_testing.h"
#include "desktop/secret_store.h"
#include "desktop/startup.h"
#include "internal/llm/fake_gateway.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/time.h"

namespace desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kPrompter[] = "gcr-prompter";

// What the page shows, read in the window once boot has finished: the
// notice, the footer, the account menu and the sign-in dialog, each opened
// with a click as the person opens it.
constexpr char kReadScript[] = R"JS(
  (() => {
    const $ = (css) => document.querySelector(css);
    const text = (css) => ($(css) ? $(css).textContent : null);
    const shown = (css) => !!$(css) && !$(css).hidden && $(css).getClientRects().length > 0;
    const out = {notice: text('#notice-text'), noticeAction: shown('#notice-action') ? text('#notice-action') : '',
                 accountName: text('#account-name'), accountPlan: text('#account-plan'),
                 welcome: shown('#welcome-continue'),
                 seen: window.__seenNotices || []};
    $('#account-button').click();
    out.menuProblem = shown('#menu-sign-in-problem') ? text('#menu-sign-in-problem') : '';
    return out;
  })()
)JS";

// Closes the account menu as a click beside it does.
constexpr char kCloseMenuScript[] = "document.body.click(); true";

// The top bar's "Sign in", as the person clicks it.
constexpr char kOpenDialogScript[] = R"JS(
  (() => {
    const $ = (css) => document.querySelector(css);
    const shown = (css) => !!$(css) && !$(css).hidden && $(css).getClientRects().length > 0;
    $('#connection-button').click();
    return {open: shown('#signin-dialog'),
            storageShown: shown('#signin-storage'), storage: $('#signin-storage').textContent,
            problemShown: shown('#signin-problem'), problem: $('#signin-problem').textContent,
            dialog: $('#signin-dialog').textContent};
  })()
)JS";

// Every text the notice showed, from the page's first moments.
constexpr char kWatchScript[] = R"JS(
  (() => {
    window.__seenNotices = [];
    const note = () => {
      const t = document.getElementById('notice-text').textContent;
      const seen = window.__seenNotices;
      if (t && seen[seen.length - 1] !== t) seen.push(t);
    };
    note();
    new MutationObserver(note).observe(document.getElementById('notice'),
                                       {subtree: true, childList: true, characterData: true,
                                        attributes: true});
    return true;
  })()
)JS";

// The real window, driven by the test: it watches the notice, answers the
// keyring's prompt as the case says, reads what the page shows after boot,
// saves screenshots and closes.
class KeyringWindow : public shell::GtkShell {
 public:
  KeyringWindow(std::string display, bool cancel, std::string shots)
      : display_(std::move(display)), cancel_(cancel), shots_(std::move(shots)) {}

  platform::Status Run(const shell::WindowOptions& options, platform::HttpHandler handler,
                       shell::StartedFunc started) override {
    shell::WindowOptions o = options;
    o.sandbox = shell::SandboxCanStart();
    std::thread driver([this] { Drive(); });
    platform::Status ran = shell::GtkShell::Run(o, std::move(handler), std::move(started));
    driver.join();
    return ran;
  }

  std::string error;         // why the drive stopped, or ""
  std::string waiting_text;  // the waiting notice while the prompt was up
  bool prompt_seen = false;  // gcr-prompter's window was on the display
  int escapes = 0;           // how often Escape was pressed at it
  platform::Json shown;      // kReadScript's answer
  platform::Json dialog;     // kOpenDialogScript's answer

 private:
  platform::Result<platform::Json> Eval(const std::string& script) {
    platform::Result<std::string> r = EvaluateScript(script, seconds(30));
    if (!r.ok()) return r.error();
    return platform::ParseJson(*r);
  }

  std::string NoticeText() {
    platform::Result<platform::Json> r = Eval("document.getElementById('notice-text').textContent");
    return r.ok() && r->is_string() ? r->get<std::string>() : "";
  }

  bool Booted() {
    platform::Result<platform::Json> r = Eval("document.documentElement.dataset.booted === 'true'");
    return r.ok() && *r == true;
  }

  void Shot(const std::string& name) {
    if (!shots_.empty()) (void)SaveSnapshot(platform::JoinPath(shots_, name), seconds(30));
  }

  void Drive() {
    auto fail = [this](std::string why) {
      error = std::move(why);
      Close();
    };
    auto deadline = platform::Clock::now() + seconds(240);
    if (!shell::WaitForFirstLoad(*this, deadline)) return fail("the page did not load");
    if (platform::Result<platform::Json> w = Eval(kWatchScript); !w.ok()) {
      return fail("watching the notice: " + w.error().text());
    }
    if (cancel_) {
      // The person waits for the keyring's window, reads the page's notice,
      // and presses Escape in the keyring's window.
      while (platform::Clock::now() < deadline &&
             !(prompt_seen = shell::HasWindowOfClass(display_, kPrompter))) {
        std::this_thread::sleep_for(milliseconds(100));
      }
      if (!prompt_seen) return fail("the keyring's unlock prompt never came up");
      while (platform::Clock::now() < deadline &&
             NoticeText().rfind("Waiting for the keyring", 0) != 0) {
        std::this_thread::sleep_for(milliseconds(100));
      }
      waiting_text = NoticeText();
      Shot("keyring_window_waiting.png");
      // A loaded machine may show the prompt before it takes keys: the
      // person presses again while it stays.
      while (platform::Clock::now() < deadline && shell::HasWindowOfClass(display_, kPrompter) &&
             !Booted()) {
        if (shell::PressKeyInWindowOfClass(display_, kPrompter, "Escape")) ++escapes;
        for (int i = 0; i < 30 && shell::HasWindowOfClass(display_, kPrompter); i++) {
          std::this_thread::sleep_for(milliseconds(100));
        }
      }
    }
    while (platform::Clock::now() < deadline && !Booted()) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    if (!Booted()) return fail("the page did not finish its start");
    // The notice's text is set as boot ends; one moment for the paint.
    std::this_thread::sleep_for(milliseconds(300));
    Shot("keyring_window_main.png");
    platform::Result<platform::Json> read = Eval(kReadScript);
    if (!read.ok()) return fail("reading the page: " + read.error().text());
    shown = *read;
    std::this_thread::sleep_for(milliseconds(300));
    Shot("keyring_window_menu.png");
    if (platform::Result<platform::Json> closed = Eval(kCloseMenuScript); !closed.ok()) {
      return fail("closing the account menu: " + closed.error().text());
    }
    platform::Result<platform::Json> opened = Eval(kOpenDialogScript);
    if (!opened.ok()) return fail("opening the sign-in dialog: " + opened.error().text());
    dialog = *opened;
    std::this_thread::sleep_for(milliseconds(300));
    Shot("keyring_window_dialog.png");
    Close();
  }

  const std::string display_;
  const bool cancel_;
  const std::string shots_;
};

TEST(KeyringWindowTest, AnUnlockCancelledOrNotAnsweredIsToldInTheWindow) {
  const char* phase = ::getenv("VARNOC_LOCKED_KEYRING");
  if (phase == nullptr) GTEST_SKIP() << "needs a locked keyring (libsecret_locked_integration.sh)";
  if (std::string(phase) == "store") {
    auto [ctx, cancel] =
        platform::Context::WithTimeout(platform::Context::Background(), seconds(30));
    std::shared_ptr<SecretStore> secrets = NewLibsecretStore();
    for (const auto& [entry, secret] :
         std::map<std::string, std::string>{{kApiKeyEntry, "sk-in-the-keyring"},
                                            {"sign-in/a/access_token", "AT-in-the-keyring"},
                                            {"sign-in/a/refresh_token", "RT-in-the-keyring"}}) {
      platform::Status stored = secrets->Store(ctx, entry, secret);
      ASSERT_TRUE(stored.ok()) << entry << ": " << stored.error().text();
    }
    cancel();
    return;
  }
  const char* display = ::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs the script's Xvfb display";
  if (!shell::CanSendXInput()) GTEST_SKIP() << "built without XTest: Escape cannot be pressed";

  const std::string later = " (until then, a new sign-in lasts only while the program runs).";
  const std::string refused =
      "unlocking the keyring was refused. Restart the program and unlock the keyring when it "
      "asks, or sign in";
  struct Case {
    std::string name;
    bool cancel;               // Escape at the prompt; else nobody answers
    milliseconds unlock_wait;  // how long the prompt waits
    bool key_in_environment;   // GORVANE_API_KEY given, the keyring's key not asked
    bool saved_sign_in;        // session.json names an account whose tokens are in the keyring
    std::string waiting;       // the notice while the prompt is up (checked when cancelled)
    std::string notice;        // the notice, and the menu's line, after boot
    std::string footer;
    std::string in_dialog;  // the sign-in dialog's line
    bool welcome;           // the sign-in welcome is the screen
  } cases[] = {
      {"cancelled", true, kSecretUnlockWait, false, false,
       "Waiting for the keyring to be unlocked… Unlock it in the keyring’s window to use your "
       "saved API key.",
       "Your saved API key could not be read: " + refused + later,
       "Keyring refused: API key not read", "Your sign-in could not be kept: " + refused + later,
       true},
      {"not answered", false, seconds(15), false, false, "",
       "Your saved API key could not be read: the keyring stayed locked. Unlock your keyring and "
       "restart the program to use your saved API key, or sign in" +
           later,
       "Keyring locked: API key not read",
       "Your sign-in could not be kept: the keyring stayed locked. Unlock your keyring and "
       "restart the program to use your saved API key, or sign in" +
           later,
       true},
      {"saved sign-in, cancelled", true, kSecretUnlockWait, true, true,
       "Waiting for the keyring to be unlocked… Unlock it in the keyring’s window to use your "
       "saved sign-in.",
       "Your saved sign-in could not be read: " + refused + " again" + later,
       "Keyring refused: sign-in not read",
       "Your saved sign-in could not be read: " + refused + " again" + later, false},
  };
  llm::FakeGateway gateway;
  gateway.SetHandler([](const llm::RecordedRequest& r) {
    if (r.path == "/models") return llm::FakeReply::Json(R"({"data":[{"id":"m1"}]})");
    return llm::FakeReply::Events(
        {llm::ContentDelta("Noted."), llm::FinishDelta("stop"), llm::UsagePayload(5, 5)});
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Result<std::string> made = platform::MakeTempDir("varnoc-keyring-window-");
    ASSERT_TRUE(made.ok());
    const std::string dir = *made;
    const std::string home = platform::JoinPath(dir, "home");
    const std::string store_root = platform::JoinPath(home, ".ulmor");
    ASSERT_TRUE(platform::MakeDirs(store_root, 0700).ok());
    if (c.saved_sign_in) {
      // The account's identity in the file, its tokens in the keyring.
      auth::Vault vault;
      vault.active_id = "a";
      auth::Tokens& a = vault.accounts["a"];
      a.account_id = "a";
      a.subject = "42";
      a.name = "Ada";
      a.account_type = "personal";
      a.expires_at = platform::Now() + std::chrono::hours(1);
      ASSERT_TRUE(platform::WriteFile(platform::JoinPath(store_root, "session.json"),
                                      auth::EncodeVault(vault), 0600)
                      .ok());
    }
    shell::UseTestDisplay(display, dir);
    std::map<std::string, std::string> env = {
        {"HOME", home},
        {"GORVANE_STORE", store_root},
        {"GORVANE_BASE_URL", gateway.url()},
        {"GORVANE_AUTH_URL", "http://127.0.0.1:9"},
        {"GORVANE_MODEL", "m1"},
    };
    if (c.key_in_environment) env["GORVANE_API_KEY"] = "key-of-the-environment";
    std::vector<std::string> log;
    std::mutex log_mu;
    // Screenshots go to the test's build folder, one folder per case.
    std::string shots;
    if (const char* out = ::getenv("VARNOC_TEST_BINARY_DIR")) {
      std::string name = c.name;
      std::replace_if(
          name.begin(), name.end(), [](char ch) { return ch == ' ' || ch == ','; }, '_');
      shots = platform::JoinPath(platform::JoinPath(out, "keyring_window"), name);
      ASSERT_TRUE(platform::MakeDirs(shots, 0755).ok());
    }
    KeyringWindow window(display, c.cancel, shots);
    Startup startup;
    startup.env = [&env](std::string_view name) {
      auto it = env.find(std::string(name));
      return it != env.end() ? it->second : std::string();
    };
    startup.log = [&](std::string_view line) {
      std::lock_guard<std::mutex> hold(log_mu);
      log.emplace_back(line);
    };
    startup.secrets = NewLibsecretStore(c.unlock_wait);
    startup.shell = &window;
    std::shared_ptr<void> kept;
    startup.keep = &kept;
    EXPECT_EQ(RunDesktop(startup), 0);
    std::string all_log;
    for (const std::string& l : log) all_log += l + "\n";
    ASSERT_EQ(window.error, "") << all_log;
    if (c.cancel) {
      EXPECT_TRUE(window.prompt_seen);
      EXPECT_GE(window.escapes, 1);
      // While the prompt was up the page named what waits.
      EXPECT_EQ(window.waiting_text, c.waiting);
    }
    const platform::Json& s = window.shown;
    EXPECT_EQ(s["notice"], c.notice) << s.dump();
    EXPECT_EQ(s["noticeAction"], "Sign in") << s.dump();
    EXPECT_EQ(s["accountName"], "Not signed in") << s.dump();
    EXPECT_EQ(s["accountPlan"], c.footer) << s.dump();
    EXPECT_EQ(s["welcome"], c.welcome) << s.dump();
    EXPECT_EQ(s["menuProblem"], c.notice) << s.dump();
    const platform::Json& d = window.dialog;
    EXPECT_EQ(d["open"], true) << d.dump();
    EXPECT_EQ(d["storageShown"], false) << d.dump();
    EXPECT_EQ(d["problemShown"], true) << d.dump();
    EXPECT_EQ(d["problem"], c.in_dialog) << d.dump();
    EXPECT_EQ(d["dialog"].get<std::string>().find("Your session will be"), std::string::npos)
        << d.dump();
    (void)platform::RemoveAll(dir);
  }
}

}  // namespace
}  // namespace desktop
