/*
 * Holds three table-driven checks: which shell commands count as verification commands, whether
 * two separately kept lists of list-valued keys agree, and which artifacts pass validation with
 * which error text. The command rows go straight to AllowedCheck. The artifact rows start from one
 * good JSON object per kind and alter a copy, so the expected text shows which rule answered. The
 * key check walks the pack's kind tables, which ties the lists to the kinds that really use them.
 */
#include "devuvovidu/contract.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "devuvovidu/pack.h"
#include "devuvovidu/patterns.h"
#include "devuvovidu/team_testing.h"

namespace devuvovidu {
namespace {

using platform::Json;

TEST(AllowedCheckTest, Table) {
  struct Case {
    const char* command;
    bool allowed;
  } cases[] = {
      {"php artisan test", true},
      {"php artisan test --filter=LoginTest", true},
      {"npm test", true},
      {"./vendor/bin/pest tests/Feature", true},
      {"composer install --no-interaction", true},
      {"php artisan testing", false},  // a prefix continued without a blank
      {"php artisan test & rm -rf x", false},
      {"npm test; ls", false},
      {"npm test | tee out", false},
      {"npm test > out", false},
      {"npm test $(id)", false},
      {"npm test `id`", false},
      {"php -l ../x.php", false},
      {"php artisan test --env=testing", false},
      {"php artisan test --env testing", false},
      {"php artisan test -c phpunit.xml", false},
      {"npm test -- --passWithNoTests", false},
      {"php artisan test --environment=x", true},  // not the refused option itself
      {"rm -rf vendor", false},
      // The words bash passes on decide: quotes do not hide a refused option,
      // and a glob may not become one. Each beside its plain twin.
      {"npm test -- '--passWithNoTests'", false},
      {"npm test -- \"--passWithNoTests\"", false},
      {"npm test -- --pass''WithNoTests", false},
      {"php artisan test '--env=testing'", false},
      {"php artisan test -'c' phpunit.xml", false},
      {"npm test -- --passWithNoTest?", false},
      {"npm test -- --passWith[N]oTests", false},
      {"npm test -- *", false},
      {"npm test -- 'a'", true},
      {"npm test -- --grep 'cart total'", true},
      {"npm test -- tests/*.test.js", true},
      {"npm test -- '--grep=cart'", true},
      {"npm test -- 'unclosed", false},
      {"npm test -- #skip", false},
      // What the escalation rules flag does not run as a check.
      {"npm install -g x", false},
      {"npm install --global x", false},
      {"npm ci --prefix /", false},
      {"npm install --prefix=/usr/local x", false},
      {"npm install", true},
      {"npm ci", true},
      {"npm install lodash", true},
      {"", false},
      {"npm", false},
  };
  // EXPECT lets the loop go on after a failed row, so one run shows every wrong verdict, each
  // named by its command.
  for (const Case& c : cases) EXPECT_EQ(AllowedCheck(c.command), c.allowed) << c.command;
}

// Adding a list-valued key to only one of the two lists makes this test fail, provided the key is
// in arrayFields() or required by a kind.
TEST(ArrayFieldsTest, AgreesWithTheListValuedKeys) {
  // Both lists say which content keys hold lists: every key of one is in
  // the other, and every required key of every kind is in both or neither.
  std::set<std::string> fields(arrayFields().begin(), arrayFields().end());
  // The set drops repeats, so its size falls below the list's as soon as a key occurs twice.
  EXPECT_EQ(fields.size(), arrayFields().size()) << "a key is listed twice";
  for (const std::string& key : arrayFields()) EXPECT_TRUE(IsListValuedKey(key)) << key;
  // IsListValuedKey answers for one key at a time and gives no list to walk, so the other
  // direction is tried on the keys that the two kind tables require.
  for (const KindTable* table : {&TeamPack().kinds, &TeamPack().flexible_kinds}) {
    for (const auto& [kind, keys] : *table) {
      for (const std::string& key : keys) {
        // Equality is the rule here, not truth: a text key passes when both sides say false.
        EXPECT_EQ(IsListValuedKey(key), fields.contains(key)) << kind << "." << key;
      }
    }
  }
  // A predicate that said true to everything would pass the loop over arrayFields(); this line
  // catches it.
  EXPECT_FALSE(IsListValuedKey("summary"));
}

// A task that validates as it stands, with one entry in each list. It is built anew on each call,
// so a row can change its copy without touching another row.
Json ScopedTask() {
  return J(R"({"summary":"login","role":"implementation","depends_on":["base"],
    "requirements":["login"],"read":["app/a.php"],"write":["app/b.php"],
    "acceptance":["works"],"checks":["php artisan test"]})");
}

TEST(ValidateTest, Table) {
  // Takes the object by value and returns the changed copy, so the shared base stays good and
  // calls can nest: the inner call sets "role" to "foundation", the outer one then adds
  // "bootstrap". A key that is already there is replaced.
  auto with = [](Json base, const char* key, Json value) {
    base[key] = std::move(value);
    return base;
  };
  // A missing key is a different case from an empty value: without "decisions" the answer is
  // "brief.decisions is required", while a blank summary gives "summary must be nonempty".
  auto without = [](Json base, const char* key) {
    base.erase(key);
    return base;
  };
  // The lists are empty and the row "brief" still passes, so a required list must be present but
  // need not hold anything. "decisions" is text here because its type is left open.
  Json brief = J(R"({"summary":"s","users":[],"workflows":[],"scope":[],"exclusions":[],
    "decisions":"any value","open_questions":[]})");
  // "tokens" is an object and "responsive" plain text, so not every design key is a list. The
  // prototype must hold more than white space, as the row with " \n" shows.
  Json design = J(R"({"summary":"s","screens":[],"tokens":{},"components":[],"states":[],
    "responsive":"yes","prototype_html":"<p>x</p>"})");
  // "documented" is an accepted evidence_status; the row below swaps in "guessed" to reach the
  // refusal.
  Json integration = J(R"({"summary":"s","provider":"p","api_version":"1","sources":[],
    "operations":[],"authentication":"a","errors":"e","retry":"r","unknowns":[],
    "evidence_status":"documented"})");
  struct Case {
    const char* name;
    std::string kind;
    // A bad kind and a bad ID give the same error text. The length limit is met from both sides:
    // "a" with 79 more letters makes 80 and passes, with 80 more it makes 81 and fails.
    std::string id;
    Json content;
    std::string error;  // empty: accepted
  } cases[] = {
      {"brief", "brief", "main", brief, ""},
      {"users as text", "brief", "main", with(brief, "users", "all"), "users must be an array"},
      {"no decisions", "brief", "main", without(brief, "decisions"), "brief.decisions is required"},
      {"blank summary", "brief", "main", with(brief, "summary", "  "), "summary must be nonempty"},
      {"summary a number", "brief", "main", with(brief, "summary", 3), "summary must be nonempty"},
      {"unknown kind", "plan", "main", brief, "unknown kind or invalid lowercase slug ID"},
      {"id with digit first", "brief", "1main", brief, "unknown kind or invalid lowercase slug ID"},
      {"id upper case", "brief", "Main", brief, "unknown kind or invalid lowercase slug ID"},
      {"id of 80", "brief", "a" + std::string(79, 'b'), brief, ""},
      {"id of 81", "brief", "a" + std::string(80, 'b'), brief,
       "unknown kind or invalid lowercase slug ID"},
      {"not an object", "brief", "main", J("[1]"), "content must be a JSON object"},
      {"null content", "brief", "main", Json(), "content must be a JSON object"},
      {"design", "design", "ui", design, ""},
      {"blank prototype", "design", "ui", with(design, "prototype_html", " \n"),
       "design requires prototype_html"},
      {"integration", "integration", "pay", integration, ""},
      {"bad evidence", "integration", "pay", with(integration, "evidence_status", "guessed"),
       "invalid evidence_status"},
      {"task", "task", "login", ScopedTask(), ""},
      {"foundation bootstrap", "task", "base",
       with(with(ScopedTask(), "role", "foundation"), "bootstrap", "11.*"), ""},
      {"minor bootstrap", "task", "base",
       with(with(ScopedTask(), "role", "foundation"), "bootstrap", "11.2.*"), ""},
      {"implementation bootstrap", "task", "login", with(ScopedTask(), "bootstrap", "11.*"),
       "only foundation may bootstrap a confirmed Laravel version"},
      {"bootstrap form", "task", "base",
       with(with(ScopedTask(), "role", "foundation"), "bootstrap", "11"),
       "only foundation may bootstrap a confirmed Laravel version"},
      {"bootstrap number", "task", "base",
       with(with(ScopedTask(), "role", "foundation"), "bootstrap", 11),
       "only foundation may bootstrap a confirmed Laravel version"},
      {"bad role", "task", "login", with(ScopedTask(), "role", "ops"), "invalid task role"},
      {"no checks", "task", "login", with(ScopedTask(), "checks", Json::array()),
       "tasks require requirements, acceptance and checks"},
      {"empty read entry", "task", "login", with(ScopedTask(), "read", J(R"([""])")),
       "read must contain strings"},
      {"number dependency", "task", "login", with(ScopedTask(), "depends_on", J("[1]")),
       "depends_on must contain strings"},
      {"env path", "task", "login", with(ScopedTask(), "write", J(R"([".env"])")),
       "task paths must be exact workspace-relative files outside metadata and credentials"},
      {"git path", "task", "login", with(ScopedTask(), "read", J(R"([".git/config"])")),
       "task paths must be exact workspace-relative files outside metadata and credentials"},
      {"chained check", "task", "login",
       with(ScopedTask(), "checks", J(R"(["php artisan test && rm x"])")),
       "unsupported verification command: php artisan test && rm x"},
      {"qa writes", "task", "qa",
       with(with(ScopedTask(), "role", "qa"), "write", J(R"(["tests/a.php"])")),
       "QA tasks are read-only"},
      {"qa reads", "task", "qa", with(with(ScopedTask(), "role", "qa"), "write", Json::array()),
       ""},
  };
  for (const Case& c : cases) {
    platform::Status s = validate(c.kind, c.id, c.content);
    // An accepted artifact is compared as the empty string, so accepted and refused rows share one
    // check, and the row's name marks the failure.
    EXPECT_EQ(s.ok() ? "" : s.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace devuvovidu
