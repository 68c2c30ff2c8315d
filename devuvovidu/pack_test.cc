/*
 * Pins the values of the embedded pack, the parser's failures and the fixed patterns of the
 * package. A global environment runs Init before the first test, so tests can call TeamPack() and
 * the pattern functions directly. The parser tests give ParsePack small literals and get packs of
 * their own, which leaves the loaded one untouched. Names, key lists and prefixes are compared
 * literally, so a change to the pack's content has to be repeated here.
 */
#include "devuvovidu/pack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devuvovidu/contract.h"
#include "devuvovidu/patterns.h"
#include "platform/embedded.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Pair;

// Every test of the package runs after the program's start-up step.
class InitEnvironment : public ::testing::Environment {
 public:
  // A fatal failure in a global environment's SetUp makes googletest skip the tests, so none of
  // them reaches the abort in TeamPack(). The message calls Init() a second time, which only
  // answers the stored result of the first call.
  void SetUp() override { ASSERT_TRUE(Init().ok()) << Init().error().text(); }
};
::testing::Environment* const kInit = ::testing::AddGlobalTestEnvironment(new InitEnvironment);

TEST(PackTest, LoadsTheEmbeddedPack) {
  const Pack& pack = TeamPack();
  EXPECT_EQ(pack.schema_version, 1);
  EXPECT_EQ(pack.name, "Vidoririre RIV Ezov");
  EXPECT_EQ(pack.label, "Vidoririre RIV Ezov (Beta)");
  EXPECT_EQ(pack.framework, "stack-agnostic");
  EXPECT_EQ(pack.worker_step_limit, 100);
  using Keys = std::vector<std::string>;
  // ElementsAre compares position as well as content, so this fixes the order of the kinds and of
  // the keys within each kind, not just their presence.
  EXPECT_THAT(
      pack.kinds,
      ElementsAre(Pair("brief", Keys{"summary", "users", "workflows", "scope", "exclusions",
                                     "decisions", "open_questions"}),
                  Pair("design", Keys{"summary", "screens", "tokens", "components", "states",
                                      "responsive", "prototype_html"}),
                  Pair("spec", Keys{"summary", "stack", "entities", "authorization", "operations",
                                    "acceptance", "edge_cases", "deployment", "open_questions"}),
                  Pair("task", Keys{"summary", "role", "depends_on", "requirements", "read",
                                    "write", "acceptance", "checks"}),
                  Pair("integration",
                       Keys{"summary", "provider", "api_version", "sources", "operations",
                            "authentication", "errors", "retry", "unknowns", "evidence_status"}),
                  Pair("review", Keys{"summary", "findings", "blockers"}),
                  Pair("release", Keys{"summary", "setup", "verification", "limitations"}),
                  Pair("evidence",
                       Keys{"summary", "source_url", "retrieved_at", "content", "content_hash"})));
  // The flexible table has the same eight kinds in the same order. Five of them ask for fewer
  // keys, as task does with 2 in place of 8, while review, release and evidence keep their full
  // lists.
  EXPECT_THAT(
      pack.flexible_kinds,
      ElementsAre(Pair("brief", Keys{"summary", "scope", "open_questions"}),
                  Pair("design", Keys{"summary", "prototype_html"}),
                  Pair("spec", Keys{"summary", "stack", "acceptance", "open_questions"}),
                  Pair("task", Keys{"summary", "acceptance"}),
                  Pair("integration", Keys{"summary", "sources", "unknowns", "evidence_status"}),
                  Pair("review", Keys{"summary", "findings", "blockers"}),
                  Pair("release", Keys{"summary", "setup", "verification", "limitations"}),
                  Pair("evidence",
                       Keys{"summary", "source_url", "retrieved_at", "content", "content_hash"})));
  // Order counts here too. The tools under vendor/bin are listed both with and without a leading
  // "./", and each spelling is an entry of its own.
  EXPECT_THAT(pack.check_prefixes, ElementsAreArray({"php artisan test",
                                                     "php artisan route:list",
                                                     "php -l",
                                                     "vendor/bin/pest",
                                                     "vendor/bin/phpunit",
                                                     "vendor/bin/pint --test",
                                                     "vendor/bin/phpstan analyse",
                                                     "./vendor/bin/pest",
                                                     "./vendor/bin/phpunit",
                                                     "./vendor/bin/pint --test",
                                                     "./vendor/bin/phpstan analyse",
                                                     "npm test",
                                                     "npm run build",
                                                     "composer install --no-interaction",
                                                     "npm install",
                                                     "npm ci",
                                                     "npm run test:e2e",
                                                     "npm run test:browser",
                                                     "npm run test:visual",
                                                     "npm run test:accessibility",
                                                     "php artisan dusk"}));
  // This has to stop the test on a mismatch, because the loop below reads indexes 0 to 9 without
  // checking the size again.
  ASSERT_EQ(pack.instructions.size(), 10u);
  const char* headings[] = {"You are running the Vidoririre RIV Ezov (Beta) workflow",
                            "DISCOVERY:",
                            "DESIGN:",
                            "RESEARCH:",
                            "SPECIFICATION:",
                            "TASKS (flexible):",
                            "EXECUTION (flexible):",
                            "DELIVERY:",
                            "LEGACY SCOPED MODE:",
                            "ARTIFACTS AND BUDGETS:"};
  for (size_t i = 0; i < 10; ++i) {
    // rfind with position 0 can match only at the start, so it gives 0 when the paragraph begins
    // with the heading and npos otherwise. The rest of the paragraph is left free to change.
    EXPECT_EQ(pack.instructions[i].rfind(headings[i], 0), 0u) << pack.instructions[i];
  }
  EXPECT_THAT(pack.recovery_instructions, HasSubstr("ONLY a JSON object"));
  EXPECT_THAT(pack.recovery_instructions, HasSubstr("four model calls"));
  // The two keys are "summary" and "acceptance". The next line shows that an unknown kind gives
  // null, which callers can tell apart from a kind with an empty list.
  EXPECT_EQ(Pack::Required(pack.flexible_kinds, "task")->size(), 2u);
  EXPECT_EQ(Pack::Required(pack.kinds, "nothing"), nullptr);
}

TEST(PackTest, InstructionsAreJoinedByOneBlankLine) {
  const std::string text = Instructions();
  // The expected text is built by index, apart from the function's own loop, with a separator
  // before each paragraph but the first.
  std::string expected;
  for (size_t i = 0; i < TeamPack().instructions.size(); ++i) {
    if (i > 0) expected += "\n\n";
    expected += TeamPack().instructions[i];
  }
  EXPECT_EQ(text, expected);
  EXPECT_NE(text.back(), '\n');
  // The comparison above cannot notice a paragraph that itself begins or ends with a line feed,
  // since both sides would contain it. Here it shows: "a\n" joined with "b" gives three line feeds
  // in a row.
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
}

// Works on the raw bytes, because line ends and the layout of keys are lost once the JSON is
// parsed.
TEST(PackTest, PackFileKeepsItsCrlfLineEndsAndKeyOrder) {
  const platform::EmbeddedFile* file = platform::FindEmbedded(EmbeddedPackFiles(), "pack.json");
  ASSERT_NE(file, nullptr);
  std::string_view bytes = file->bytes;
  // Stops the test on a tiny file, so that size() - 3 further down cannot wrap around.
  ASSERT_GT(bytes.size(), 100u);
  size_t lines = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      // A line feed at index 0 has no byte before it, and i - 1 would wrap, so the test ends here
      // in that case.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(bytes[i - 1], '\r') << "bare line feed at byte " << i;
      ++lines;
    }
  }
  // Without a minimum, the loop would also pass on a file that has no line feeds at all.
  EXPECT_GT(lines, 100u);
  EXPECT_EQ(bytes.substr(0, 3), "{\r\n");
  EXPECT_EQ(bytes.substr(bytes.size() - 3), "}\r\n");
  const char* keys[] = {"\"schema_version\"",
                        "\"name\"",
                        "\"label\"",
                        "\"framework\"",
                        "\"worker_step_limit\"",
                        "\"kinds\"",
                        "\"check_prefixes\"",
                        "\"instructions\"",
                        "\"flexible_kinds\"",
                        "\"recovery_instructions\""};
  size_t at = 0;
  for (const char* key : keys) {
    // The line end, two spaces and the opening quote together match a key only at the outermost
    // indentation, so a deeper key of the same name is not taken for it. Each search starts just
    // after the previous hit, so a key standing before its predecessor in the list is not found
    // and the test fails.
    size_t found = bytes.find(std::string("\r\n  ") + key, at);
    ASSERT_NE(found, std::string_view::npos) << key;
    at = found + 1;
  }
}

// The first two inputs are not valid JSON. Only the "team pack" part of their error is compared,
// since the remaining text comes from the JSON parser. The other inputs parse and reach a type
// check in ParsePack or its readers, so their reasons are compared too.
TEST(PackTest, MalformedPacksFail) {
  struct Case {
    std::string_view bytes;
    std::string_view error_part;
  } cases[] = {
      {"", "team pack"},
      {"{", "team pack"},
      {"[]", "team pack: the pack must be a JSON object"},
      {R"({"kinds": []})", "team pack: kinds must be an object"},
      {R"({"kinds": {"brief": "summary"}})", "team pack: kinds.brief must be an array of strings"},
      {R"({"check_prefixes": [1]})", "team pack: check_prefixes must be an array of strings"},
      {R"({"worker_step_limit": "100"})", "team pack: worker_step_limit must be an integer"},
      {R"({"label": 7})", "team pack: label must be a string"},
  };
  for (const Case& c : cases) {
    platform::Result<Pack> pack = ParsePack(c.bytes);
    ASSERT_FALSE(pack.ok()) << c.bytes;
    EXPECT_THAT(pack.error().text(), HasSubstr(c.error_part)) << c.bytes;
  }
  // A pack without the file decodes as empty input.
  platform::Result<Pack> missing = LoadPack({});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().text(), HasSubstr("team pack"));

  // Unknown keys are ignored; missing keys stay empty.
  platform::Result<Pack> sparse = ParsePack(R"({"label": "x", "extra": {"a": 1}})");
  ASSERT_TRUE(sparse.ok()) << sparse.error().text();
  EXPECT_EQ(sparse->label, "x");
  EXPECT_TRUE(sparse->kinds.empty());
  // Zero is the member's initial value in Pack, which ReadInt leaves alone when the key is
  // missing.
  EXPECT_EQ(sparse->worker_step_limit, 0);
}

// PartialMatch searches anywhere in the text, so the refused rows show where a pattern is
// anchored: "1abc" would pass if a slug could start at its second character. The two long slugs
// differ by one final character and mark the greatest accepted length. Other rows come in near
// pairs, such as "-c" against "-cx", or "/var/log/syslog" against "/variables", to show that a
// match must end at a boundary.
TEST(PatternsTest, FixedPatterns) {
  struct Case {
    // A pointer, because RE2 objects cannot be copied into the table.
    const RE2* re;
    std::string_view text;
    bool matches;
  } cases[] = {
      {&SlugPattern(), "a", true},
      {&SlugPattern(),
       std::string_view(
           "a23456789012345678901234567890123456789012345678901234567890123456789012345678901"),
       false},
      {&SlugPattern(),
       std::string_view(
           "a2345678901234567890123456789012345678901234567890123456789012345678901234567890"),
       true},
      {&SlugPattern(), "1abc", false},
      {&SlugPattern(), "-abc", false},
      {&SlugPattern(), "abC", false},
      {&SlugPattern(), "login-form-2", true},
      {&VersionPattern(), "13.*", true},
      {&VersionPattern(), "11.2.*", true},
      {&VersionPattern(), "13", false},
      {&VersionPattern(), "13.x", false},
      {&VersionPattern(), "1.2.3.*", false},
      {&CheckOptionPattern(), "npm test --env=prod", true},
      {&CheckOptionPattern(), "php artisan test -c", true},
      {&CheckOptionPattern(), "npm test --environment", false},
      {&CheckOptionPattern(), "npm test -cx", false},
      {&CheckOptionPattern(), "npm test --dry-run", true},
      {&MetacharacterPattern(), "npm test; rm", true},
      {&MetacharacterPattern(), "npm test", false},
      {&MetacharacterPattern(), "a\\b", true},
      {&CredentialNamePattern(), "AUTH.JSON", true},
      {&CredentialNamePattern(), "auth.json.bak", false},
      {&DigitsPattern(), "12", true},
      {&DigitsPattern(), "1a", false},
      {&DangerPattern(), "cat ../x", true},
      {&DangerPattern(), "tail /var/log/syslog", true},
      {&DangerPattern(), "ls /variables", false},
      {&DangerPattern(), "npm   publish", true},
      {&DangerPattern(), "curling", false},
  };
  for (const Case& c : cases) {
    // A failing row does not stop the loop, and the message names both the pattern and the text so
    // that the row can be found.
    EXPECT_EQ(RE2::PartialMatch(c.text, *c.re), c.matches) << c.re->pattern() << " / " << c.text;
  }
  EXPECT_TRUE(IsIgnoredName("node_modules"));
  EXPECT_TRUE(IsIgnoredName(".DS_Store"));
  // Ignored names are compared with their case: "node_modules" is ignored and "Node_Modules" is
  // not.
  EXPECT_FALSE(IsIgnoredName("Node_Modules"));
  EXPECT_TRUE(IsListValuedKey("depends_on"));
  EXPECT_FALSE(IsListValuedKey("summary"));
}

}  // namespace
}  // namespace devuvovidu
