/*
 * Checks that an apply record survives being written and read, and that the helpers recovery
 * builds on give exact answers. A record is encoded, decoded and encoded again, and the two texts
 * must match; malformed text must come back as an error value. The other tests fix the change list
 * derived from two source maps, whose order matters because recovery compares it with the record
 * index by index, and the staging names it accepts.
 */
#include "devuvovidu/apply_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;

ApplyRecord Full() {
  ApplyRecord r;
  r.stage = ".team-apply-17";
  r.commit = "abc";
  r.approving = "hash";
  // One change of each kind: a modified file has both an old- and a new- name, a deleted one only
  // old-, an added one only new-. The number is the change's index in this list, which recovery
  // uses to map a staged file back to its path.
  r.changes = {{"a.txt", "change", "a.txt", "old-0", "new-0"},
               {"gone.txt", "delete", "gone.txt", "old-1", ""},
               {"new/b.txt", "add", "new/b.txt", "", "new-2"}};
  r.made_folders = {"new"};
  r.removed_folders = {{"sub", 0750}};
  r.outcome = "undone";
  r.removed = 1;
  r.restored = 2;
  r.kept = {"a.txt"};
  r.failure = "why";
  r.seal = "00ff";
  return r;
}

TEST(ApplyRecordTest, ARecordReadsBackAsItWasWritten) {
  ApplyRecord least;
  least.stage = ".team-apply-1";
  least.commit = "c";
  // A recovery that failed half way, with what it had done by then.
  ApplyRecord failed = least;
  failed.failure = "rename x: permission denied";
  failed.removed = 2;
  failed.restored = 1;
  failed.kept = {"dir"};
  for (const ApplyRecord& r : {Full(), least, failed}) {
    const std::string text = EncodeApplyRecord(r);
    EXPECT_EQ(text.back(), '\n');
    auto back = DecodeApplyRecord(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // Equal text covers each encoded field at once, but a field the encoder dropped would go
    // unnoticed, so the counts and kept names are also compared directly.
    EXPECT_EQ(EncodeApplyRecord(*back), text);
    EXPECT_EQ(back->removed, r.removed);
    EXPECT_EQ(back->restored, r.restored);
    EXPECT_EQ(back->kept, r.kept);
  }
  auto back = DecodeApplyRecord(EncodeApplyRecord(Full()));
  ASSERT_TRUE(back.ok());
  // Octal 0750 is 488; recovery hands this number to mkdir and chmod.
  EXPECT_EQ(back->removed_folders[0].mode, 0750u);
  EXPECT_EQ(back->changes[2].aside, "");
  EXPECT_EQ(back->kept, std::vector<std::string>{"a.txt"});
}

TEST(ApplyRecordTest, AMalformedRecordIsAnErrorNotACrash) {
  struct Case {
    const char* text;
  } cases[] = {
      {""},
      {"{\"stage\": "},
      {"[]"},
      {"{}"},
      {R"({"stage": 1, "commit": "c", "changes": []})"},
      {R"({"stage": "s", "commit": "c"})"},
      {R"({"stage": "s", "commit": "c", "changes": {}})"},
      {R"({"stage": "s", "commit": "c", "changes": [1]})"},
      {R"({"stage": "s", "commit": "c", "changes": [{"path": "a", "kind": "add"}]})"},
      {R"({"stage": "s", "commit": "c", "changes": [], "made_folders": [1]})"},
      {R"({"stage": "s", "commit": "c", "changes": [], "removed_folders": [{"path": "x"}]})"},
      {R"({"stage": "s", "commit": "c", "changes": [], "removed_folders": [{"path": "x",
          "mode": "755"}]})"},
      {R"({"stage": "s", "commit": "c", "changes": [], "removed": "1"})"},
      {R"({"stage": "s", "commit": "c", "changes": [], "kept": "a"})"},
      {R"({"stage": "s", "commit": "c", "changes": [], "seal": 5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = DecodeApplyRecord(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), HasSubstr("release apply record"));
  }
}

TEST(ApplyRecordTest, ChangedPathsInSortedOrderWithTheirKinds) {
  const SourceMap base = {{"a", "1"}, {"b", "2"}, {"d", "4"}};
  const SourceMap built = {{"a", "1"}, {"b", "9"}, {"c", "3"}, {"e/f", "5"}};
  std::vector<std::string> got;
  for (const ApplyChange& c : ChangedPaths(base, built)) got.push_back(c.path + " " + c.kind);
  // "a" is equal in both maps and so is left out; "b" went from 2 to 9.
  EXPECT_EQ(got, (std::vector<std::string>{"b change", "c add", "d delete", "e/f add"}));
  // "e" has "e/f" below it, while "a" is itself a file.
  EXPECT_TRUE(ListsBelow(built, "e"));
  EXPECT_FALSE(ListsBelow(built, "a"));
}

TEST(ApplyRecordTest, StagingNames) {
  EXPECT_TRUE(IsStagingName(".team-apply-1797480211150146493"));
  // Recovery deletes the named folder with all its contents, so a separator, a parent step or a
  // non-digit must be refused.
  for (const char* name : {".team-apply-", ".team-apply-1/x", "../.team-apply-1", ".team-apply-1a",
                           "team-apply-1", ".team-apply--1"}) {
    EXPECT_FALSE(IsStagingName(name)) << name;
  }
}

}  // namespace
}  // namespace devuvovidu
