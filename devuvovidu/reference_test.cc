/*
 * Checks how folders are attached to a project as references and what can then be read through
 * them. Attach stores a resolved folder under the next "reference-N" name, and Reference answers
 * with a listing, wrapped file text or an error. The tests therefore depend on the order of their
 * Attach calls: the number in a table row is the position of the call. Most rows look for
 * refusals, by plain names, through links and through folders that themselves lie in protected
 * places.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "devuvovidu/status_testing.h"
#include "internal/audit/private_folders.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Folds both outcomes into one string, so a table can hold listings, file contents and errors in
// the same column.
std::string Answer(const platform::Result<std::string>& r) {
  return r.ok() ? *r : "error: " + r.error().text();
}

class AttachTest : public TeamTest {};

// Attaches three times with success, then tries folders that must be refused, and checks that the
// refusals leave the stored state as it was.
TEST_F(AttachTest, Table) {
  p_.Mkdir("designs");
  p_.Write("notes.txt", "x");
  TempProject outside;
  // A link inside the project that leads out of it; Attach resolves links first, so the stored
  // path is the target and not p_/linked.
  p_.Link("linked", outside.root());

  auto first = store_->Attach("designs");
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = store_->Attach("linked");
  ASSERT_TRUE(second.ok()) << second.error().text();
  // The same folder again, now as an absolute path. Attach does not look for duplicates, so it
  // gets a name of its own.
  auto twice = store_->Attach(p_.Path("designs"));
  ASSERT_TRUE(twice.ok()) << twice.error().text();
  EXPECT_THAT(twice->references, ElementsAre(Pair("reference-1", p_.Path("designs")),
                                             Pair("reference-2", outside.root()),
                                             Pair("reference-3", p_.Path("designs"))));
  // Each successful Attach adds one to the revision, so three calls give 3.
  EXPECT_EQ(twice->revision, 3);
  // The first answer knew one reference and the last knows three; these gate hashes must change
  // with the set of references.
  for (const char* gate : {"design", "spec", "release"}) {
    EXPECT_NE(twice->gates.at(gate), first->gates.at(gate)) << gate;
  }
  EXPECT_EQ(Stored().references, twice->references);  // sealed, so they load

  struct Case {
    const char* folder;
    const char* error;
  } cases[] = {
      {".", "reference must be another directory"},
      {"", "reference must be another directory"},
      {"designs/..", "reference must be another directory"},
      {"notes.txt", "reference must be another directory"},
  };
  // The first three rows resolve to the project root itself, which cannot be its own reference;
  // the last is a file.
  for (const Case& c : cases) {
    auto r = store_->Attach(c.folder);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.error) << c.folder;
  }
  auto missing = store_->Attach("nowhere");
  ASSERT_FALSE(missing.ok());
  // The path is resolved before anything else, so a missing folder gives a not-found error rather
  // than the text used in the table.
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
  // Still 3: the refusals return before the state is locked and changed.
  EXPECT_EQ(Stored().revision, 3);
}

class ReferenceTest : public TeamTest {
 protected:
  // Fills the reference folder with plain files beside protected ones, then attaches it as
  // reference-1. Tests that attach more folders start at reference-3.
  void SetUp() override {
    ref_.Write("a.txt", "hello");
    ref_.Write("sub/b.txt", "b");
    ref_.Write(".env", "SECRET=1");
    ref_.Write(".env.local", "SECRET=1");
    // Listings compare the ".env" prefix with its letter case, while a read lowers the name first,
    // so this one entry behaves differently in the two.
    ref_.Write(".ENV.x", "listed, not readable");
    ref_.Write(".environment", "hidden from listings");
    ref_.Write(".git/config", "[core]");
    ref_.Write("node_modules/x/index.js", "x");
    ref_.Write("vendor/autoload.php", "x");
    ref_.Write(".ssh/id_rsa", "key");
    ref_.Write(".aws/credentials", "key");
    ref_.Write("auth.json", "{}");
    ref_.Write("Credentials.json", "{}");
    ref_.Write(".venv/bin/python", "x");
    // Exactly the limit of 200000 bytes, which is still served; the next file is one byte over.
    ref_.Write("ok.txt", std::string(200000, 'o'));
    ref_.Write("big.txt", std::string(200001, 'b'));
    // Links are left out of listings but followed when read, so this name is missing from the
    // listing and still answers with the text of a.txt.
    ref_.Link("link.txt", "a.txt");
    // The name itself is harmless; the refusal has to come from the resolved path, which contains
    // .git.
    ref_.Link("meta", ".git");
    ref_.Write("under/.aws/notes/n.txt", "n");
    ASSERT_TRUE(store_->Attach(ref_.root()).ok());
    // Attaching succeeds even below .aws. The refusal comes later, when Reference looks at the
    // pieces of the folder's own path.
    ASSERT_TRUE(store_->Attach(ref_.Path("under/.aws/notes")).ok());
  }
  TempProject ref_;
};

// Protected names are tested on the path as given and again on the resolved one.
// "sub/../.git/config" already fails as given, "meta/config" after its link is followed, and
// "../outside" names nothing protected and so reaches the check for leaving the folder.
TEST_F(ReferenceTest, Table) {
  const std::string not_design = "error: credentials and Git metadata are not design references";
  struct Case {
    const char* name;
    const char* path;
    std::string answer;
  } cases[] = {
      {"reference-1", "", ".ENV.x\na.txt\nbig.txt\nok.txt\nsub/\nunder/"},
      {"reference-1", "sub", "b.txt"},
      {"reference-1", "sub/", "b.txt"},
      {"reference-1", "a.txt", "<reference-data>\nhello\n</reference-data>"},
      {"reference-1", "./sub//b.txt", "<reference-data>\nb\n</reference-data>"},
      {"reference-1", "link.txt", "<reference-data>\nhello\n</reference-data>"},
      {"reference-1", "ok.txt",
       "<reference-data>\n" + std::string(200000, 'o') + "\n</reference-data>"},
      {"reference-1", "big.txt", "error: reference file exceeds 200 KB"},
      {"reference-1", ".env", not_design},
      {"reference-1", ".ENV", not_design},
      {"reference-1", ".env.local", not_design},
      {"reference-1", ".ENV.x", not_design},
      {"reference-1", ".git/config", not_design},
      {"reference-1", "sub/../.git/config", not_design},
      {"reference-1", "sub\\..\\.git", not_design},
      {"reference-1", "meta/config", not_design},  // .git reached through a link
      {"reference-1", ".ssh", not_design},
      {"reference-1", ".ssh/id_rsa", not_design},
      {"reference-1", ".aws/credentials", not_design},
      {"reference-1", "auth.json", not_design},
      {"reference-1", "Credentials.json", not_design},
      {"reference-1", "node_modules", not_design},
      {"reference-1", "node_modules/x/index.js", not_design},
      {"reference-1", "vendor/autoload.php", not_design},
      {"reference-1", ".venv/bin/python", not_design},
      {"reference-1", "../outside", "error: path escapes workspace"},
      {"reference-2", "", not_design},  // a folder below .aws
      {"reference-2", "n.txt", not_design},
      {"reference-3", "", "error: reference is not attached by the user"},
      {"design", "", "error: reference is not attached by the user"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Answer(store_->Reference(c.name, c.path)), c.answer) << c.name << " " << c.path;
  }
  // The message carries the path of a temporary folder, so just its start is compared.
  EXPECT_THAT(Answer(store_->Reference("reference-1", "missing.txt")),
              ::testing::StartsWith("error: stat "));
}

// The names f1000 to f1599 have equal length, so text order is number order.
TEST_F(ReferenceTest, ListingsStopAt500Entries) {
  for (int i = 0; i < 600; ++i) ref_.Write("many/f" + std::to_string(1000 + i), "");
  std::string listing = Answer(store_->Reference("reference-1", "many"));
  // 500 entries are joined by 499 newlines, with none at the end.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 499);
  EXPECT_EQ(listing.substr(0, 5), "f1000");
  // ListFolder stops at 500 before it sorts, so ending at f1499 also relies on platform::ListDir
  // giving the names in order.
  EXPECT_EQ(listing.substr(listing.size() - 5), "f1499");
  ref_.Mkdir("empty");
  // An empty folder is a success with an empty answer, not an error.
  EXPECT_EQ(Answer(store_->Reference("reference-1", "empty")), "");
}

// Writes a reference straight into the state file, without the seal that Attach adds. Loading must
// drop that entry and keep the sealed one beside it, which the second check proves.
TEST_F(ReferenceTest, AHandWrittenReferenceIsNotAttached) {
  State state = Stored();
  state.references["reference-9"] = ref_.root();
  p_.Write(".quarnel/team/state.json", EncodeState(state));
  EXPECT_EQ(Answer(store_->Reference("reference-9", "a.txt")),
            "error: reference is not attached by the user");
  EXPECT_EQ(Answer(store_->Reference("reference-1", "a.txt")),
            "<reference-data>\nhello\n</reference-data>");
}

// A home folder attached as a reference: the program's own folder in it
// (config.json, the sign-in file) and the configured store root (the
// approval key) stay out of reach, whichever way they are named.
TEST_F(ReferenceTest, TheProgramsOwnSecretsAreNoDesignMaterial) {
  // Stands in for the user's home folder; HOME points to it during the test, so the program's
  // private folders are looked up inside it.
  TempProject home;
  home.Write("designs/a.html", "<p>a</p>");
  home.Write(".ulmor/config.json", R"({"api_key":"sk-plain"})");
  home.Write(".ulmor/session.json", "{}");
  home.Write("varnoc-store/team-approvals.key", "key");
  home.Write("varnoc-store/projects/x.jsonl", "{}");
  home.Link("store-link", "varnoc-store");
  // Leads from a harmless folder back to the home folder, so "designs/up/.ulmor/config.json" is
  // recognised just after links are resolved.
  home.Link("designs/up", "..");
  const char* old_home = std::getenv("HOME");
  // Copied because the setenv call below may invalidate the string getenv returned.
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.root().c_str(), 1);
  // The store root lies outside .ulmor, so it has to be made known to the private folder list
  // separately.
  audit::SetStoreRoot(home.Path("varnoc-store"));
  ASSERT_TRUE(store_->Attach(home.root()).ok());                // reference-3
  // Attach accepts private folders too; the rows for reference-4 and reference-5 show that reading
  // through them is what fails.
  ASSERT_TRUE(store_->Attach(home.Path("varnoc-store")).ok());  // reference-4
  ASSERT_TRUE(store_->Attach(home.Path(".ulmor")).ok());        // reference-5

  const std::string not_design = "error: credentials and Git metadata are not design references";
  struct Case {
    const char* name;
    const char* path;
    std::string answer;
  } cases[] = {
      {"reference-3", "", "designs/"},
      {"reference-3", "designs/a.html", "<reference-data>\n<p>a</p>\n</reference-data>"},
      {"reference-3", ".ulmor", not_design},
      {"reference-3", ".ulmor/config.json", not_design},
      {"reference-3", "./.ulmor/../.ulmor/session.json", not_design},
      {"reference-3", "varnoc-store", not_design},
      {"reference-3", "varnoc-store/team-approvals.key", not_design},
      {"reference-3", "store-link/team-approvals.key", not_design},  // through a link
      {"reference-3", "designs/up/.ulmor/config.json", not_design},
      {"reference-4", "", not_design},
      {"reference-4", "team-approvals.key", not_design},
      {"reference-5", "config.json", not_design},
  };
  // The listing of the home folder shows "designs/" alone: the two private folders are filtered by
  // path, and the link to the store is skipped as a link.
  for (const Case& c : cases) {
    EXPECT_EQ(Answer(store_->Reference(c.name, c.path)), c.answer) << c.name << " " << c.path;
  }
  // The store root and HOME belong to the whole process, so both are put back for the tests that
  // run later.
  audit::SetStoreRoot("");
  // A variable that was not set must be removed again, as an empty HOME is not the same as none.
  if (old_home != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// A home folder attached as a reference: the files of the credential list
// are neither served nor listed, also when a reference folder starts inside
// one of their paths; their plain neighbours are.
TEST_F(ReferenceTest, AHomeFolderServesNoCredentials) {
  // Mixes credential files with plain neighbours in the same folders, such as nvim beside gh under
  // .config, so that refusing too much fails the test as well.
  TempProject home;
  home.Write(".gnupg/private-keys-v1.d/A1.key", "key");
  home.Write(".config/gh/hosts.yml", "oauth_token: gho_x");
  home.Write(".config/nvim/init.lua", "-- vim");
  home.Write(".kube/config", "token: x");
  home.Write(".docker/config.json", R"({"auths":{}})");
  home.Write(".bash_history", "export TOKEN=x");
  home.Write(".bashrc", "alias ll=ls");
  home.Write(".npmrc", "//registry/:_authToken=x");
  home.Write("designs/a.html", "<p>a</p>");
  // The link target is relative to designs, so "designs/gh/hosts.yml" resolves to
  // .config/gh/hosts.yml.
  home.Link("designs/gh", "../.config/gh");
  ASSERT_TRUE(store_->Attach(home.root()).ok());              // reference-3
  // Splits a protected path between folder and request: "gh/hosts.yml" says little alone, and is
  // recognised when joined to the .config folder.
  ASSERT_TRUE(store_->Attach(home.Path(".config")).ok());     // reference-4
  // Here the reference folder is itself a protected path, so even the empty path, which asks for
  // its listing, is refused.
  ASSERT_TRUE(store_->Attach(home.Path(".config/gh")).ok());  // reference-5

  const std::string not_design = "error: credentials and Git metadata are not design references";
  struct Case {
    const char* name;
    const char* path;
    std::string answer;
  } cases[] = {
      {"reference-3", "", ".bashrc\n.config/\ndesigns/"},
      {"reference-3", ".gnupg/private-keys-v1.d/A1.key", not_design},
      {"reference-3", ".gnupg/private-keys-v1.d", not_design},
      {"reference-3", ".config/gh/hosts.yml", not_design},
      {"reference-3", ".CONFIG/GH/hosts.yml", not_design},
      {"reference-3", ".kube/config", not_design},
      {"reference-3", ".docker/config.json", not_design},
      {"reference-3", ".bash_history", not_design},
      {"reference-3", ".npmrc", not_design},
      {"reference-3", "designs/gh/hosts.yml", not_design},  // through a link
      {"reference-3", ".config", "nvim/"},
      {"reference-3", ".config/nvim/init.lua", "<reference-data>\n-- vim\n</reference-data>"},
      {"reference-3", ".bashrc", "<reference-data>\nalias ll=ls\n</reference-data>"},
      {"reference-3", "designs/a.html", "<reference-data>\n<p>a</p>\n</reference-data>"},
      {"reference-4", "", "nvim/"},
      {"reference-4", "gh/hosts.yml", not_design},
      {"reference-4", "gh", not_design},
      {"reference-5", "hosts.yml", not_design},
      {"reference-5", "", not_design},
  };
  // .config is served in part: its listing shows "nvim/" and leaves out gh, because the filter
  // looks at the full path of an entry and not at its name alone.
  for (const Case& c : cases) {
    EXPECT_EQ(Answer(store_->Reference(c.name, c.path)), c.answer) << c.name << " " << c.path;
  }
}

}  // namespace
}  // namespace devuvovidu
