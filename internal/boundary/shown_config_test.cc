#include "internal/boundary/shown_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/boundary/test_tree.h"
#include "platform/files.h"

namespace boundary {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(GitEntryShownTest, SecretsAndProgramsAreDroppedEverydaySettingsKept) {
  struct Case {
    const char* key;
    const char* value;
    bool shown;
  };
  const Case cases[] = {
      // Identity, aliases, includes and everyday settings.
      {"user.name", "Person", true},
      {"user.email", "p@example.com", true},
      {"user.signingkey", "ABCDEF", true},
      {"alias.st", "status -sb", true},
      {"alias.up", "!git pull --rebase", true},
      {"include.path", "~/.gitconfig-work", true},
      {"includeif.gitdir:~/code/.path", "code.gitconfig", true},
      {"init.defaultbranch", "main", true},
      {"pull.rebase", "true", true},
      {"core.autocrlf", "input", true},
      {"core.excludesfile", "~/.gitignore_global", true},
      {"url.git@github.com:.insteadof", "https://github.com/", true},
      {"http.https://example.com/.sslverify", "false", true},
      {"core.hookspath", ".husky", true},
      {"core.hookspath", "/work/app/hooks", true},
      // Secrets.
      {"http.extraheader", "Authorization: Bearer T", false},
      {"http.https://example.com/.extraheader", "Authorization: Basic T", false},
      {"credential.helper", "store", false},
      {"credential.https://example.com.username", "me", false},
      {"sendemail.smtppass", "pw", false},
      {"sendemail.smtpserver", "/usr/bin/msmtp", false},
      {"sendemail.tocmd", "./who", false},
      {"github.token", "ghp_x", false},
      {"hub.oauthtoken", "x", false},
      {"url.https://u:tok@example.com/.insteadof", "https://example.com/", false},
      {"url.https://TOKEN@example.com/.insteadof", "gh:", false},
      {"remote.origin.url", "https://u:p@example.com/r.git", false},
      {"http.proxy", "http://u:p@proxy:3128", false},
      // What runs a program.
      {"core.fsmonitor", "./watch", false},
      {"core.hookspath", "/elsewhere/hooks", false},
      {"core.hookspath", "~/.githooks", false},
      {"core.sshcommand", "ssh -i k", false},
      {"core.gitproxy", "./proxy", false},
      {"core.askpass", "./ask", false},
      {"core.pager", "less", false},
      {"core.editor", "vim", false},
      {"sequence.editor", "vim", false},
      {"pager.log", "./p", false},
      {"difftool.x.cmd", "./d", false},
      {"mergetool.x.cmd", "./m", false},
      {"diff.external", "./d", false},
      {"diff.x.textconv", "./t", false},
      {"diff.x.command", "./c", false},
      {"merge.x.driver", "./m %A", false},
      {"filter.lfs.process", "git-lfs filter-process", false},
      {"filter.lfs.clean", "git-lfs clean", false},
      {"filter.lfs.smudge", "git-lfs smudge", false},
      {"filter.lfs.required", "true", false},
      {"lfs.customtransfer.x.path", "./t", false},
      {"lfs.extension.x.clean", "./c", false},
      {"protocol.ext.allow", "always", false},
      {"protocol.allow", "always", false},
      {"url.ext::sh -c x.insteadof", "https://example.com/", false},
      {"url.https://example.com/.insteadof", "fd::3", false},
      {"remote.origin.url", "ext::sh -c x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GitEntryShown({c.key, c.value, true}, "/work/app"), c.shown)
        << c.key << " = " << c.value;
  }
}

// The copy reads back in git as the kept entries, in order, with values
// that need quoting intact.
TEST(FilteredGitConfigTest, GitReadsBackTheKeptEntries) {
  TestTree tree;
  tree.Write(
      "gitconfig",
      "[user]\n\tname = \"Pat \\\"Q\\\" Person\"\n\temail = p@example.com\n"
      "[http \"https://example.com/\"]\n\textraHeader = Authorization: Bearer SECRET\n"
      "\tsslVerify = false\n"
      "[alias]\n\tlg = log --graph ; a comment\n\tx = \"!f() { echo \\\"$1\\\\t\\\"; }; f\"\n"
      "[core]\n\tbare\n\tfsmonitor = ./watch\n"
      "[includeIf \"gitdir:~/co de/\"]\n\tpath = code.gitconfig\n");
  const std::vector<GitConfigEntry> read = ReadGitConfigEntries(tree.At("gitconfig"));
  ASSERT_FALSE(read.empty());
  const std::string copy = FilteredGitConfig(read, "/work/app");
  EXPECT_THAT(copy, Not(HasSubstr("SECRET")));
  EXPECT_THAT(copy, Not(HasSubstr("watch")));
  tree.Write("copy", copy);
  std::vector<std::string> expected, got;
  for (const GitConfigEntry& e : read) {
    if (GitEntryShown(e, "/work/app"))
      expected.push_back(e.key + "=" + e.value + (e.has_value ? "" : "(bare)"));
  }
  for (const GitConfigEntry& e : ReadGitConfigEntries(tree.At("copy"))) {
    got.push_back(e.key + "=" + e.value + (e.has_value ? "" : "(bare)"));
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(expected.size(), 7u);
}

TEST(FilteredCargoConfigTest, TokensAndLoginsAreLeftOut) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"[registry]\ntoken = \"SECRET\"\ndefault = \"crates-io\"\n",
       "[\"registry\"]\n\"default\" = \"crates-io\"\n"},
      {"[registries.corp]\nindex = \"sparse+https://corp/\"\ntoken = 'SECRET'\n",
       "[\"registries\".\"corp\"]\n\"index\" = \"sparse+https://corp/\"\n"},
      {"[registry]\nglobal-credential-providers = [\n  \"cargo:token\",\n  \"SECRET\"\n]\n"
       "[build]\njobs = 4\n",
       "[\"registry\"]\n[\"build\"]\n\"jobs\" = 4\n"},
      {"[registries]\ncorp = { index = \"https://u:SECRET@corp/index\" }\n[net]\nretry = 2\n",
       "[\"registries\"]\n\"corp\" = { \"index\" = \"https://corp/index\" }\n[\"net\"]\n"
       "\"retry\" = 2\n"},
      {"[registry]\ntoken = \"\"\"\nSECRET\n\"\"\"\n[term]\nverbose = true\n",
       "[\"registry\"]\n[\"term\"]\n\"verbose\" = true\n"},
      // An inline table and an escaped key.
      {"[registries]\nacme = { index = \"https://acme/\", token = \"SECRET\" }\n",
       "[\"registries\"]\n\"acme\" = { \"index\" = \"https://acme/\" }\n"},
      {"[registries.acme]\n\"\\u0074oken\" = \"SECRET\"\n", "[\"registries\".\"acme\"]\n"},
      {"registries.acme.\"to\\u006Ben\" = \"SECRET\"\nregistries.acme.index = \"i\"\n",
       "\"registries\".\"acme\".\"index\" = \"i\"\n"},
      {"[registries.\"\\u0074oken\"]\nindex = \"SECRET\"\n", ""},
      // The programs cargo runs.
      {"[target.x86_64-unknown-linux-gnu]\nlinker = \"clang\"\nrustflags = [\"-C\", \"x\"]\n",
       "[\"target\".\"x86_64-unknown-linux-gnu\"]\n\"rustflags\" = [\"-C\", \"x\"]\n"},
      {"[build]\nrustc-wrapper = \"/tmp/w\"\n", "[\"build\"]\n"},
      // What does not parse shows nothing.
      {"[registry]\ntoken = \"SECRET\n", ""},
      {"token \"SECRET\"\n", ""},
      {"a = \"\\q SECRET\"\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilteredCargoConfig(c.text), c.shown) << c.text;
  }
}

}  // namespace
}  // namespace boundary
