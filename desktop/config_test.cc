/*
 * Runs loadConfig against a TestHome, which supplies its own variables, an optional config.json
 * and a stored key, then compares the whole Config and the captured log with what is expected. The
 * table covers which source wins, which file contents are rejected and which URLs are refused. The
 * remaining tests cover exact log texts, an unreadable file, a missing home folder, the derived
 * paths and the small URL helpers. The last one works on the real process environment instead of a
 * TestHome.
 */
#include "desktop/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <optional>

#include "desktop/desktop_testing.h"
#include "platform/files.h"

namespace desktop {

// How GoogleTest prints a Config (found beside Config, in its namespace).
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{model=" << c.model << " base=" << c.base_url << " key=" << c.api_key
      << " store=" << c.store_root << " steps=" << c.max_steps << " tokens=" << c.max_tokens
      << " thinking=" << c.thinking << " panel=" << c.panel_url << " auth=" << c.auth_url
      << " verify=" << c.verify << " search=" << c.web_search_uses << "}";
}

namespace {

// The Config expected when no source sets anything. It is built per home because the store root
// lies inside it; fields not assigned here keep the initial values of Config itself.
Config Defaults(const std::string& home) {
  Config c;
  c.base_url = kDefaultGatewayURL;
  c.auth_url = kDefaultAccountURL;
  c.panel_url = kDefaultAccountURL;
  c.store_root = home + "/.ulmor";
  return c;
}

// Each case starts from Defaults and edits only what its inputs should change. Since the whole
// struct is compared, a setting that leaks into another field fails the case too.
TEST(ConfigTest, SourcesAndPrecedence) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> file;  // nothing: no config.json
    std::string stored_key;
    // Receives a Config already filled by Defaults, so an empty function says that the inputs must
    // change nothing.
    std::function<void(Config&)> expect;
    // The exact number of lines logged: 0 demands silence, and a file rejected as a whole gives
    // one line however many settings it holds.
    int log_lines;
  } cases[] = {
      {"defaults", {}, std::nullopt, "", [](Config&) {}, 0},
      {"environment",
       {{"GORVANE_MODEL", "m-env"},
        {"GORVANE_BASE_URL", "https://gw.example/v1"},
        {"GORVANE_API_KEY", "k-env"},
        {"GORVANE_AUTH_URL", "https://auth.example"},
        {"GORVANE_PANEL_URL", "https://panel.example"},
        {"GORVANE_STORE", "/srv/store"}},
       std::nullopt,
       "k-stored",
       [](Config& c) {
         // The stored key "k-stored" is present as well, so this case also shows GORVANE_API_KEY
         // beating it.
         c.model = "m-env";
         c.base_url = "https://gw.example/v1";
         c.api_key = "k-env";
         c.auth_url = "https://auth.example";
         c.panel_url = "https://panel.example";
         c.store_root = "/srv/store";
       },
       0},
      {"environment wins over the file",
       {{"GORVANE_MODEL", "m-env"}},
       R"({"model": "m-file", "baseUrl": "https://file.example/v1"})",
       "",
       [](Config& c) {
         // Precedence is settled for each setting, not for each source: the model comes from the
         // environment while the file still supplies the base URL.
         c.model = "m-env";
         c.base_url = "https://file.example/v1";
       },
       0},
      {"empty variable falls through to the file",
       {{"GORVANE_MODEL", ""}, {"GORVANE_STORE", ""}},
       R"({"model": "m-file", "store": "/file/store", "authUrl": "https://a.example",
           "panelUrl": "https://p.example"})",
       "",
       [](Config& c) {
         // A variable set to the empty string counts as unset, so it cannot be used to blank out a
         // file setting.
         c.model = "m-file";
         c.store_root = "/file/store";
         c.auth_url = "https://a.example";
         c.panel_url = "https://p.example";
       },
       0},
      {"environment values are used untrimmed",
       {{"GORVANE_MODEL", " m "}},
       std::nullopt,
       "",
       [](Config& c) { c.model = " m "; },
       0},
      {"empty file values keep the defaults",
       {},
       R"({"model": "", "baseUrl": "", "thinking": "", "store": null})",
       "",
       [](Config&) {},
       0},
      {"file-only settings",
       {},
       R"({"maxSteps": 40, "maxTokens": 1000, "thinking": "high", "verify": "make test",
           "webSearchUses": -2, "unknown": {"x": [1.5]}})",
       "",
       [](Config& c) {
         // A negative webSearchUses is kept as given, unlike the two limits, for which the next
         // case shows that 0 and -5 leave the defaults.
         c.max_steps = 40;
         c.max_tokens = 1000;
         c.thinking = "high";
         c.verify = "make test";
         c.web_search_uses = -2;
       },
       0},
      {"limits not above 0 keep the defaults",
       {},
       R"({"maxSteps": 0, "maxTokens": -5, "webSearchUses": 0})",
       "",
       [](Config&) {},
       0},
      {"empty verify is taken, null verify is not",
       {},
       R"({"verify": "", "webSearchUses": null})",
       "",
       [](Config& c) { c.verify = ""; },
       0},
      {"stored key wins over the file's",
       {},
       R"({"apiKey": "k-file"})",
       "k-stored",
       [](Config& c) { c.api_key = "k-stored"; },
       0},
      {"old file's key without a stored one",
       {},
       R"({"apiKey": "k-file"})",
       "",
       [](Config& c) { c.api_key = "k-file"; },
       0},
      {"environment key wins over both",
       {{"GORVANE_API_KEY", "k-env"}},
       R"({"apiKey": "k-file"})",
       "k-stored",
       [](Config& c) { c.api_key = "k-env"; },
       0},
      {"a string for an integer ignores the whole file",
       {},
       R"({"maxSteps": "40", "model": "m-file"})",
       "",
       [](Config&) {},
       1},
      {"a fraction for an integer",
       {},
       R"({"maxSteps": 40.0, "model": "m"})",
       "",
       [](Config&) {},
       1},
      {"an exponent for an integer",
       {},
       R"({"maxTokens": 4e1, "model": "m"})",
       "",
       [](Config&) {},
       1},
      {"a number for a text", {}, R"({"model": 7})", "", [](Config&) {}, 1},
      {"a boolean for verify", {}, R"({"verify": true, "model": "m"})", "", [](Config&) {}, 1},
      {"not JSON", {}, "{\"model\": \"m\",", "", [](Config&) {}, 1},
      {"not an object", {}, "[1, 2]", "", [](Config&) {}, 1},
      {"an integer too large", {}, R"({"maxSteps": 18446744073709551615})", "", [](Config&) {}, 1},
      {"an empty file", {}, "", "", [](Config&) {}, 1},
      {"null", {}, "null", "", [](Config&) {}, 0},
      {"plain http elsewhere is refused for the key's services",
       {{"GORVANE_BASE_URL", "http://gw.example/v1"}},
       R"({"authUrl": "http://auth.example", "panelUrl": "http://panel.example"})",
       "",
       [](Config& c) {
         // A refused URL becomes empty and does not fall back to the default address. Only the
         // base and auth URLs are checked, giving two log lines; the panel URL keeps its plain
         // http.
         c.base_url = "";
         c.auth_url = "";
         c.panel_url = "http://panel.example";
       },
       2},
      {"plain http on this computer",
       {{"GORVANE_BASE_URL", "http://127.0.0.1:8080/v1"},
        {"GORVANE_AUTH_URL", "HTTP://LocalHost:9000"}},
       std::nullopt,
       "",
       [](Config& c) {
         // Scheme and host are recognised in any letter case, yet the value is stored exactly as
         // written.
         c.base_url = "http://127.0.0.1:8080/v1";
         c.auth_url = "HTTP://LocalHost:9000";
       },
       0},
      {"plain http on ::1",
       {},
       R"({"baseUrl": "http://[::1]:1234/v1", "authUrl": "http://127.9.9.9"})",
       "",
       [](Config& c) {
         c.base_url = "http://[::1]:1234/v1";
         c.auth_url = "http://127.9.9.9";
       },
       0},
  };
  // Every case gets a fresh TestHome, so no file, variable or log line carries over to the next.
  for (const Case& c : cases) {
    TestHome home;
    for (const auto& [k, v] : c.env) home.env[k] = v;
    // No file and an empty file differ: without a value nothing is written and the load is silent,
    // while an empty text is written, fails to parse and logs one line.
    if (c.file) home.WriteConfig(*c.file);
    platform::Result<Config> got = loadConfig(home.Sources(c.stored_key));
    // A failed ASSERT leaves the whole test and skips the later cases, but the EXPECT lines below
    // let the loop go on. That is why each message carries the case name.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    Config want = Defaults(home.home());
    c.expect(want);
    EXPECT_EQ(*got, want) << c.name;
    EXPECT_EQ(static_cast<int>(home.log.size()), c.log_lines) << c.name;
  }
}

// Pins the full wording, because the table above only counts lines.
TEST(ConfigTest, LogLinesNameThePathAndTheSetting) {
  TestHome home;
  home.WriteConfig(R"({"maxSteps": "40", "model": "m"})");
  ASSERT_TRUE(loadConfig(home.Sources()).ok());
  ASSERT_EQ(home.log.size(), 1u);
  EXPECT_EQ(home.log[0], "config: ignoring " + home.config_path() +
                             ": \"maxSteps\" must be an integer, not a string");

  // A second home starts with an empty log, so the lines of the first load don't mix in.
  // ElementsAre below also fixes their order: base URL first, then auth URL.
  TestHome http;
  http.env["GORVANE_BASE_URL"] = "http://gw.example/v1";
  http.WriteConfig(R"({"authUrl": "http://auth.example"})");
  ASSERT_TRUE(loadConfig(http.Sources()).ok());
  EXPECT_THAT(http.log,
              ::testing::ElementsAre(
                  "config: ignoring GORVANE_BASE_URL: baseUrl must be an https URL (http only "
                  "for this computer)",
                  "config: ignoring \"authUrl\" of " + http.config_path() +
                      ": authUrl must be an https URL (http only for this computer)"));
}

// Something exists at the path but cannot be read as a file. The load still succeeds with the
// defaults and logs nothing, unlike a readable file with bad contents.
TEST(ConfigTest, UnreadableFileIsSkippedSilently) {
  TestHome home;
  // A folder in the file's place.
  ASSERT_TRUE(platform::MakeDirs(home.config_path(), 0700).ok());
  platform::Result<Config> got = loadConfig(home.Sources());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Defaults(home.home()));
  EXPECT_TRUE(home.log.empty());
}

// Without HOME the load succeeds as long as GORVANE_STORE names the store. With neither, the store
// root cannot be worked out and the load fails.
TEST(ConfigTest, HomeFolderNotFound) {
  TestHome home;
  home.WriteConfig(R"({"model": "m-file"})");
  home.env.erase("HOME");
  home.env["GORVANE_STORE"] = "/srv/store";
  platform::Result<Config> got = loadConfig(home.Sources());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->store_root, "/srv/store");
  EXPECT_EQ(got->model, "");  // the file is not read at all
  EXPECT_FALSE(userConfigPath(home.Lookup()).ok());
  EXPECT_EQ(userConfigPath(home.Lookup()).error().text(), "$HOME is not defined");

  home.env.erase("GORVANE_STORE");
  home.env["HOME"] = "";
  // The HOME of the process is removed as well, so that a search outside home.env finds no folder
  // either. Its text is copied first, because the pointer from getenv need not survive the changes
  // below.
  const char* saved = ::getenv("HOME");
  std::string old = saved ? saved : "";
  ::unsetenv("HOME");
  got = loadConfig(home.Sources());
  // Restored before the assertion, since a failing ASSERT returns at once and would leave later
  // tests without HOME.
  if (saved) ::setenv("HOME", old.c_str(), 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "store: locating the home directory: $HOME is not defined");
}

// Moving the store with GORVANE_STORE moves the schedules but not config.json or the sign-in file,
// which stay under HOME.
TEST(ConfigTest, Paths) {
  TestHome home;
  home.env["GORVANE_STORE"] = "/srv/store";
  platform::Result<Config> got = loadConfig(home.Sources());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(userConfigPath(home.Lookup()).value_or(""), home.home() + "/.ulmor/config.json");
  EXPECT_EQ(signInFilePath(home.Lookup(), got->store_root), home.home() + "/.ulmor/session.json");
  EXPECT_EQ(schedulesFolder(got->store_root), "/srv/store/schedules");
  home.env.erase("HOME");
  // With no HOME the sign-in file falls back to a session folder inside the store.
  EXPECT_EQ(signInFilePath(home.Lookup(), got->store_root), "/srv/store/session/session.json");
}

TEST(ConfigTest, Helpers) {
  EXPECT_EQ(firstNonEmpty({"", "", "b", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({"", ""}), "");
  EXPECT_EQ(GatewayTokenBase("https://auth.example"), "https://auth.example/app/v1");
  // All trailing slashes are dropped before the suffix is added, so both spellings give the same
  // address.
  EXPECT_EQ(GatewayTokenBase("https://auth.example///"), "https://auth.example/app/v1");

  struct Case {
    const char* url;
    // True for https, for http to a loopback host, and for an empty URL.
    bool safe;
  } cases[] = {
      {"https://x.example", true},
      {"http://x.example", false},
      {"HTTP://X.EXAMPLE/v1", false},
      {"http://localhost:1", true},
      {"http://127.0.0.1", true},
      {"http://127.255.0.9:80/v1", true},
      {"http://[::1]:80", true},
      {"http://[::ffff:127.0.0.1]", true},
      {"http://128.0.0.1", false},
      {"http://localhost.example.com", false},
      {"http://[::2]", false},
      {"http://0x7f000001", false},
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeCredentialURL(c.url), c.safe) << c.url;
}

// Taking the key also unsets the variable, so processes started afterwards don't inherit it. The
// lookup is handed the key and keeps answering for its name.
TEST(ConfigTest, TakesTheKeyOutOfTheEnvironment) {
  ::setenv("GORVANE_API_KEY", "secret-key", 1);
  std::string key = TakeApiKeyFromEnvironment();
  EXPECT_EQ(key, "secret-key");
  EXPECT_EQ(::getenv("GORVANE_API_KEY"), nullptr);
  EnvLookup env = ProcessEnvironment(key);
  EXPECT_EQ(env("GORVANE_API_KEY"), "secret-key");
  ::setenv("VARNOC_CONFIG_PROBE", "v", 1);
  // The probe was set after the lookup was built, so other names are read from the process at the
  // time of the call.
  EXPECT_EQ(env("VARNOC_CONFIG_PROBE"), "v");
  ::unsetenv("VARNOC_CONFIG_PROBE");
}

}  // namespace
}  // namespace desktop
