/*
 * Builds a real repository with an integration commit and a later commit on a task branch, then
 * compares the changes reported between them with a short text form of each file. The second
 * commit edits, adds, deletes and leaves files alone, so one run covers each status.
 */
#include "devuvovidu/carried_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devuvovidu/execution_testing.h"
#include "devuvovidu/paths_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

// Puts a change on one line, such as "edited.txt: =one -two +2", with "=" for a line both sides
// share.
std::string CarriedText(const carriedChange& change) {
  std::string out = change.target + ":";
  for (const diff::Line& line : change.lines) {
    out += std::string(" ") +
           (line.kind == diff::kKindAdd   ? "+"
            : line.kind == diff::kKindDel ? "-"
                                          : "=") +
           line.text;
  }
  return out;
}

// A branch that continues from the integration: what its commit holds over
// the integration's is what it carries, whatever path, kind or content.
TEST(CarriedChanges, WhatTheBranchHoldsOverTheIntegration) {
  BrokenGitHome home;
  TempProject p;
  const std::string root = p.root();
  PlainGit(root, {"init", "-q", "-b", "main"});
  p.Write("kept.txt", "same\n");
  p.Write("edited.txt", "one\ntwo\n");
  p.Write("gone.txt", "bye\n");
  // The explicit length keeps the byte after the NUL, where a plain literal would end. The second
  // commit changes that byte, yet the file must not appear in the result because of the NUL.
  p.Write("image.bin", std::string("\x89PNG\0a", 6));
  PlainGit(root, {"add", "--all"});
  PlainGit(root, WithCommitter({"commit", "-q", "-m", "integration"}));
  // Taken before the next commit, while HEAD still names the integration.
  const std::string from = PlainGit(root, {"rev-parse", "HEAD"});

  PlainGit(root, {"checkout", "-q", "-b", "task-page-1"});
  p.Write("edited.txt", "one\n2\n");
  p.Write("new dir/ünïcode name.txt", "a\nb\n");
  p.Write("image.bin", std::string("\x89PNG\0b", 6));
  ASSERT_TRUE(platform::RemoveAll(p.Path("gone.txt")).ok());
  PlainGit(root, {"add", "--all"});
  PlainGit(root, WithCommitter({"commit", "-q", "-m", "attempt"}));

  platform::Result<std::vector<carriedChange>> carried =
      carriedChanges(platform::Context(), root, from);
  ASSERT_TRUE(carried.ok()) << carried.error().text();
  std::vector<std::string> shown;
  for (const carriedChange& c : *carried) shown.push_back(CarriedText(c));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "edited.txt: =one -two +2",
                       "gone.txt: -bye",
                       "new dir/ünïcode name.txt: +a +b",
                   }));

  // Nothing is carried from the commit itself, and an unknown commit is an
  // error.
  EXPECT_TRUE(carriedChanges(platform::Context(), root, "HEAD")->empty());
  // Forty hex digits have the form of a full commit id, so git fails because the object does not
  // exist.
  EXPECT_FALSE(carriedChanges(platform::Context(), root, std::string(40, 'a')).ok());
}

}  // namespace
}  // namespace devuvovidu
