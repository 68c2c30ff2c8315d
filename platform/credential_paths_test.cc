/*
 * Tests the credential list from three sides: single paths and names against expected answers, the
 * list's entries against the rules the header gives for them, and the places worked out for a home
 * folder. Home folders are passed as plain strings, with the unusable ones ("", "/", relative)
 * expected to leave only the absolute entries.
 */
#include "platform/credential_paths.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace platform {
namespace {

TEST(CredentialPaths, NamesAndRuns) {
  const struct {
    const char* path;
    bool credential;
  } kCases[] = {
      {".ssh", true},
      {".SSH/config", true},
      {"/home/u/.ssh/id_ed25519", true},
      {"keys/id_rsa.pub", true},  // a family
      {"id_rsa_work", true},
      {".gnupg/private-keys-v1.d/ABC.key", true},
      {".config/gh/hosts.yml", true},
      {"/home/u/.config/gh", true},
      {".config\\gh\\hosts.yml", true},
      {".kube/config", true},
      {".docker/config.json", true},
      {".bash_history", true},
      {"sub/.zsh_history", true},
      {".local/share/keyrings/login.keyring", true},
      {"./.npmrc", true},
      {"src/credentials.json", true},
      {"/etc/shadow", true},
      {"/etc//sudoers.d/x", false},  // another file of /etc
      {"/etc/sudoers/x", true},
      {"etc/shadow", false},  // absolute entries are absolute only
      {".config", false},
      {".config/ghost", false},
      {"gh/hosts.yml", false},
      {".config/nvim/init.lua", false},
      {"src/.sshd.conf", false},
      {"docs/bash_history.md", false},
      {"config.json", false},
      {".env", false},  // environment files are the caller's
      {"", false},
      {"/", false},
  };
  for (const auto& c : kCases) {
    // The path is streamed into the failure text because the line number is the same for every
    // row; EXPECT lets the remaining rows run.
    EXPECT_EQ(IsCredentialPath(c.path), c.credential) << c.path;
  }
  EXPECT_TRUE(IsCredentialName(".Bash_History"));
  EXPECT_TRUE(IsCredentialName("id_dsa.old"));
  // ".config" and "gh" are pieces of the entry ".config/gh", so neither counts when it stands
  // alone. Only IsCredentialPath, which sees the neighbouring pieces, can match such an entry.
  EXPECT_FALSE(IsCredentialName(".config"));
  EXPECT_FALSE(IsCredentialName("gh"));
}

TEST(CredentialPaths, EveryEntryIsACredentialPathAndUnique) {
  std::set<std::string> seen;
  for (const CredentialPath& e : CredentialPaths()) {
    EXPECT_TRUE(IsCredentialPath(e.path)) << e.path;
    // insert() gives false in its second part when the path was seen before, which is how a
    // duplicate entry shows.
    EXPECT_TRUE(seen.insert(std::string(e.path)).second) << e.path;
    // A family is matched against the beginning of one path element, and an element holds no "/",
    // so a family entry with several pieces could not match as a name.
    EXPECT_FALSE(e.family && std::string_view(e.path).find('/') != std::string_view::npos)
        << e.path;
  }
  // The audit's order comes first.
  ASSERT_GE(CredentialPaths().size(), 3u);
  EXPECT_EQ(CredentialPaths()[0].path, ".ssh");
  EXPECT_EQ(CredentialPaths()[4].path, ".docker/config.json");
}

TEST(CredentialPaths, HomePlaces) {
  // The slash at the end must not be doubled: the places below are expected as "/home/u/.ssh", not
  // "/home/u//.ssh".
  std::vector<CredentialPlace> places = HomeCredentialPaths("/home/u/");
  std::set<std::string> paths;
  for (const CredentialPlace& p : places) paths.insert(p.path);
  for (const char* want :
       {"/home/u/.ssh", "/home/u/.gnupg", "/home/u/.config/gh", "/home/u/.kube", "/home/u/.docker",
        "/home/u/.bash_history", "/home/u/.ulmor", "/home/u/.npmrc", "/etc/shadow"}) {
    EXPECT_EQ(paths.count(want), 1u) << want;
  }
  // Covered by the folders around them, and names that are not places.
  for (const char* absent : {"/home/u/.docker/config.json", "/home/u/.ulmor/session.json",
                             "/home/u/id_rsa", "/home/u/credentials.json"}) {
    EXPECT_EQ(paths.count(absent), 0u) << absent;
  }
  // ".ssh" is the list's first entry and lies in the home, so list order puts it first here too.
  EXPECT_EQ(places.front().path, "/home/u/.ssh");
  EXPECT_TRUE(places.front().folder);
  std::vector<CredentialPlace> bare = HomeCredentialPaths("");
  // This is an ASSERT because bare[0] is read next. The two places are the absolute entries, so
  // adding another one to the list changes all three counts below.
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].path, "/etc/shadow");
  EXPECT_EQ(HomeCredentialPaths("/").size(), 2u);
  EXPECT_EQ(HomeCredentialPaths("home/u").size(), 2u);
}

}  // namespace
}  // namespace platform
