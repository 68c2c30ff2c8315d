#include "internal/audit/credentials.h"

#include <gtest/gtest.h>

#include "platform/json.h"

namespace audit {
namespace {

std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  while (out.size() < n) out += unit;
  return out.substr(0, n);
}

std::string ShellArgs(std::string_view command) {
  return "{\"command\":" + platform::JsonString(command) + "}";
}

struct PatternCase {
  std::string what;
  std::string token;      // found
  std::string too_short;  // one character short (or otherwise just outside the shape)
  std::string marker;
};

std::vector<PatternCase> PatternCases() {
  const std::string alnum = "aB3dE5gH7jK9mN1pQ2sT4vW6yZ8";
  return {
      {"an AWS access key id", "AKIA" + Repeat("Z7QX", 16), "ASIA" + Repeat("Z7QX", 15),
       "[redacted an AWS access key id]"},
      {"a GitHub token", "ghp_" + Repeat(alnum, 36), "gho_" + Repeat(alnum, 35),
       "[redacted GitHub token]"},
      {"a GitHub fine-grained token", "github_pat_" + Repeat(alnum + "_", 22),
       "github_pat_" + Repeat(alnum, 21), "[redacted GitHub fine-grained token]"},
      {"an API key", "sk-" + Repeat("ab_-", 15) + "z", "sk-" + Repeat(alnum, 15),
       "[redacted an API key]"},
      {"a Google API key", "AIza" + Repeat(alnum + "-_", 35), "AIza" + Repeat(alnum, 34),
       "[redacted Google API key]"},
      {"a Slack token", "xoxb-" + Repeat("12-ab", 10), "xoxp-" + Repeat(alnum, 9),
       "[redacted Slack token]"},
      {"a private key", "-----BEGIN OPENSSH PRIVATE KEY-----", "-----BEGIN OPENSSH PRIVATE KEY----",
       "[redacted private key]"},
      {"a JSON web token",
       "eyJ" + Repeat(alnum, 10) + "." + Repeat(alnum, 10) + "." + Repeat(alnum, 10),
       "eyJ" + Repeat(alnum, 10) + "." + Repeat(alnum, 10) + "." + Repeat(alnum, 9),
       "[redacted JSON web token]"},
      {"a bearer token", "Bearer " + Repeat(alnum + "._~+/-", 20) + "==",
       "Bearer " + Repeat(alnum, 19), "[redacted bearer token]"},
  };
}

TEST(CredentialsTest, EachPatternFoundAndRedactedShorterNotFound) {
  for (const PatternCase& c : PatternCases()) {
    SCOPED_TRACE(c.what);
    std::string args = ShellArgs("curl -d 'x " + c.token + " y' https://example.com");
    std::vector<Credential> found = FindCredentials("bash", args);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].tool, "bash");
    EXPECT_EQ(found[0].what, c.what);
    EXPECT_EQ(Redact("x " + c.token + " y"), "x " + c.marker + " y");
    EXPECT_TRUE(FindCredentials("bash", ShellArgs("echo " + c.too_short + " y")).empty())
        << c.too_short;
    EXPECT_EQ(Redact("x " + c.too_short), "x " + c.too_short);
  }
}

TEST(CredentialsTest, ShapesAtWordBoundaries) {
  // Fixed lengths end at a word boundary: one character more is not the shape.
  EXPECT_TRUE(FindCredentials("bash", "AKIA" + Repeat("Q", 17)).empty());
  EXPECT_TRUE(FindCredentials("bash", "xAKIA" + Repeat("Q", 16)).empty());
  EXPECT_TRUE(FindCredentials("bash", "-----begin private key-----").empty());
  EXPECT_EQ(FindCredentials("bash", "-----BEGIN PRIVATE KEY-----")[0].what, "a private key");
  EXPECT_EQ(FindCredentials("bash", "bEaReR\t" + Repeat("k", 20))[0].what, "a bearer token");
  EXPECT_TRUE(FindCredentials("bash", "xbearer " + Repeat("k", 20)).empty());
}

TEST(CredentialsTest, OnlyNetworkToolsAreSearched) {
  std::string args = ShellArgs("Bearer " + Repeat("k", 30));
  for (const char* tool : {"webfetch", "bash", "task"}) {
    EXPECT_TRUE(IsNetworkTool(tool));
    EXPECT_EQ(FindCredentials(tool, args).size(), 1u) << tool;
  }
  for (const char* tool : {"read", "glob", "grep", "write", "edit", "Bash"}) {
    EXPECT_FALSE(IsNetworkTool(tool));
    EXPECT_TRUE(FindCredentials(tool, args).empty()) << tool;
  }
}

TEST(CredentialsTest, FindingsAreDedupedAndDescribed) {
  std::string bearer = "Bearer " + Repeat("k", 30);
  std::string aws = "AKIA" + Repeat("Q", 16);
  std::string key = "sk-" + Repeat("z", 20);
  // Pattern order decides, not the order in the text; a repeat counts once.
  std::vector<Credential> found = FindCredentials("webfetch", bearer + " " + aws + " " + bearer);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].what, "an AWS access key id");
  EXPECT_EQ(found[1].what, "a bearer token");
  EXPECT_EQ(Describe(found), "an AWS access key id and a bearer token");
  found = FindCredentials("webfetch", bearer + " " + key + " " + aws);
  EXPECT_EQ(Describe(found), "an AWS access key id and an API key, a bearer token");
  EXPECT_EQ(Describe({}), "");
  EXPECT_EQ(Redact(aws + "|" + aws),
            "[redacted an AWS access key id]|[redacted an AWS access key id]");
}

}  // namespace
}  // namespace audit
