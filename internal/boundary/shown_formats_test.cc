#include "internal/boundary/shown_formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace boundary {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(CredentialKeyNameTest, NamesThatHoldALogin) {
  struct Case {
    const char* name;
    bool credential;
  };
  const Case cases[] = {
      {"token", true},      {"_authToken", true},  {"_auth", true},
      {"_password", true},  {"apikey", true},      {"api-key", true},
      {"API_KEY", true},    {"oauthtoken", true},  {"oauth", true},
      {"smtppass", true},   {"username", true},    {"client_secret", true},
      {"cookiefile", true}, {"private-key", true}, {"authorization", true},
      {"registry", false},  {"index-url", false},  {"email", false},
      {"name", false},      {"author", false},     {"signingkey", false},
      {"path", false},      {"jobs", false},       {"trusted-host", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CredentialKeyName(c.name), c.credential) << c.name;
}

TEST(FilteredNpmrcTest, RegistriesStayTokensGo) {
  struct Case {
    const char* text;
    const char* shown;
    std::vector<std::string> dropped;
  };
  const Case cases[] = {
      {"registry=http://127.0.0.1:4873/\n//127.0.0.1:4873/:_authToken=SECRET\n",
       "registry=http://127.0.0.1:4873/\n",
       {"127.0.0.1:4873"}},
      {"; comment\n@corp:registry = https://npm.corp.example/\n"
       "//npm.corp.example/:_auth = \"SECRET\"\n//npm.corp.example/:username=me\n"
       "//npm.corp.example/:_password=SECRET\nalways-auth=true\n",
       "@corp:registry=https://npm.corp.example/\n",
       {"npm.corp.example"}},
      {"registry = https://me:SECRET@npm.example/\nsave-exact = true\n",
       "registry=https://npm.example/\nsave-exact=true\n",
       {"npm.example"}},
      {"_authToken=SECRET\nscript-shell=/tmp/sh\nnode-options=--require /tmp/x\n"
       "\"//h/:_authToken\"=SECRET\ninit-module=/tmp/init.js\nfund=false\n",
       "fund=false\n",
       {"h"}},
      {"//h/:certfile=/k/cert\n//h/:keyfile=/k/key\ncafile=/etc/ca.pem\n",
       "cafile=/etc/ca.pem\n",
       {"h"}},
      {"registry=https://npm.example/?token=SECRET\n", "", {}},
  };
  for (const Case& c : cases) {
    // The control: the file itself holds the marker.
    const ShownSettings shown = FilteredNpmrc(c.text);
    EXPECT_TRUE(shown.parsed);
    EXPECT_EQ(shown.text, c.shown) << c.text;
    EXPECT_THAT(shown.dropped_logins, ElementsAreArray(c.dropped)) << c.text;
  }
}

TEST(FilteredIniTest, PipIndexesStayLoginsGo) {
  struct Case {
    const char* text;
    const char* shown;
    std::vector<std::string> dropped;
    bool parsed;
  };
  const Case cases[] = {
      {"[global]\nindex-url = http://127.0.0.1:8080/simple/\ntimeout: 30\n",
       "[global]\nindex-url = http://127.0.0.1:8080/simple/\ntimeout = 30\n",
       {},
       true},
      {"[global]\nindex-url = https://u:SECRET@pypi.corp/simple\nextra-index-url =\n"
       "    https://a:SECRET@one.example/simple\n    https://two.example/simple\n",
       "[global]\nindex-url = https://pypi.corp/simple\nextra-index-url =\n"
       "    https://one.example/simple\n    https://two.example/simple\n",
       {"pypi.corp", "one.example"},
       true},
      {"# c\n[install]\nkeyring-provider = subprocess\nclient-cert = /k.pem\npassword = SECRET\n"
       "trusted-host = pypi.corp\n",
       "[install]\ntrusted-host = pypi.corp\n",
       {},
       true},
      {"[global]\nheader = Authorization: Bearer SECRET\n", "[global]\n", {}, true},
      {"index-url = https://u:SECRET@x/\n", "", {}, false},
      {"[global\nindex-url = SECRET\n", "", {}, false},
  };
  for (const Case& c : cases) {
    const ShownSettings shown = FilteredIni(c.text);
    EXPECT_EQ(shown.parsed, c.parsed) << c.text;
    EXPECT_EQ(shown.text, c.shown) << c.text;
    EXPECT_THAT(shown.dropped_logins, ElementsAreArray(c.dropped)) << c.text;
  }
}

TEST(WithoutUrlLoginsTest, TheUserPartGoes) {
  std::vector<std::string> hosts;
  EXPECT_EQ(WithoutUrlLogins("a https://u:p@h:1/x b http://t@g/ c", hosts),
            "a https://h:1/x b http://g/ c");
  EXPECT_EQ(hosts, (std::vector<std::string>{"h:1", "g"}));
  hosts.clear();
  EXPECT_EQ(WithoutUrlLogins("https://h/x", hosts), "https://h/x");
  EXPECT_THAT(hosts, IsEmpty());
}

}  // namespace
}  // namespace boundary
