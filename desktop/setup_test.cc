/*
 * Checks the setup back end against real files in a temporary home and a secret store held in
 * memory. Pure functions (validation, status, decoding) are run through tables; the save and the
 * start-up key move are judged by the exact bytes of config.json and by the API key entry
 * afterwards. The failure tests break one step at a time and expect the old file back unchanged.
 * Tests that make the store fail set the failure after filling the entry, since a failing store
 * would refuse that too.
 */
#include "desktop/setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "desktop/config.h"
#include "desktop/desktop_testing.h"
#include "platform/files.h"

namespace desktop {
namespace {

// The order is base, auth, panel, model. They are all strings, so the compiler does not notice a
// swap.
SetupInput Input(std::string base, std::string auth, std::string panel, std::string model) {
  return SetupInput{std::move(base), std::move(auth), std::move(panel), std::move(model)};
}

// A failed lookup becomes \"<failed>\", which keeps it apart from nullopt, the answer for a store
// that works but has no entry.
std::optional<std::string> Entry(SecretStore& secrets) {
  auto got = secrets.Lookup(platform::Context::Background(), kApiKeyEntry);
  return got.ok() ? *got : std::optional<std::string>("<failed>");
}

// The permission bits alone, without the file type. A path that cannot be read gives 0, which
// matches none of the modes expected here.
mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(SetupTest, Validation) {
  const std::string model_message =
      "defaultModel must be 1\xE2\x80\x93"
      "200 characters without surrounding whitespace";
  const std::string address_message =
      " must be an http or https URL without credentials, query, or fragment";
  struct Case {
    SetupInput in;
    std::string want;  // "" passes
  } cases[] = {
      {Input("", "", "", "m"), ""},
      {Input("https://gw.example/v1", "https://a.example", "HTTPS://P.example/x", "gpt"), ""},
      {Input("http://127.0.0.1:8080/v1", "http://localhost:9", "http://panel.example", "m"), ""},
      {Input("", "", "", ""), "defaultModel is required"},
      {Input("", "", "", " \t\n"), "defaultModel is required"},
      {Input("", "", "", " m"), model_message},
      {Input("", "", "", "m\n"), model_message},
      {Input("", "", "", std::string(201, 'm')), model_message},
      {Input("", "", "", std::string(200, 'm')), ""},
      {Input("https://user@gw.example", "", "", "m"), "baseUrl" + address_message},
      {Input("https://gw.example/?q=1", "", "", "m"), "baseUrl" + address_message},
      {Input("https://gw.example/?", "", "", "m"), "baseUrl" + address_message},
      {Input("", "https://a.example/#top", "", "m"), "authUrl" + address_message},
      {Input("", "https://a.example/#", "", "m"), "authUrl" + address_message},
      {Input("", "", "ftp://p.example", "m"), "panelUrl" + address_message},
      {Input("", "", "https://", "m"), "panelUrl" + address_message},
      {Input("", "", "p.example", "m"), "panelUrl" + address_message},
      {Input("", "", "mailto:x@p.example", "m"), "panelUrl" + address_message},
      {Input("http://gw.example/v1", "", "", "m"),
       "baseUrl must be an https URL (http only for this computer)"},
      {Input("", "HTTP://auth.example", "", "m"),
       "authUrl must be an https URL (http only for this computer)"},
  };
  for (const Case& c : cases) {
    platform::Error got = validateSetupInput(c.in);
    EXPECT_EQ(got.text(), c.want) << c.in.base_url << " " << c.in.auth_url << " " << c.in.panel_url
                                  << " [" << c.in.default_model << "]";
  }
  // An accepted address comes back as it was given; a refused one becomes \"\", which the status
  // then leaves out.
  EXPECT_EQ(safePublicURL("https://a.example/x"), "https://a.example/x");
  EXPECT_EQ(safePublicURL("https://u:p@a.example"), "");
  EXPECT_EQ(safePublicURL("javascript:alert(1)"), "");
}

TEST(SetupTest, Status) {
  // `configured` needs a gateway plus a sign-in or a key, but no model: the second case is
  // configured without one, and the last has a key but no gateway and is not. In the third case
  // the query and the user name keep both addresses out of the answer, though the gateway still
  // counts as configured.
  struct Case {
    std::string base, model, key, auth;
    bool signed_in;
    std::string panel;
    std::string want;
  } cases[] = {
      {kDefaultGatewayURL, "", "", kDefaultAccountURL, false, kDefaultAccountURL,
       R"({"configured":false,"gatewayConfigured":true,"modelConfigured":false,)"
       R"("oauthAvailable":true,"signedIn":false,"apiKeyFallback":false,)"
       R"("baseUrl":"https://gateway.varnoc.ai/v1","authUrl":"https://account.varnoc.ai",)"
       R"("panelUrl":"https://account.varnoc.ai"})"},
      {kDefaultGatewayURL, "", "", kDefaultAccountURL, true, kDefaultAccountURL,
       R"({"configured":true,"gatewayConfigured":true,"modelConfigured":false,)"
       R"("oauthAvailable":true,"signedIn":true,"apiKeyFallback":false,)"
       R"("baseUrl":"https://gateway.varnoc.ai/v1","authUrl":"https://account.varnoc.ai",)"
       R"("panelUrl":"https://account.varnoc.ai"})"},
      {"https://gw.example/v1?k=1", "m<1>", "secret", "", false, "https://u@p.example",
       R"({"configured":true,"gatewayConfigured":true,"modelConfigured":true,)"
       R"("defaultModel":"m\u003c1\u003e","oauthAvailable":false,"signedIn":false,)"
       R"("apiKeyFallback":true})"},
      {"", "m", "secret", "", false, "",
       R"({"configured":false,"gatewayConfigured":false,"modelConfigured":true,)"
       R"("defaultModel":"m","oauthAvailable":false,"signedIn":false,"apiKeyFallback":false})"},
  };
  for (const Case& c : cases) {
    std::string got =
        EncodeSetupStatus(DesktopSetupStatus(c.base, c.model, c.key, c.auth, c.signed_in, c.panel));
    EXPECT_EQ(got, c.want);
    // The key is given as \"secret\" in two cases, so this search would find it if the status ever
    // carried it.
    EXPECT_EQ(got.find("secret"), std::string::npos);
  }
}

TEST(SetupTest, DecodeInput) {
  // The \" x\" after the closing brace is not an error: decoding ends with the object.
  auto in =
      DecodeSetupInput(R"({"baseUrl":"b","authUrl":"a","panelUrl":"p","defaultModel":"m"} x)");
  ASSERT_TRUE(in.ok()) << in.error().text();
  EXPECT_EQ(in->base_url, "b");
  EXPECT_EQ(in->auth_url, "a");
  EXPECT_EQ(in->panel_url, "p");
  EXPECT_EQ(in->default_model, "m");
  // null is accepted where a number is not, and members left out are no decoding error; a missing
  // model is left for validation to refuse.
  EXPECT_TRUE(DecodeSetupInput(R"({"baseUrl":null})").ok());
  // Unknown members are errors, so a key posted here is reported back and not silently dropped.
  EXPECT_EQ(DecodeSetupInput(R"({"defaultModel":"m","apiKey":"k"})").error().text(),
            "unknown field \"apiKey\"");
  EXPECT_EQ(DecodeSetupInput(R"({"defaultModel":5})").error().text(),
            "\"defaultModel\" must be a string");
  // An unclosed object must fail, since the setup route cuts long bodies and relies on this to
  // refuse them.
  EXPECT_FALSE(DecodeSetupInput(R"({"defaultModel":"m")").ok());
  EXPECT_FALSE(DecodeSetupInput("").ok());
  EXPECT_FALSE(DecodeSetupInput("[]").ok());
}

// Each test gets its own home and an empty store. The account address in the input is empty, so
// the expected files also show how an empty address is written.
class SaveTest : public ::testing::Test {
 protected:
  TestHome home_;
  MemorySecretStore secrets_;
  SetupInput input_ = Input("https://gw.example/v1", "", "https://p.example", "model-1");
};

TEST_F(SaveTest, ExactBytesAndModeWithTheLegacyKeyMoved) {
  home_.WriteConfig(
      "{\"verify\":\"make check\",\"apiKey\":\"k-old\",\"maxSteps\":40,"
      "\"extra\":{\"z\":1,\"a\":[true,null,\"<&>\"]},\"model\":\"old\"}");
  // Starts from a wider mode, so that 0600 afterwards must come from the save and not from the old
  // file.
  ASSERT_EQ(::chmod(home_.config_path().c_str(), 0644), 0);
  platform::Status s = SaveDesktopSetupConfig(home_.config_path(), input_, secrets_);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(home_.ReadConfig(),
            "{\n"
            "  \"authUrl\": \"\",\n"
            "  \"baseUrl\": \"https://gw.example/v1\",\n"
            "  \"extra\": {\n"
            "    \"z\": 1,\n"
            "    \"a\": [\n"
            "      true,\n"
            "      null,\n"
            "      \"\\u003c\\u0026\\u003e\"\n"
            "    ]\n"
            "  },\n"
            "  \"maxSteps\": 40,\n"
            "  \"model\": \"model-1\",\n"
            "  \"panelUrl\": \"https://p.example\",\n"
            "  \"verify\": \"make check\"\n"
            "}\n");
  EXPECT_EQ(Mode(home_.config_path()), 0600u);
  // The key must turn up here because the rewritten file above no longer has it.
  EXPECT_EQ(Entry(secrets_), "k-old");
  // A listing with config.json alone shows that the temporary file did not stay behind.
  EXPECT_EQ(platform::ListDir(platform::DirName(home_.config_path())).value_or({}),
            std::vector<std::string>{"config.json"});
}

// Numbers keep their text, wherever they stand; the members the save sets
// are the only ones that change.
TEST_F(SaveTest, NumbersKeepTheirText) {
  // Passing these through a double would break them: 1.50 would become 1.5, the 30-digit integer
  // would lose digits and 1e400 would overflow. The nested values check that the text is kept
  // below the top level too.
  home_.WriteConfig(
      "{\"apiKey\":\"k-old\",\"price\":1.50,\"big\":123456789012345678901234567890,"
      "\"huge\":1e400,\"nested\":{\"ratio\":-0.250,\"list\":[1E3,2.0,{}],\"empty\":[]},"
      "\"model\":\"old\",\"last\":2.50}");
  platform::Status s = SaveDesktopSetupConfig(home_.config_path(), input_, secrets_);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(home_.ReadConfig(),
            "{\n"
            "  \"authUrl\": \"\",\n"
            "  \"baseUrl\": \"https://gw.example/v1\",\n"
            "  \"big\": 123456789012345678901234567890,\n"
            "  \"huge\": 1e400,\n"
            "  \"last\": 2.50,\n"
            "  \"model\": \"model-1\",\n"
            "  \"nested\": {\n"
            "    \"ratio\": -0.250,\n"
            "    \"list\": [\n"
            "      1E3,\n"
            "      2.0,\n"
            "      {}\n"
            "    ],\n"
            "    \"empty\": []\n"
            "  },\n"
            "  \"panelUrl\": \"https://p.example\",\n"
            "  \"price\": 1.50\n"
            "}\n");
  EXPECT_EQ(Entry(secrets_), "k-old");

  // Start-up's key move keeps them too.
  TestHome home;
  MemorySecretStore secrets;
  home.WriteConfig("{\"apiKey\": \"k\", \"price\": 1.50, \"model\": \"m\"}\n");
  MigrateLegacyApiKey(home.config_path(), secrets, home.Logger());
  // \"price\" came before \"model\" in the input, so this also shows that the key move sorts
  // members as the save does.
  EXPECT_EQ(home.ReadConfig(), "{\n  \"model\": \"m\",\n  \"price\": 1.50\n}\n");
}

TEST_F(SaveTest, NewFileAndFolder) {
  // With no config file yet, the save starts from an empty object and creates the folder, so the
  // file holds just the four members it sets.
  platform::Status s = SaveDesktopSetupConfig(home_.config_path(), input_, secrets_);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(home_.ReadConfig(),
            "{\n  \"authUrl\": \"\",\n  \"baseUrl\": \"https://gw.example/v1\",\n"
            "  \"model\": \"model-1\",\n  \"panelUrl\": \"https://p.example\"\n}\n");
  EXPECT_EQ(Mode(platform::DirName(home_.config_path())), 0700u);
  // There was no plain key to move, so the save must not create an entry, not even an empty one.
  EXPECT_EQ(Entry(secrets_), std::nullopt);

  // null holds nothing.
  home_.WriteConfig("null");
  // A file holding null is treated like an empty object, unlike \"[1]\" in the failure test below.
  EXPECT_TRUE(SaveDesktopSetupConfig(home_.config_path(), input_, secrets_).ok());
}

TEST_F(SaveTest, AnEntryAlreadyThereIsKept) {
  // The entry is newer than the key in the file by assumption of the save: it keeps the entry, and
  // the plain key still leaves the file.
  ASSERT_TRUE(secrets_.Store(platform::Context::Background(), kApiKeyEntry, "k-entry").ok());
  home_.WriteConfig(R"({"apiKey": "k-stale"})");
  ASSERT_TRUE(SaveDesktopSetupConfig(home_.config_path(), input_, secrets_).ok());
  EXPECT_EQ(Entry(secrets_), "k-entry");
  EXPECT_EQ(home_.ReadConfig().find("k-stale"), std::string::npos);
}

TEST_F(SaveTest, FailuresLeaveTheFileAsItWas) {
  // Holds a plain key, so the save has to go through the secret store before it may rewrite the
  // file.
  const std::string before = R"({"apiKey": "k-old", "maxSteps": 40})";
  // `arrange` sets up the failure for one case. An empty file is an error, although a missing one
  // is not. The two store cases differ in reach: SetStoreFailure refuses just the storing, while
  // SetFailure makes lookups fail as well.
  struct Case {
    std::string file;
    std::function<void()> arrange;
    std::string want_prefix;
  } cases[] = {
      {"", [] {}, "reading existing config: "},
      {"[1]", [] {}, "reading existing config: the file does not hold a JSON object"},
      {"{\"a\":", [] {}, "reading existing config: "},
      {before, [&] { secrets_.SetStoreFailure(platform::Error::New("keyring locked")); },
       "storing the API key: keyring locked"},
      {before, [&] { secrets_.SetFailure(platform::Error::New("no D-Bus session bus")); },
       "storing the API key: no D-Bus session bus"},
  };
  for (const Case& c : cases) {
    home_.WriteConfig(c.file);
    // An empty error switches a failure off. Without both resets a case would inherit the failure
    // of the one before it.
    secrets_.SetFailure(platform::Error());
    secrets_.SetStoreFailure(platform::Error());
    c.arrange();
    platform::Status s = SaveDesktopSetupConfig(home_.config_path(), input_, secrets_);
    ASSERT_FALSE(s.ok()) << c.file;
    EXPECT_EQ(s.error().text().rfind(c.want_prefix, 0), 0u) << s.error().text();
    // The store cases matter most here: had the file been rewritten before the key was stored, the
    // key would now be in neither place.
    EXPECT_EQ(home_.ReadConfig(), c.file);
  }
  secrets_.SetFailure(platform::Error());
  secrets_.SetStoreFailure(platform::Error());

  // Validation comes first.
  home_.WriteConfig(before);
  // The file holds a plain key and the store works again, so the unchanged file comes from the
  // refused model alone.
  platform::Status s =
      SaveDesktopSetupConfig(home_.config_path(), Input("", "", "", " m"), secrets_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(home_.ReadConfig(), before);
}

TEST_F(SaveTest, FailedWriteStepLeavesTheFile) {
  const std::string before = "{\"maxSteps\": 40}";
  home_.WriteConfig(before);
  // A limit on file size makes a real write fail partway, without a fake file system. The old
  // limit is kept because it applies to the whole process.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets write
  // fail with EFBIG instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Just the soft limit is lowered, so it can be raised again without privileges. The new file is
  // longer than 16 bytes and cannot be written in full.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  platform::Status s = SaveDesktopSetupConfig(home_.config_path(), input_, secrets_);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  // Checked after the limit and the signal handler are back: a failed ASSERT returns at once and
  // would otherwise leave both in place for later tests.
  ASSERT_FALSE(s.ok());
  std::string dir = platform::DirName(home_.config_path());
  // The text names the temporary file, which shows that the write failed there and not on
  // config.json.
  EXPECT_EQ(s.error().text().rfind("writing config file: write " + dir + "/.config-", 0), 0u)
      << s.error().text();
  EXPECT_EQ(home_.ReadConfig(), before);
  // The half-written temporary file must be removed on failure too.
  EXPECT_EQ(platform::ListDir(dir).value_or({}), std::vector<std::string>{"config.json"});

  // A folder in the file's place fails at the read, before anything is
  // written.
  ASSERT_TRUE(platform::RemoveAll(home_.config_path()).ok());
  // Creates config.json as a folder with a child \"x\", so the path exists but cannot be read as a
  // file.
  ASSERT_TRUE(platform::MakeDirs(platform::JoinPath(home_.config_path(), "x"), 0700).ok());
  s = SaveDesktopSetupConfig(home_.config_path(), input_, secrets_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("reading existing config: ", 0), 0u) << s.error().text();

  // So does a file where the folder belongs.
  TestHome other;
  // Opening a path below a plain file gives ENOTDIR, not ENOENT, so the save must not mistake this
  // for a config file that does not exist yet.
  ASSERT_TRUE(platform::WriteFile(platform::JoinPath(other.home(), ".ulmor"), "", 0600).ok());
  s = SaveDesktopSetupConfig(other.config_path(), input_, secrets_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("reading existing config: ", 0), 0u) << s.error().text();
}

TEST(MigrateTest, MovesThePlainKeyOnlyWhenSafe) {
  // Just the first case rewrites the file; each other one breaks a single condition of the move.
  // In \"the file does not decode\" the JSON is well formed, but maxSteps is a string, and that
  // alone stops the move. With `storage_fails` the check's own lookup fails as well, hence
  // \"<failed>\"; with `store_fails` lookups still work and find no entry.
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> entry;  // before
    bool storage_fails;
    bool store_fails;
    std::string want_file;  // "" means unchanged
    std::optional<std::string> want_entry;
  } cases[] = {
      {"moved", R"({"apiKey": "k-old", "model": "m"})", std::nullopt, false, false,
       "{\n  \"model\": \"m\"\n}\n", "k-old"},
      {"an existing entry wins", R"({"apiKey": "k-old"})", "k-entry", false, false, "", "k-entry"},
      {"storage unavailable", R"({"apiKey": "k-old"})", std::nullopt, true, false, "", "<failed>"},
      {"storage refuses the key", R"({"apiKey": "k-old"})", std::nullopt, false, true, "",
       std::nullopt},
      {"the file does not decode", R"({"apiKey": "k-old", "maxSteps": "40"})", std::nullopt, false,
       false, "", std::nullopt},
      {"no key", R"({"model": "m"})", std::nullopt, false, false, "", std::nullopt},
      {"empty key", R"({"apiKey": ""})", std::nullopt, false, false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    TestHome home;
    MemorySecretStore secrets;
    // The entry goes in before the failures are switched on, because the store would refuse it
    // afterwards.
    if (c.entry) {
      ASSERT_TRUE(secrets.Store(platform::Context::Background(), kApiKeyEntry, *c.entry).ok());
    }
    if (c.storage_fails) secrets.SetFailure(platform::Error::New("no D-Bus session bus"));
    if (c.store_fails) secrets.SetStoreFailure(platform::Error::New("refused"));
    home.WriteConfig(c.file);
    MigrateLegacyApiKey(home.config_path(), secrets, home.Logger());
    // The file is compared byte for byte, so even a mere re-indentation would count as a change.
    EXPECT_EQ(home.ReadConfig(), c.want_file.empty() ? c.file : c.want_file) << c.name;
    EXPECT_EQ(Entry(secrets), c.want_entry) << c.name;
  }
  // No file: nothing happens.
  TestHome none;
  MemorySecretStore secrets;
  MigrateLegacyApiKey(none.config_path(), secrets, none.Logger());
  // The move must not create a config file where there was none.
  EXPECT_FALSE(platform::FileExists(none.config_path()));
}

TEST(SecretStoreTest, ReadStoredApiKey) {
  MemorySecretStore secrets;
  std::vector<std::string> log;
  LogFunc logger = [&](std::string_view line) { log.emplace_back(line); };
  // A missing entry is a normal state: the key is \"\" and nothing is logged, as the check of
  // `log` below confirms.
  EXPECT_EQ(ReadStoredApiKey(secrets, logger), "");
  ASSERT_TRUE(secrets.Store(platform::Context::Background(), kApiKeyEntry, "k").ok());
  EXPECT_EQ(ReadStoredApiKey(secrets, logger), "k");
  EXPECT_TRUE(log.empty());
  secrets.SetFailure(platform::Error::New("no D-Bus session bus"));
  // A failing store gives the same \"\" as a missing entry, even though \"k\" is still stored; the
  // log line is what tells the two apart.
  EXPECT_EQ(ReadStoredApiKey(secrets, logger), "");
  EXPECT_EQ(log, std::vector<std::string>{
                     "secrets: protected storage is unavailable: no D-Bus session bus"});
}

}  // namespace
}  // namespace desktop
