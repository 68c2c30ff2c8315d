/*
 * Drives RunDesktop from start-up to shutdown without a real window or keyring, and runs the built
 * program in cases that end before a window opens. Base joins a test home, a captured log, an
 * in-memory secret store and a FakeShell, whose function plays the page while the "window" is
 * open. That function sends requests straight to the page handler, so the order of its steps
 * decides which state of start-up it sees: before or after started(), before or after a held
 * keyring lookup is let go. What must hold once the run is over (exit status, log lines, the freed
 * lock) is checked after RunDesktop returns.
 */
#include "desktop/startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_testing.h"
#include "devuvovidu/pack.h"
#include "platform/embedded.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/http_testing.h"
#include "platform/process.h"

namespace desktop {
namespace {

// Log lines of one run, from any task.
class Lines {
 public:
  // The returned function holds a pointer to this object, so a Lines must outlive the run that
  // logs to it. The lock is needed because start-up logs both from the thread that called
  // RunDesktop and from the thread it runs beside the window.
  LogFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> hold(mu_);
      // What confines commands is logged at every start; kept apart.
      const bool boundary = line.rfind("commands run unasked are confined: ", 0) == 0 ||
                            line.rfind("commands cannot be confined, each one is asked: ", 0) == 0;
      (boundary ? boundary_ : lines_).emplace_back(line);
    };
  }
  std::vector<std::string> boundary() const {
    std::lock_guard<std::mutex> hold(mu_);
    return boundary_;
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> hold(mu_);
    return lines_;
  }
  // Searches the copy that all() returns, so the lock is not held during the search. The
  // confinement line is not found here, since it goes to boundary_.
  bool Has(std::string_view text) const {
    for (const std::string& l : all()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> boundary_;
};

// Stands for the shell's folder dialog: it answers a fixed path at once and records the titles, so
// a test can check what the user would have been asked.
class FakeContext : public shell::ShellContext {
 public:
  platform::Result<std::string> ChooseFolder(const std::string& title) override {
    std::lock_guard<std::mutex> hold(mu);
    titles.push_back(title);
    return std::string("/home/user/project");
  }
  std::mutex mu;
  std::vector<std::string> titles;
};

// A window that is no window: the test's function plays the page.
class FakeShell : public shell::Shell {
 public:
  using Body = std::function<platform::Status(
      const shell::WindowOptions&, const platform::HttpHandler&, const shell::StartedFunc&)>;
  // Without a body, Run returns success at once and does not call started. That suits tests which
  // expect the run to end before the window and only check that runs is still 0.
  explicit FakeShell(Body body = nullptr) : body_(std::move(body)) {}

  platform::Status Run(const shell::WindowOptions& options, platform::HttpHandler handler,
                       shell::StartedFunc started) override {
    ++runs;
    // The parameter hides the member of the same name, hence this->. The copy lets a test check
    // the options after RunDesktop has returned.
    this->options = options;
    if (!body_) return platform::OkStatus();
    return body_(options, handler, started);
  }

  int runs = 0;
  shell::WindowOptions options;

 private:
  Body body_;
};

std::string StoreRoot(const TestHome& home) { return platform::JoinPath(home.home(), ".ulmor"); }

// Must name the very file that start-up locks under the store root. The lock-holding tests take it
// themselves, and with another path the start they expect to fail would go on to the window.
std::string LockPath(const std::string& store_root) {
  return platform::JoinPath(platform::JoinPath(store_root, "schedules"), "schedules.lock");
}

// Probes by taking the lock. The result is a temporary that is gone at the end of the statement,
// so a successful probe does not itself keep the lock.
bool LockIsFree(const std::string& path) { return platform::TryLockFile(path).ok(); }

// The Startup refers to lines and shell without owning them, so both must outlive the run. A test
// passes its own secrets when it wants to inspect or hold them; otherwise each call gets a fresh,
// empty store. The team pack loader stays unset, which makes RunDesktop use devuvovidu::Init.
Startup Base(TestHome& home, Lines& lines, FakeShell& shell,
             std::shared_ptr<MemorySecretStore> secrets = nullptr) {
  Startup s;
  s.env = home.Lookup();
  s.log = lines.Func();
  s.secrets = secrets ? secrets : std::make_shared<MemorySecretStore>();
  s.shell = &shell;
  return s;
}

TEST(StartupTest, StartsServesThePageAndStopsWhenTheWindowCloses) {
  TestHome home;
  home.WriteConfig(R"({"model":"m1","apiKey":"legacy-key"})");
  auto secrets = std::make_shared<MemorySecretStore>();
  auto context = std::make_shared<FakeContext>();
  std::string root = StoreRoot(home);
  std::vector<std::string> seen;

  FakeShell shell([&](const shell::WindowOptions& o, const platform::HttpHandler& page,
                      const shell::StartedFunc& started) {
    // Before the window runs: the store is open and the lock is held.
    EXPECT_TRUE(platform::IsDirectory(platform::JoinPath(root, "projects")));
    // The probe runs in the same process as the holder, so this relies on the lock refusing a
    // second taker even there.
    EXPECT_FALSE(LockIsFree(LockPath(root)));

    struct Case {
      std::string method, path;
      int status;
      std::string body;
    } before[] = {
        {"GET", "/api/health", 200, "{\"ok\":true}\n"},
        {"GET", "/api/config", 200, "{\"panelUrl\":\"https://account.varnoc.ai\"}\n"},
        {"POST", "/api/folder", 500, "{\"error\":\"native folder picker is not ready\"}\n"},
    };
    // These requests come before started(), so the folder picker has no dialog yet and answers
    // 500. As /api/ paths they also wait in Ready::Wait until the thread beside the window has
    // finished, which the checks on the moved key below depend on.
    for (const Case& c : before) {
      platform::TestHttpResult r = platform::DoHttp(page, c.method, c.path);
      EXPECT_EQ(r.status, c.status) << c.path;
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    // An answered API request comes after the rest of start-up: the old
    // file's key has moved into the protected storage.
    EXPECT_EQ(home.ReadConfig().find("legacy-key"), std::string::npos);
    // The lookup has two layers: ok() says the storage answered, and the optional says whether it
    // holds the entry. The && keeps a failed result from being dereferenced.
    auto stored = secrets->Lookup(platform::Context(), kApiKeyEntry);
    EXPECT_TRUE(stored.ok() && *stored == std::optional<std::string>("legacy-key"));
    // The sign-in session is the server's account.
    EXPECT_EQ(platform::DoHttp(page, "GET", "/api/auth/status").status, 200);
    // The local schedules are open.
    EXPECT_EQ(platform::DoHttp(page, "GET", "/api/local-tasks").body,
              "{\"data\":[],\"runs\":[]}\n");
    // The configuration of this start: the key came from the old file.
    platform::TestHttpResult setup = platform::DoHttp(page, "GET", "/api/setup");
    // The storage was still empty when start-up looked for a key, so the run kept the one loaded
    // from config.json, even though the file has since been rewritten without it.
    EXPECT_NE(setup.body.find("\"apiKeyFallback\":true"), std::string::npos) << setup.body;
    EXPECT_NE(setup.body.find("\"defaultModel\":\"m1\""), std::string::npos) << setup.body;

    // Hands the folder dialog to the picker. The answered API requests show that Finish() has
    // already happened, so Started() returns true and the schedules start from within this call.
    started(context);
    platform::TestHttpResult folder = platform::DoHttp(page, "POST", "/api/folder");
    EXPECT_EQ(folder.status, 200);
    EXPECT_EQ(folder.body, "{\"path\":\"/home/user/project\"}\n");
    seen.push_back("ran");
    return platform::OkStatus();
  });
  Lines lines;
  std::shared_ptr<void> kept;
  Startup s = Base(home, lines, shell, secrets);
  // Keeps everything start-up built alive past RunDesktop. The lock check further down therefore
  // shows that shutdown itself released the lock, not the destruction of the server.
  s.keep = &kept;
  EXPECT_EQ(RunDesktop(s), 0);
  EXPECT_EQ(seen, std::vector<std::string>{"ran"});
  EXPECT_NE(kept, nullptr);

  EXPECT_EQ(shell.runs, 1);
  EXPECT_EQ(shell.options.title, "Varnoc AI Desktop");
  EXPECT_EQ(shell.options.width, 1180);
  EXPECT_EQ(shell.options.height, 820);
  EXPECT_EQ(shell.options.min_width, 880);
  EXPECT_EQ(shell.options.min_height, 600);
  EXPECT_EQ(shell.options.scheme, "varnoc");
  EXPECT_EQ(shell.options.start_url, "varnoc://app/");
  EXPECT_EQ(shell.options.data_dir, platform::JoinPath(root, "webview"));
  EXPECT_TRUE(shell.options.sandbox);
  EXPECT_EQ(context->titles, std::vector<std::string>{"Choose project folder"});
  EXPECT_TRUE(LockIsFree(LockPath(root))) << "shutdown releases the single-instance lock";
  platform::Result<std::string> schedules = platform::ReadFile(
      platform::JoinPath(platform::JoinPath(root, "schedules"), "schedules.json"));
  EXPECT_TRUE(schedules.ok() && *schedules == "{\"tasks\":[],\"runs\":[]}");
  EXPECT_EQ(lines.boundary().size(), 1u) << "start-up logs what confines commands, once";
  for (const std::string& l : lines.all()) ADD_FAILURE() << "unexpected log line: " << l;
}

// A protected storage that answers a lookup only when the test lets it.
class HeldSecretStore : public MemorySecretStore {
 public:
  // The wait ends after 30 s even without Release(), so a broken test fails instead of hanging.
  // The inner scope drops mu_ before the real lookup. Once released, the store stays open and
  // later lookups pass straight through.
  platform::Result<std::optional<std::string>> Lookup(const platform::Context& ctx,
                                                      const std::string& entry) override {
    {
      std::unique_lock<std::mutex> hold(mu_);
      cv_.wait_for(hold, std::chrono::seconds(30), [this] { return released_; });
    }
    platform::Result<std::optional<std::string>> got = MemorySecretStore::Lookup(ctx, entry);
    answered = true;
    return got;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Held, it stands for a keyring whose unlock prompt is on screen.
  bool WaitingForUnlock() override {
    std::lock_guard<std::mutex> hold(mu_);
    return !released_;
  }
  std::atomic<bool> answered{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(StartupTest, TheWindowDoesNotWaitForTheProtectedStorage) {
  TestHome home;
  home.WriteConfig(R"({"model":"m1"})");
  auto secrets = std::make_shared<HeldSecretStore>();
  // Only Lookup is held back, so the key can be stored before the run without a Release().
  ASSERT_TRUE(secrets->Store(platform::Context(), kApiKeyEntry, "stored-key").ok());
  bool ran_before_the_answer = false;
  std::string setup_body;
  FakeShell shell([&](const shell::WindowOptions&, const platform::HttpHandler& page,
                      const shell::StartedFunc& started) {
    // Had RunDesktop waited for the storage before opening the window, the held lookup would have
    // run into its 30 s limit and set answered first, making this false.
    ran_before_the_answer = !secrets->answered;
    started(std::make_shared<FakeContext>());
    // The page's files come at once; its API waits for the stored key.
    EXPECT_EQ(platform::DoHttp(page, "GET", "/").status, 200);
    // Meanwhile the page can learn that the keyring waits for the user.
    platform::TestHttpResult waiting = platform::DoHttp(page, "GET", "/api/keyring");
    EXPECT_EQ(waiting.status, 200);
    // There is no "waitingFor" here: the store reports that it waits but does not override
    // EntriesWaitingForUnlock to name an entry.
    EXPECT_EQ(waiting.body, "{\"waitingForUnlock\":true}\n");
    secrets->Release();
    // This request blocks until the thread beside the window has read the key and called Finish(),
    // so it has to come after Release().
    setup_body = platform::DoHttp(page, "GET", "/api/setup").body;
    EXPECT_EQ(platform::DoHttp(page, "GET", "/api/keyring").body, "{\"waitingForUnlock\":false}\n");
    return platform::OkStatus();
  });
  Lines lines;
  Startup s = Base(home, lines, shell, secrets);
  EXPECT_EQ(RunDesktop(s), 0);
  EXPECT_TRUE(ran_before_the_answer);
  EXPECT_TRUE(secrets->answered);
  // The stored key is this run's key.
  EXPECT_NE(setup_body.find("\"apiKeyFallback\":true"), std::string::npos) << setup_body;
  for (const std::string& l : lines.all()) ADD_FAILURE() << "unexpected log line: " << l;
}

// A keyring whose unlock prompt comes up for the API key's lookup and then
// ends as the test says (refused, not answered, ...); its other entries
// answer as the memory store does.
class ShutKeyring : public MemorySecretStore {
 public:
  explicit ShutKeyring(platform::Error answer) : answer_(std::move(answer)) {}
  platform::Result<std::optional<std::string>> Lookup(const platform::Context& ctx,
                                                      const std::string& entry) override {
    if (entry != kApiKeyEntry) {
      // Counts lookups of entries other than the API key, such as the sign-in's tokens. The test
      // expects 0, because after a refused or unanswered prompt the keyring must not be asked
      // again.
      ++other_lookups;
      return MemorySecretStore::Lookup(ctx, entry);
    }
    // wait_for gives up the mutex while it waits, so the page's thread can see prompted_ as true
    // and call Answer(). The flag is cleared under the same lock before the error is returned, so
    // no request served after the lookup still reports a prompt.
    std::unique_lock<std::mutex> hold(mu_);
    prompted_ = true;
    cv_.wait_for(hold, std::chrono::seconds(30), [this] { return answered_; });
    prompted_ = false;
    return answer_;
  }
  void Answer() {
    std::lock_guard<std::mutex> hold(mu_);
    answered_ = true;
    cv_.notify_all();
  }
  bool WaitingForUnlock() override {
    std::lock_guard<std::mutex> hold(mu_);
    return prompted_;
  }
  std::vector<std::string> EntriesWaitingForUnlock() override {
    std::lock_guard<std::mutex> hold(mu_);
    if (!prompted_) return {};
    return {kApiKeyEntry};
  }
  std::atomic<int> other_lookups{0};

 private:
  const platform::Error answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool prompted_ = false;
  bool answered_ = false;
};

// The API key waits in a keyring whose unlock is refused or not answered:
// meanwhile the page can name what waits; afterwards the setup status says
// the key could not be read (unless an old config.json gives one), the
// sign-in keeps its tokens in memory with that reason and names no storage,
// and nothing more is asked of the keyring. Another failure of the lookup
// leaves the sign-in's storage alone.
TEST(StartupTest, AKeyringThatStaysShutIsToldToThePage) {
  struct Case {
    std::string name;
    platform::Error answer;
    std::string config;
    // True only when the keyring stayed shut and the run has no key at all. In the third case the
    // old config's key is in use, so this is false although kind is "refused". In the last case
    // the error carries no StorageFault, so it does not count as a shut keyring.
    bool key_unread;
    std::string kind;  // "" when the sign-in's storage is left alone
  } cases[] = {
      {"refused",
       platform::Error::WithDetail("unlocking the keyring was refused",
                                   auth::StorageFault::kRefused),
       R"({"model":"m1"})", true, "refused"},
      {"not answered in time",
       platform::Error::WithDetail(
           "the keyring stayed locked (it was not unlocked within 2 minutes)",
           auth::StorageFault::kLocked),
       R"({"model":"m1"})", true, "locked"},
      {"refused, with an old config's key",
       platform::Error::WithDetail("unlocking the keyring was refused",
                                   auth::StorageFault::kRefused),
       R"({"model":"m1","apiKey":"legacy-key"})", false, "refused"},
      {"no answer from the service",
       platform::Error::New("the Secret Service did not answer within 5 s"), R"({"model":"m1"})",
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    home.WriteConfig(c.config);
    auto secrets = std::make_shared<ShutKeyring>(c.answer);
    std::string waiting, after, setup, status;
    int asked_after = -1;
    FakeShell shell([&](const shell::WindowOptions&, const platform::HttpHandler& page,
                        const shell::StartedFunc& started) {
      started(std::make_shared<FakeContext>());
      // The lookup starts on another thread, so the test polls until the prompt is up: 3000 rounds
      // of 10 ms, at most about 30 s. Asking /api/keyring earlier could answer that nothing waits.
      for (int i = 0; i < 3000 && !secrets->WaitingForUnlock(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      waiting = platform::DoHttp(page, "GET", "/api/keyring").body;
      secrets->Answer();
      // Answered only after start-up's work beside the window has finished, so the setup and
      // sign-in status read from here on already reflect the keyring's answer.
      setup = platform::DoHttp(page, "GET", "/api/setup").body;
      status = platform::DoHttp(page, "GET", "/api/auth/status").body;
      after = platform::DoHttp(page, "GET", "/api/keyring").body;
      asked_after = secrets->other_lookups.load();
      return platform::OkStatus();
    });
    Lines lines;
    Startup s = Base(home, lines, shell, secrets);
    EXPECT_EQ(RunDesktop(s), 0);
    // The JSON object writes its keys in sorted order, so "waitingFor" comes first although the
    // handler sets it second.
    EXPECT_EQ(waiting, "{\"waitingFor\":[\"apiKey\"],\"waitingForUnlock\":true}\n");
    EXPECT_EQ(after, "{\"waitingForUnlock\":false}\n");
    // Both halves of the next check matter: in the last case key_unread is false, yet its config
    // holds no "apiKey", so no fallback key is expected. Only the third case expects one.
    EXPECT_EQ(setup.find("\"apiKeyUnread\":true") != std::string::npos, c.key_unread) << setup;
    EXPECT_EQ(setup.find("\"apiKeyFallback\":true") != std::string::npos,
              !c.key_unread && c.config.find("apiKey") != std::string::npos)
        << setup;
    platform::Result<platform::Json> body = platform::ParseJson(status);
    ASSERT_TRUE(body.ok()) << status;
    const std::string file = platform::JoinPath(StoreRoot(home), "session.json");
    EXPECT_TRUE(lines.Has("secrets: protected storage is unavailable: " + c.answer.text()));
    if (c.kind.empty()) {
      EXPECT_FALSE(body->contains("storageProblem")) << status;
      EXPECT_EQ((*body)["storage"], "file at " + file) << status;
      continue;
    }
    EXPECT_EQ((*body)["storageProblem"], c.answer.text()) << status;
    EXPECT_EQ((*body)["storageProblemKind"], c.kind) << status;
    EXPECT_EQ((*body)["storage"], "") << status;
    // The user was asked once: the sign-in asks the keyring nothing.
    EXPECT_EQ(asked_after, 0);
    EXPECT_TRUE(lines.Has("sign-in: protected storage is unavailable (" + c.answer.text()));
  }
}

// Restores an environment variable of the process at the end of a scope.
class ScopedUnset {
 public:
  // The old value is copied before unsetenv, since the pointer from getenv may not stay valid
  // afterwards. The name is kept as a bare pointer and must outlive the object, as a string
  // literal does.
  explicit ScopedUnset(const char* name) : name_(name) {
    if (const char* v = ::getenv(name)) old_ = v;
    ::unsetenv(name);
  }
  ~ScopedUnset() {
    // A variable that was not set before stays unset; one that was set to an empty string is set
    // to empty again.
    if (old_) ::setenv(name_, old_->c_str(), 1);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StartupTest, FatalErrorsStopBeforeTheWindowWithStatusOne) {
  const platform::EmbeddedFile bad_pack[] = {{"pack.json", "{\"name\": 7"}};
  struct Case {
    std::string name;
    // The lock is passed in from the loop so that it outlives the setup call and is still held
    // while RunDesktop runs.
    std::function<void(TestHome&, Startup&, std::optional<platform::FileLock>&)> setup;
    std::string message;  // the start of the one log line
    bool store_opened;
  } cases[] = {
      {"malformed team pack",
       [&](TestHome& h, Startup& s, auto&) {
         h.WriteConfig("not json");  // would log "config: ignoring" if it were read
         s.load_team_pack = [&]() -> platform::Status {
           platform::Result<devuvovidu::Pack> pack = devuvovidu::LoadPack(bad_pack);
           if (!pack.ok()) return pack.error();
           return platform::OkStatus();
         };
       },
       "team pack: ", false},
      {"home folder not found",
       [](TestHome& h, Startup& s, auto&) {
         h.env.erase("HOME");
         s.env = h.Lookup();
       },
       "store: locating the home directory: ", false},
      {"store cannot be created",
       [](TestHome& h, Startup& s, auto&) {
         // A directory cannot be created below a regular file, whatever the user's permissions, so
         // opening the store fails on every machine.
         std::string file = platform::JoinPath(h.home(), "plain-file");
         ASSERT_TRUE(platform::WriteFile(file, "x", 0600).ok());
         h.env["GORVANE_STORE"] = platform::JoinPath(file, "store");
         s.env = h.Lookup();
       },
       "store: creating ", false},
      {"another instance holds the lock",
       [](TestHome& h, Startup& s, std::optional<platform::FileLock>& lock) {
         std::string path = LockPath(StoreRoot(h));
         // Start-up has not run yet, so the folder for the lock file must be made here first.
         ASSERT_TRUE(platform::MakeDirs(platform::DirName(path), 0700).ok());
         platform::Result<platform::FileLock> held = platform::TryLockFile(path);
         ASSERT_TRUE(held.ok());
         lock = std::move(*held);
         // An old key the run must leave in place: moving it into the storage happens only beside
         // the window, after the lock is taken, and this start does not get that far.
         h.WriteConfig(R"({"apiKey":"legacy-key"})");
       },
       "local schedules are already open in another Varnoc AI instance", true},
  };
  ScopedUnset no_home("HOME");  // the store's own lookup reads the process's
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    Lines lines;
    FakeShell shell;
    auto secrets = std::make_shared<MemorySecretStore>();
    Startup s = Base(home, lines, shell, secrets);
    std::optional<platform::FileLock> lock;
    std::string config_before;
    c.setup(home, s, lock);
    // Read after setup, which may itself write the file, so that only a change made by RunDesktop
    // shows up.
    config_before = home.ReadConfig();
    EXPECT_EQ(RunDesktop(s), 1);
    EXPECT_EQ(shell.runs, 0);
    std::vector<std::string> all = lines.all();
    // Exactly one line, and an assertion because all[0] is read next. The lock case gets far
    // enough to log the confinement line too, which Lines keeps apart.
    ASSERT_EQ(all.size(), 1u) << (all.empty() ? "" : all.back());
    // With position 0, rfind can match only at the start of the line, so this is a prefix test.
    EXPECT_EQ(all[0].rfind(c.message, 0), 0u) << all[0];
    EXPECT_EQ(platform::IsDirectory(platform::JoinPath(StoreRoot(home), "projects")),
              c.store_opened);
    EXPECT_EQ(home.ReadConfig(), config_before) << "nothing rewrote config.json";
    auto stored = secrets->Lookup(platform::Context(), kApiKeyEntry);
    EXPECT_TRUE(stored.ok() && !stored->has_value());
  }
}

TEST(StartupTest, AWindowThatCannotOpenEndsWithItsError) {
  TestHome home;
  Lines lines;
  // Fails without calling started, so the schedules do not start. RunDesktop still joins its side
  // thread, then logs the window's error and answers 1.
  FakeShell shell(
      [](const shell::WindowOptions&, const platform::HttpHandler&, const shell::StartedFunc&) {
        return platform::Status(platform::Error::New("window: the display cannot be opened"));
      });
  EXPECT_EQ(RunDesktop(Base(home, lines, shell)), 1);
  EXPECT_EQ(lines.all(), std::vector<std::string>{"window: the display cannot be opened"});
}

TEST(StartupTest, ASecondInstanceEndsWhileTheFirstKeepsRunning) {
  TestHome home;
  std::mutex mu;
  std::condition_variable cv;
  bool first_running = false, may_close = false;
  platform::HttpHandler first_page;
  FakeShell first_shell([&](const shell::WindowOptions&, const platform::HttpHandler& page,
                            const shell::StartedFunc& started) {
    started(std::make_shared<FakeContext>());
    std::unique_lock<std::mutex> hold(mu);
    // The copied handler shares ownership of the first run's program, so the main thread can send
    // requests to it while the first window is open.
    first_page = page;
    first_running = true;
    cv.notify_all();
    // Waiting gives up mu, which lets the main thread go on. This "window" stays open until
    // may_close is set below.
    cv.wait(hold, [&] { return may_close; });
    return platform::OkStatus();
  });
  Lines first_lines;
  int first_status = -1;
  // first_status is written on this thread and read only after join().
  std::thread first([&] { first_status = RunDesktop(Base(home, first_lines, first_shell)); });
  {
    std::unique_lock<std::mutex> hold(mu);
    ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(30), [&] { return first_running; }));
  }

  Lines second_lines;
  FakeShell second_shell;
  // The same home gives the same store root, and so the same lock file as the first run.
  Startup second = Base(home, second_lines, second_shell);
  std::vector<std::string> shown;
  second.show_error = [&shown](const std::string& text) { shown.push_back(text); };
  EXPECT_EQ(RunDesktop(second), 1);
  EXPECT_EQ(
      second_lines.all(),
      std::vector<std::string>{"local schedules are already open in another Varnoc AI instance"});
  // A user who started it from a menu is told that the program runs.
  EXPECT_EQ(shown, std::vector<std::string>{kAlreadyRunningText});
  EXPECT_EQ(std::string(kAlreadyRunningText),
            "Varnoc AI Desktop is already running. Switch to its window, or close it before "
            "starting the program again.");
  EXPECT_EQ(second_shell.runs, 0);

  // The first one still serves its page, and ends normally.
  platform::TestHttpResult r = platform::DoHttp(first_page, "GET", "/api/health");
  EXPECT_EQ(r.status, 200);
  {
    std::lock_guard<std::mutex> hold(mu);
    may_close = true;
    cv.notify_all();
  }
  first.join();
  EXPECT_EQ(first_status, 0);
  EXPECT_TRUE(first_lines.all().empty());
  // first_page still holds the first run's program here, so the lock is free because shutdown
  // released it.
  EXPECT_TRUE(LockIsFree(LockPath(StoreRoot(home))));
}

// The program itself, in cases that end before a window would be needed.
TEST(ProgramTest, FatalStartsOfTheRealProgram) {
  TestHome home;
  std::string lock_path = LockPath(StoreRoot(home));
  // The first case ends before the store is opened, so nothing has made this folder by the time
  // the second case takes the lock.
  ASSERT_TRUE(platform::MakeDirs(platform::DirName(lock_path), 0700).ok());
  struct Case {
    std::string name;
    // The variables given to the child besides those added below. It does not inherit the test's
    // own, so an empty list really means no HOME, and without a display variable the last case
    // cannot open a window.
    std::vector<std::string> env;
    bool hold_lock;
    std::string message;
  } cases[] = {
      {"no home folder", {}, false, "store: locating the home directory: "},
      {"second instance",
       {"HOME=" + home.home()},
       true,
       "local schedules are already open in another Varnoc AI instance"},
      {"no display", {"HOME=" + home.home()}, false, "window: the display cannot be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Freed at the end of each round; otherwise the "no display" case would stop at the lock and
    // never reach the window.
    std::optional<platform::FileLock> lock;
    if (c.hold_lock) {
      platform::Result<platform::FileLock> held = platform::TryLockFile(lock_path);
      ASSERT_TRUE(held.ok());
      lock = std::move(*held);
    }
    platform::ProcessSpec spec;
    spec.program = VARNOC_PROGRAM;
    spec.env = c.env;
    // An easily recognised value, so the check below can tell whether the key was printed in the
    // output.
    spec.env.push_back("GORVANE_API_KEY=secret-key-from-env");
    // Passes the sanitizers' settings on, so an instrumented program runs under the same options
    // as this test.
    for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "PATH"}) {
      if (const char* v = ::getenv(keep)) spec.env.push_back(std::string(keep) + "=" + v);
    }
    // Bounds the run, since a program that did open a window would not exit by itself.
    auto [ctx, cancel] =
        platform::Context::WithTimeout(platform::Context(), std::chrono::seconds(60));
    platform::Result<platform::ProcessOutcome> out = platform::RunProcess(ctx, spec);
    cancel();
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->exit_code, 1) << out->output;
    // One line: the local date and time, then the error.
    EXPECT_NE(out->output.find(c.message), std::string::npos) << out->output;
    EXPECT_EQ(out->output.find("secret-key-from-env"), std::string::npos);
    EXPECT_EQ(out->output.find("ERROR: AddressSanitizer"), std::string::npos) << out->output;
  }
}

}  // namespace
}  // namespace desktop
