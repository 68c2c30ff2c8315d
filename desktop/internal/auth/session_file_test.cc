#include "desktop/internal/auth/session_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/internal/auth/errors.h"
#include "platform/files.h"

namespace auth {
namespace {

// Protected storage in memory, which can be made to fail.
class TestSecrets : public TokenSecrets {
 public:
  // Counts the call before it can fail, so a test can show that the storage was not even asked. An
  // absent entry is a success holding an empty optional, which the store tells apart from an
  // error.
  platform::Result<std::optional<std::string>> Lookup(const std::string& entry) override {
    std::lock_guard<std::mutex> lock(mu);
    ++lookups;
    // This error carries no StorageFault, so the store files it under kOther; the next one carries
    // its kind along.
    if (failing) return platform::Error::New("no D-Bus session bus");
    if (fault) return platform::Error::WithDetail("the keyring stayed locked", *fault);
    auto it = entries.find(entry);
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // Looks at `failing` but not at `fault`, so with a fault set writes still work while lookups
  // fail.
  platform::Status Put(const std::string& entry, const std::string& secret) override {
    std::lock_guard<std::mutex> lock(mu);
    ++puts;
    if (failing) return platform::Error::New("no D-Bus session bus");
    entries[entry] = secret;
    return platform::OkStatus();
  }
  platform::Status Remove(const std::string& entry) override {
    std::lock_guard<std::mutex> lock(mu);
    if (failing) return platform::Error::New("no D-Bus session bus");
    // Erasing an entry that is not there succeeds too.
    entries.erase(entry);
    return platform::OkStatus();
  }

  // Taken by the three methods; the tests read and set the fields directly between calls.
  std::mutex mu;
  bool failing = false;
  std::optional<StorageFault> fault;  // lookups fail with this kind
  std::map<std::string, std::string> entries;
  int lookups = 0;
  int puts = 0;
};

// Gives each test its own directory, storage and log, since gtest builds a new fixture object for
// each test.
class SessionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Result<std::string> dir = platform::MakeTempDir("auth-file-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    // The two folders above the file do not exist yet, so a first save has to make them. Tests
    // that write the file by hand make them first.
    path_ = dir_ + "/home/.ulmor/session.json";
  }
  void TearDown() override { (void)platform::RemoveAll(dir_); }

  // The log function captures the fixture, so a store must not be used after the test ends. Each
  // call gives a store with empty memory.
  std::shared_ptr<Store> Open() {
    return NewStore(path_, {.secrets = secrets_,
                            .log = [this](std::string_view line) { log_.emplace_back(line); }});
  }
  // A missing file reads as "<missing>", so a comparison of bytes fails with a clear text.
  std::string FileBytes() { return platform::ReadFile(path_).value_or("<missing>"); }

  std::string dir_;
  std::string path_;
  std::shared_ptr<TestSecrets> secrets_ = std::make_shared<TestSecrets>();
  std::vector<std::string> log_;
};

// Builds a record with values that are easy to get wrong: the name needs JSON escapes, the balance
// has a fraction, and 1700000000123 ms is 2023-11-14T22:13:20.123Z. Email and plan stay unset and
// so do not appear in the expected bytes.
Tokens Record(std::string id, std::string access, std::string refresh) {
  Tokens t;
  t.access_token = std::move(access);
  t.refresh_token = std::move(refresh);
  t.expires_at = platform::FromUnixMillis(1700000000123);
  t.token_type = "Bearer";
  t.subject = "42";
  t.name = "Ada <&>";
  t.credit_balance_usd = 12.5;
  t.account_id = std::move(id);
  t.account_type = "personal";
  return t;
}

TEST_F(SessionFileTest, ExactBytesWithTokensInProtectedStorage) {
  std::shared_ptr<Store> store = Open();
  // Points into the object that `store` owns, so it is valid only while `store` lives.
  auto* vaults = dynamic_cast<VaultStore*>(store.get());
  ASSERT_NE(vaults, nullptr);
  Vault vault;
  vault.active_id = "personal";
  vault.accounts["personal"] = Record("personal", "AT-1", "RT-1");
  // The empty refresh token should leave no entry in the storage, which the map compared below
  // shows by having three entries, not four.
  vault.accounts["organization:7"] = Record("organization:7", "AT-2", "");
  // An account without an expiry is written with the time 0001-01-01T00:00:00Z and has to come
  // back without one.
  vault.accounts["organization:7"].expires_at.reset();
  ASSERT_TRUE(vaults->SaveVault(vault).ok());

  EXPECT_EQ(FileBytes(),
            "{\"version\":2,\"active_id\":\"personal\",\"accounts\":{"
            "\"organization:7\":{\"access_token\":\"\",\"refresh_token\":\"\","
            "\"expires_at\":\"0001-01-01T00:00:00Z\",\"token_type\":\"Bearer\",\"subject\":\"42\","
            "\"name\":\"Ada \\u003c\\u0026\\u003e\",\"credit_balance_usd\":12.5,"
            "\"account_id\":\"organization:7\",\"account_type\":\"personal\"},"
            "\"personal\":{\"access_token\":\"\",\"refresh_token\":\"\","
            "\"expires_at\":\"2023-11-14T22:13:20.123Z\",\"token_type\":\"Bearer\","
            "\"subject\":\"42\",\"name\":\"Ada \\u003c\\u0026\\u003e\","
            "\"credit_balance_usd\":12.5,\"account_id\":\"personal\","
            "\"account_type\":\"personal\"}}}");
  EXPECT_EQ(FileBytes().find("AT-"), std::string::npos);
  EXPECT_EQ(secrets_->entries,
            (std::map<std::string, std::string>{{"sign-in/organization:7/access_token", "AT-2"},
                                                {"sign-in/personal/access_token", "AT-1"},
                                                {"sign-in/personal/refresh_token", "RT-1"}}));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(platform::DirName(path_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(platform::ListDir(platform::DirName(path_))->size(), 1u);  // no temporary left

  // A new process reads the tokens back from the protected storage.
  platform::Result<Vault> back = dynamic_cast<VaultStore*>(Open().get())->LoadVault();
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Compares whole vaults, so the tokens, the absent expiry and the active id all have to survive
  // the way through file and storage.
  EXPECT_EQ(*back, vault);
  // Where() probes the storage; the probe entry does not exist, yet that is no failure, so no note
  // is added and nothing is logged.
  EXPECT_EQ(store->Where(), "file at " + path_);
  EXPECT_TRUE(log_.empty());

  // Dropping an account removes its secrets; clearing removes the rest.
  vault.accounts.erase("organization:7");
  ASSERT_TRUE(vaults->SaveVault(vault).ok());
  // The id was known to this store from its first save, which is how the second save notices that
  // it was dropped.
  EXPECT_EQ(secrets_->entries.count("sign-in/organization:7/access_token"), 0u);
  ASSERT_TRUE(vaults->ClearVault().ok());
  EXPECT_FALSE(platform::FileExists(path_));
  EXPECT_TRUE(secrets_->entries.empty());
  EXPECT_TRUE(vaults->ClearVault().ok());  // a missing file is fine
  EXPECT_TRUE(vaults->LoadVault().error().SameAs(ErrNotSignedIn()));
}

// A bare record has neither "version" nor "account_id", so it loads as the account "legacy" and
// becomes a vault when saved.
TEST_F(SessionFileTest, LegacyRecordIsReadAndMigrated) {
  ASSERT_TRUE(platform::MakeDirs(platform::DirName(path_), 0700).ok());
  ASSERT_TRUE(platform::WriteFile(path_,
                                  "{\"access_token\":\"OLD\",\"refresh_token\":\"R\","
                                  "\"expires_at\":\"2030-01-02T03:04:05+01:00\",\"subject\":\"9\"}",
                                  0600)
                  .ok());
  std::shared_ptr<Store> store = Open();
  auto* vaults = dynamic_cast<VaultStore*>(store.get());
  platform::Result<Vault> vault = vaults->LoadVault();
  ASSERT_TRUE(vault.ok()) << vault.error().text();
  EXPECT_EQ(vault->active_id, "legacy");
  ASSERT_EQ(vault->accounts.count("legacy"), 1u);
  const Tokens& t = vault->accounts["legacy"];
  EXPECT_EQ(t.access_token, "OLD");
  EXPECT_EQ(t.account_id, "");  // as stored
  // 03:04:05 at +01:00 is 02:04:05 in UTC.
  EXPECT_EQ(platform::FormatRFC3339UTC(*t.expires_at), "2030-01-02T02:04:05Z");
  EXPECT_EQ(store->Load()->access_token, "OLD");

  // `t` refers to the record inside the vault, so it is copied before that record is assigned to.
  Tokens saved = t;
  saved.account_id = "legacy";
  vault->accounts["legacy"] = saved;
  ASSERT_TRUE(vaults->SaveVault(*vault).ok());
  // The migrated file has blank tokens, the expiry in UTC and the account_id set above. An empty
  // token_type is still written, unlike the other empty texts.
  EXPECT_EQ(FileBytes(),
            "{\"version\":2,\"active_id\":\"legacy\",\"accounts\":{\"legacy\":{"
            "\"access_token\":\"\",\"refresh_token\":\"\",\"expires_at\":\"2030-01-02T02:04:05Z\","
            "\"token_type\":\"\",\"subject\":\"9\",\"account_id\":\"legacy\"}}}");
  // The token that stood in the clear in the old file is now in the storage.
  EXPECT_EQ(secrets_->entries["sign-in/legacy/access_token"], "OLD");
}

TEST_F(SessionFileTest, ReadFailures) {
  // `error` is compared as a prefix, so a row may stop before wording that comes from the JSON
  // parser or the time parser.
  struct Case {
    const char* content;
    std::string error;  // empty: reads
  } cases[] = {
      {"{", "parsing the session: "},
      {"[1]", "parsing the session: json: cannot read array as a sign-in record"},
      {"{\"access_token\":5}", "parsing the session: json: cannot read number \"access_token\""},
      {"{\"expires_at\":\"soon\"}", "parsing the session: parsing time"},
      {"{\"version\":1,\"access_token\":\"a\"}", ""},
      {"{\"version\":2,\"accounts\":null}", ""},
      // A vault that is broken as a whole is not mistaken for an empty record.
      {"{\"version\":2,\"accounts\":[]}", "parsing the session: json: cannot read array as"},
      {"{\"version\":2,\"active_id\":7,\"accounts\":{}}",
       "parsing the session: json: cannot read number \"active_id\""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::MakeDirs(platform::DirName(path_), 0700).ok());
    ASSERT_TRUE(platform::WriteFile(path_, c.content, 0600).ok());
    // A new store for each row keeps state from one row out of the next. The temporary lives until
    // the end of the statement, long enough for the load to return its result.
    platform::Result<Vault> vault = dynamic_cast<VaultStore*>(Open().get())->LoadVault();
    if (c.error.empty()) {
      EXPECT_TRUE(vault.ok()) << c.content << ": " << vault.error().text();
    } else {
      ASSERT_FALSE(vault.ok()) << c.content;
      EXPECT_EQ(vault.error().text().substr(0, c.error.size()), c.error) << c.content;
    }
  }
}

// One record that cannot be read costs only that record: the others are
// read, its keyring entries stay, the file is copied (mode 0600) before it
// is first replaced, and the log says so.
TEST_F(SessionFileTest, AnUnreadableRecordLosesOnlyItself) {
  // There is no entry for "d", which has to load all the same, with an empty token.
  secrets_->entries = {{"sign-in/a/access_token", "AT-a"},
                       {"sign-in/bad/access_token", "AT-bad"},
                       {"sign-in/bad/refresh_token", "RT-bad"},
                       {"sign-in/c/access_token", "AT-c"}};
  // Two records are bad in different ways: "bad" has a time that cannot be parsed, and "c", the
  // active one, has a number where a text belongs.
  const std::string original =
      "{\"version\":2,\"active_id\":\"c\",\"accounts\":{"
      "\"a\":{\"access_token\":\"\",\"expires_at\":\"2030-01-01T00:00:00Z\",\"account_id\":\"a\"},"
      "\"bad\":{\"access_token\":\"\",\"expires_at\":\"tomorrow\",\"account_id\":\"bad\"},"
      "\"c\":{\"access_token\":\"\",\"subject\":5,\"account_id\":\"c\"},"
      "\"d\":{\"access_token\":\"\",\"account_id\":\"d\",\"email\":\"d@example.com\"}}}";
  ASSERT_TRUE(platform::MakeDirs(platform::DirName(path_), 0700).ok());
  ASSERT_TRUE(platform::WriteFile(path_, original, 0600).ok());

  std::shared_ptr<Store> store = Open();
  auto* vaults = dynamic_cast<VaultStore*>(store.get());
  platform::Result<Vault> vault = vaults->LoadVault();
  ASSERT_TRUE(vault.ok()) << vault.error().text();
  std::vector<std::string> ids;
  for (const auto& [id, t] : vault->accounts) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(vault->accounts["a"].access_token, "AT-a");
  EXPECT_EQ(vault->accounts["d"].email, "d@example.com");
  EXPECT_EQ(vault->active_id, "c");  // names no readable record: none active
  // One line for each bad record, in the order of the file's ids: "bad", then "c".
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_NE(log_[0].find("\"bad\""), std::string::npos) << log_[0];
  EXPECT_NE(log_[1].find("\"c\""), std::string::npos) << log_[1];
  EXPECT_NE(log_[1].find("cannot read number \"subject\""), std::string::npos) << log_[1];
  EXPECT_EQ(FileBytes(), original);  // reading writes nothing

  // The next sign-in writes the readable accounts and the new one, after
  // copying the file as it was.
  vault->accounts["e"] = Record("e", "AT-e", "RT-e");
  vault->active_id = "e";
  ASSERT_TRUE(vaults->SaveVault(*vault).ok());
  std::vector<std::string> copies;
  for (const std::string& name : platform::ListDir(platform::DirName(path_)).value_or({})) {
    // Searching with rfind at position 0 matches a prefix only, so session.json itself, which has
    // no dot after it, is not counted.
    if (name.rfind("session.json.", 0) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".bak") == 0) {
      copies.push_back(name);
    }
  }
  ASSERT_EQ(copies.size(), 1u);
  std::string copy = platform::DirName(path_) + "/" + copies[0];
  // The copy holds the file as it was before the save, bad records included.
  EXPECT_EQ(platform::ReadFile(copy).value_or(""), original);
  struct stat st;
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The copy is logged during the save, after the two lines from the load, so it is the last one.
  EXPECT_NE(log_.back().find(copies[0]), std::string::npos) << log_.back();
  std::string written = FileBytes();
  // The colon and brace make the search match an account's key and not the same text as an
  // account_id value.
  for (const char* id : {"\"a\":{", "\"d\":{", "\"e\":{"}) {
    EXPECT_NE(written.find(id), std::string::npos) << written;
  }
  EXPECT_EQ(written.find("\"bad\""), std::string::npos) << written;
  // The unreadable records' secrets are where they were.
  EXPECT_EQ(secrets_->entries["sign-in/bad/access_token"], "AT-bad");
  // These survive because the load never listed "bad" and "c" among the stored ids, so the save
  // did not see them as dropped.
  EXPECT_EQ(secrets_->entries["sign-in/bad/refresh_token"], "RT-bad");
  EXPECT_EQ(secrets_->entries["sign-in/c/access_token"], "AT-c");
  EXPECT_EQ(secrets_->entries["sign-in/a/access_token"], "AT-a");

  // Only the first write copies.
  ASSERT_TRUE(vaults->SaveVault(*vault).ok());
  // The first copy cleared the pending flag, so the second save must add no other.
  size_t after = 0;
  for (const std::string& name : platform::ListDir(platform::DirName(path_)).value_or({})) {
    if (name.find(".bak") != std::string::npos) ++after;
  }
  EXPECT_EQ(after, 1u);
}

// A file that cannot be parsed at all is copied too before a sign-in
// replaces it.
TEST_F(SessionFileTest, AnUnparsableFileIsCopiedBeforeItIsReplaced) {
  ASSERT_TRUE(platform::MakeDirs(platform::DirName(path_), 0700).ok());
  // The text is cut off, so it fails in the JSON parser, before any record is looked at.
  ASSERT_TRUE(platform::WriteFile(path_, "{\"version\":2,\"accounts\":{\"a\":", 0600).ok());
  std::shared_ptr<Store> store = Open();
  auto* vaults = dynamic_cast<VaultStore*>(store.get());
  // The failed load has to come first: it is what marks the file for copying.
  ASSERT_FALSE(vaults->LoadVault().ok());
  Vault vault;
  vault.active_id = "e";
  vault.accounts["e"] = Record("e", "AT-e", "RT-e");
  ASSERT_TRUE(vaults->SaveVault(vault).ok());
  size_t copies = 0;
  for (const std::string& name : platform::ListDir(platform::DirName(path_)).value_or({})) {
    if (name.find(".bak") != std::string::npos) ++copies;
  }
  EXPECT_EQ(copies, 1u);
}

TEST_F(SessionFileTest, WithoutProtectedStorageTokensStayInMemory) {
  // Set before the store is opened, so the very first Put fails and moves the store to memory
  // only.
  secrets_->failing = true;
  std::shared_ptr<Store> store = Open();
  auto* vaults = dynamic_cast<VaultStore*>(store.get());
  Vault vault;
  vault.active_id = "a";
  vault.accounts["a"] = Record("a", "SECRET-AT", "SECRET-RT");
  ASSERT_TRUE(vaults->SaveVault(vault).ok());
  EXPECT_EQ(FileBytes().find("SECRET"), std::string::npos);
  EXPECT_EQ(store->Where(), "file at " + path_ + " (tokens kept in memory only)");
  EXPECT_EQ(store->StorageProblem(), "no D-Bus session bus");
  // Two tokens were saved but there is one line: after the first failure the second token goes to
  // memory without asking the storage.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("sign-in will not persist"), std::string::npos) << log_[0];

  // The same process still has them; a new one has the identities only.
  EXPECT_EQ(vaults->LoadVault()->accounts["a"].access_token, "SECRET-AT");
  platform::Result<Vault> fresh = dynamic_cast<VaultStore*>(Open().get())->LoadVault();
  ASSERT_TRUE(fresh.ok());
  // The new store has nothing in memory and its lookup fails, so the token is empty, yet the load
  // succeeds.
  EXPECT_EQ(fresh->accounts["a"].access_token, "");
  EXPECT_EQ(fresh->accounts["a"].subject, "42");

  // No storage at all reads the same.
  std::shared_ptr<Store> none = NewStore(path_, {.secrets = nullptr, .log = [](std::string_view) {}});
  // Where() itself notices that there is no storage; nothing has been loaded or saved through this
  // store.
  EXPECT_EQ(none->Where(), "file at " + path_ + " (tokens kept in memory only)");
  // Having none is how the program was built, not a failure to tell the user.
  EXPECT_EQ(none->StorageProblem(), "");
}

// The kind of the storage's failure reaches the user with its text: a
// locked keyring met while reading a saved account's tokens.
TEST_F(SessionFileTest, TheStorageFaultKindIsKept) {
  secrets_->entries = {{"sign-in/a/access_token", "AT-a"}};
  std::shared_ptr<Store> writer = Open();
  Vault vault;
  vault.active_id = "a";
  vault.accounts["a"] = Record("a", "AT-a", "RT-a");
  ASSERT_TRUE(dynamic_cast<VaultStore*>(writer.get())->SaveVault(vault).ok());

  // Set after the writer has saved, so the entries exist and the only thing in the way is the
  // lookup.
  secrets_->fault = StorageFault::kLocked;
  std::shared_ptr<Store> store = Open();
  // Asking for the kind does not touch the storage, so the fault has not been met yet.
  EXPECT_EQ(store->StorageProblemKind(), StorageFault::kOther);  // nothing asked yet
  platform::Result<Vault> read = dynamic_cast<VaultStore*>(store.get())->LoadVault();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->accounts["a"].access_token, "");
  // The text and the kind both come from the lookup that failed during the load.
  EXPECT_EQ(store->StorageProblem(), "the keyring stayed locked");
  EXPECT_EQ(store->StorageProblemKind(), StorageFault::kLocked);
  EXPECT_STREQ(StorageFaultName(store->StorageProblemKind()), "locked");
}

// The program's own lookup (the API key's, at start) met a keyring that
// stayed shut: the sign-in then keeps its tokens in memory with that reason
// and asks the keyring nothing more, for saved accounts or new ones.
TEST_F(SessionFileTest, AKeyringThatStayedShutElsewhereKeepsTheTokensInMemory) {
  // The writer stays open through the test, since it is used again after each case to put the file
  // and the entries back.
  secrets_->entries = {{"sign-in/a/access_token", "AT-a"}, {"sign-in/a/refresh_token", "RT-a"}};
  std::shared_ptr<Store> writer = Open();
  Vault vault;
  vault.active_id = "a";
  vault.accounts["a"] = Record("a", "AT-a", "RT-a");
  ASSERT_TRUE(dynamic_cast<VaultStore*>(writer.get())->SaveVault(vault).ok());

  struct Case {
    StorageFault fault;
    std::string text;
  } cases[] = {
      {StorageFault::kRefused, "unlocking the keyring was refused"},
      {StorageFault::kLocked, "the keyring stayed locked (it was not unlocked within 2 minutes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The log belongs to the fixture, so lines from the case before would spoil the count below.
    log_.clear();
    std::shared_ptr<Store> store = Open();
    store->StorageFailed(platform::Error::WithDetail(c.text, c.fault));
    // A second report does not replace the first.
    store->StorageFailed(platform::Error::WithDetail("later", StorageFault::kOther));
    // Taken after the reports, so any lookup or Put by the calls that follow would show as a
    // difference.
    const int lookups = secrets_->lookups, puts = secrets_->puts;
    EXPECT_EQ(store->StorageProblem(), c.text);
    EXPECT_EQ(store->StorageProblemKind(), c.fault);
    EXPECT_EQ(store->Where(), "file at " + path_ + " (tokens kept in memory only)");
    auto* vaults = dynamic_cast<VaultStore*>(store.get());
    platform::Result<Vault> read = vaults->LoadVault();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->accounts["a"].access_token, "") << "the saved tokens stay in the keyring";
    EXPECT_EQ(read->accounts["a"].subject, "42");
    // A new sign-in lasts while the process runs, never in the file.
    Vault signed_in = *read;
    signed_in.accounts["b"] = Record("b", "AT-b", "RT-b");
    signed_in.active_id = "b";
    // Account "a" is saved here with empty tokens. While the storage is in use that would remove
    // its entries; in memory only mode Remove is not called, so they stay.
    ASSERT_TRUE(vaults->SaveVault(signed_in).ok());
    EXPECT_EQ(FileBytes().find("AT-b"), std::string::npos);
    // "b" comes back from this store's own memory, as neither the file nor the storage has its
    // token.
    EXPECT_EQ(vaults->LoadVault()->accounts["b"].access_token, "AT-b");
    EXPECT_EQ(secrets_->lookups, lookups);
    EXPECT_EQ(secrets_->puts, puts);
    // One line in spite of two reports, a load and a save, and it gives the first reason.
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find(c.text), std::string::npos) << log_[0];
    // The next case starts from the one saved account again.
    ASSERT_TRUE(dynamic_cast<VaultStore*>(writer.get())->SaveVault(vault).ok());
  }

  // Without it, the same file's tokens are read from the keyring.
  platform::Result<Vault> read = dynamic_cast<VaultStore*>(Open().get())->LoadVault();
  // The fault was reported to the other stores alone; this one starts afresh and asks the storage
  // as usual.
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->accounts["a"].access_token, "AT-a");
}

// Load, Save and Clear handle a single account on top of the vault.
TEST_F(SessionFileTest, SingleRecordOperations) {
  std::shared_ptr<Store> store = Open();
  EXPECT_TRUE(store->Load().error().SameAs(ErrNotSignedIn()));
  // With an empty account id the record is filed under "legacy", which Save also makes the active
  // id, so Load finds it again.
  Tokens t = Record("", "A", "");
  ASSERT_TRUE(store->Save(t).ok());
  platform::Result<Tokens> back = store->Load();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->access_token, "A");
  EXPECT_NE(FileBytes().find("\"active_id\":\"legacy\""), std::string::npos);
  ASSERT_TRUE(store->Clear().ok());
  EXPECT_FALSE(platform::FileExists(path_));
}

}  // namespace
}  // namespace auth
