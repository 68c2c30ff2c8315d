/*
 * Checks the path rule, the write check and the tree comparison, mostly through tables of cases.
 * The path and tree tables work on plain strings and maps. The write tests build temporary
 * projects, because their answer also depends on a real root and on links on disk.
 */
#include "devuvovidu/qa_paths.h"

#include <gtest/gtest.h>

#include "devuvovidu/paths_testing.h"

namespace devuvovidu {
namespace {

// Rows differ from a passing path in a small way, to pin down one condition each.
// "lib/TEST/helper.RB" passes only if both folder and extension ignore case, and "tests/a.test"
// has the right folder but no listed extension.
TEST(QATestPathTest, Table) {
  struct Case {
    const char* path;
    bool test;
  } cases[] = {
      {"tests/Feature/LoginTest.php", true},
      {"Tests/Unit/x.php", true},
      {"src/__tests__/a.jsx", true},
      {"src/app.test.ts", true},
      {"web/login.spec.js", true},
      {"test_api.py", true},
      {"pkg/x_test.go", true},
      {"lib/TEST/helper.RB", true},
      {"app/test_models.py", true},
      {"svc/handler_test.py", true},
      {"app/Models/User.php", false},
      {"tests/fixtures/data.json", false},  // not a source extension
      {"spec/user_spec.rb", false},         // "spec" is no test folder, "_spec" no test name
      {"tests/../app/User.php", false},
      {"tests/./a.php", false},
      {"/abs/tests/a.php", false},
      {"tests/.env.test.js", false},  // an environment file
      {".quarnel/tests/a.php", false},
      {"tests", false},
      {"tests/a", false},
      {"contest/a.php", false},  // a segment must be exactly "test"
      {"tests/a.test", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qaTestPath(c.path), c.test) << c.path;
  }
}

TEST(QAWritableTest, OnlyNewTestFilesInsideTheTree) {
  TempProject p;
  p.Write("tests/ExistingTest.php", "<?php\n");
  p.Write("app/Controllers/PageController.php", "<?php\n");
  // The digests are arbitrary, since qaWritable looks only at the keys.
  SourceMap before = {{"tests/ExistingTest.php", "h1"},
                      {"app/Controllers/PageController.php", "h2"}};
  struct Case {
    // An owning string, because the absolute rows are built from the temporary root at run time.
    std::string path;
    bool writable;
  } cases[] = {
      {"tests/NewTest.php", true},
      {p.Path("tests/NewTest.php"), true},  // absolute inside the tree
      {"tests/ExistingTest.php", false},
      {p.Path("tests/ExistingTest.php"), false},
      {"app/Controllers/PageController.php", false},
      {"app/Controllers/NewController.php", false},
      {"/elsewhere/tests/NewTest.php", false},
      {"tests/../tests/NewTest.php", false},
      {".quarnel/team/tests/a.test.js", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qaWritable(p.root(), c.path, &before), c.writable) << c.path;
  }
  // Without a baseline nothing is writable.
  EXPECT_FALSE(qaWritable(p.root(), "tests/NewTest.php", nullptr));
}

TEST(QAWritableTest, ALinkOutOfTheTreeIsRefused) {
  TempProject p, outside;
  // By its text "tests/NewTest.php" is a QA test path, and the baseline is empty, so the refusal
  // has to come from the final SafeWorkerPath step.
  p.Link("tests", outside.root());
  SourceMap before;
  EXPECT_FALSE(qaWritable(p.root(), "tests/NewTest.php", &before));
}

TEST(QASourceChangesTest, Table) {
  // Each row's tree is compared with this one. Dropping "tests/OldTest.php" fails in the first
  // loop of qaSourceChanges, while adding "app/b.php" gets through that loop and fails in the
  // second.
  const SourceMap before = {{"app/a.php", "1"}, {"tests/OldTest.php", "2"}};
  struct Case {
    const char* name;
    SourceMap after;
    bool accepted;
    // In byte order: the two-test row inserts Zeta before Alpha but expects Alpha first, as the
    // map sorts its keys.
    std::vector<std::string> new_tests;
  } cases[] = {
      {"unchanged", before, true, {}},
      {"two new tests, listed in byte order",
       {{"app/a.php", "1"},
        {"tests/OldTest.php", "2"},
        {"tests/ZetaTest.php", "3"},
        {"tests/AlphaTest.php", "4"}},
       true,
       {"tests/AlphaTest.php", "tests/ZetaTest.php"}},
      {"source changed", {{"app/a.php", "9"}, {"tests/OldTest.php", "2"}}, false, {}},
      {"old test changed", {{"app/a.php", "1"}, {"tests/OldTest.php", "9"}}, false, {}},
      {"file deleted", {{"app/a.php", "1"}}, false, {}},
      {"new source file",
       {{"app/a.php", "1"}, {"tests/OldTest.php", "2"}, {"app/b.php", "3"}},
       false,
       {}},
  };
  for (const Case& c : cases) {
    QAChanges got = qaSourceChanges(before, c.after);
    EXPECT_EQ(got.accepted, c.accepted) << c.name;
    // Checked for rejected rows too, where the list must be empty.
    EXPECT_EQ(got.new_tests, c.new_tests) << c.name;
  }
}

}  // namespace
}  // namespace devuvovidu
