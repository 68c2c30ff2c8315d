/*
 * Runs the read, write and edit tools on real files and checks their messages, their diffs and
 * what is left on disk. The fixture makes a workspace folder and a sibling outside it; tests build
 * JSON arguments, execute a tool through Run and compare the first text of its result. Several
 * tests list the folder afterwards to show that no temporary file remains. The failure tests
 * change process limits, permissions or the thread's file system user, and put limits and user
 * back before judging the results.
 */
#include "internal/tools/file_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/tools/file_write.h"
#include "internal/tools/test_tree.h"
#include "platform/json.h"

namespace tools {
namespace {

// Gives each test its own tree with "root" as the workspace and "outside" next to it, so that
// "../outside" from the root is a real folder the tools must refuse.
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Dir("root");
    tree_.Dir("outside");
    auto ws = NewWorkspace(tree_.At("root"));
    ASSERT_TRUE(ws.ok());
    // Held by pointer because the workspace can be made only once the root folder exists. Each
    // tool is given *ws_.
    ws_ = std::make_unique<Workspace>(*ws);
  }

  // Execute must succeed even when the tool refuses; the refusal is in the result. If it does
  // fail, the placeholder result lets the test go on and report its own mismatches.
  Result Run(Tool& tool, std::string_view args) {
    auto r = tool.Execute(platform::Context::Background(), args);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Error("<error returned>");
  }
  static std::string TextOf(const Result& r) { return r.content.empty() ? "" : r.content[0].text; }
  // Goes through the JSON writer so that newlines and quotes in file contents are escaped. It
  // writes strings only; tests that need numbers spell out the JSON.
  static std::string Args(std::initializer_list<std::pair<std::string, std::string>> kv) {
    platform::JsonWriter w;
    w.BeginObject();
    for (const auto& [k, v] : kv) w.Key(k).String(v);
    w.EndObject();
    return w.Take();
  }
  // A listing of the root's folder, temporary files included.
  std::vector<std::string> Names(std::string_view rel = "root") {
    // A folder that cannot be listed gives an empty list.
    auto names = platform::ListDir(tree_.At(rel));
    return names.ok() ? *names : std::vector<std::string>{};
  }

  TestTree tree_;
  std::unique_ptr<Workspace> ws_;
};

TEST_F(FileToolsTest, Definitions) {
  ReadTool read(*ws_);
  WriteTool write(*ws_);
  EditTool edit(*ws_);
  EXPECT_EQ(read.GetDefinition().name, "read");
  EXPECT_TRUE(read.GetDefinition().read_only);
  EXPECT_FALSE(write.GetDefinition().read_only);
  EXPECT_FALSE(edit.GetDefinition().defer_load);
  // Compared as one string, so the order of the properties and each word of the descriptions
  // count.
  EXPECT_EQ(read.GetDefinition().parameters,
            R"({"type":"object","properties":{"path":{"type":"string","description":"File path )"
            R"(relative to the workspace root."},"offset":{"type":"integer","description":"First )"
            R"(line to return, 1-based."},"limit":{"type":"integer","description":"Maximum )"
            R"(number of lines to return."}},"required":["path"]})");
  EXPECT_EQ(edit.GetDefinition().parameters,
            R"({"type":"object","properties":{"path":{"type":"string","description":"File path )"
            R"(relative to the workspace root."},"old":{"type":"string","description":"The exact )"
            R"(text to replace."},"new":{"type":"string","description":"The replacement )"
            R"(text."}},"required":["path","old","new"]})");
}

TEST_F(FileToolsTest, ReadListsNumberedLines) {
  ReadTool read(*ws_);
  tree_.Write("root/empty", "");
  tree_.Write("root/ab", "a\nb\n");
  tree_.Write("root/five", "1\n2\r\n3\n4\n5");
  tree_.Dir("root/folder");
  struct Case {
    std::string args;
    std::string want;
    bool error;
  };
  // Offsets 0 and 1 mean the same, a negative limit means none, and an offset past the end gives
  // empty text without an error. The largest 64-bit limit guards against overflow in computing the
  // end. "PATH" and "Limit" show that argument names match in either case.
  const Case cases[] = {
      {R"({"path":"empty"})", "1\t\n", false},
      {R"({"path":"ab"})", "1\ta\n2\tb\n3\t\n", false},
      {R"({"path":"five","offset":0,"limit":2})", "1\t1\n2\t2\r\n", false},
      {R"({"path":"five","offset":1,"limit":2})", "1\t1\n2\t2\r\n", false},
      {R"({"path":"five","offset":4})", "4\t4\n5\t5\n", false},
      {R"({"path":"five","offset":3,"limit":-1})", "3\t3\n4\t4\n5\t5\n", false},
      {R"({"path":"five","offset":5,"limit":10})", "5\t5\n", false},
      {R"({"path":"five","offset":6})", "", false},
      {R"({"path":"five","offset":99999999999,"limit":9223372036854775807})", "", false},
      {R"({"PATH":"ab","Limit":1})", "1\ta\n", false},
      {R"({"path":"missing"})", "read: missing does not exist.", true},
      {R"({"path":"folder"})", "read: folder is a directory; use glob to list it.", true},
      {R"({})", "read: . is a directory; use glob to list it.", true},
      {R"({"path":"../outside/x"})", "read: tools: \"../outside/x\" is outside the workspace",
       true},
      {R"({"path":1})",
       "read: the arguments were not valid JSON: json: cannot unmarshal number 1 into field "
       "\"path\" of type string",
       true},
  };
  for (const Case& c : cases) {
    Result r = Run(read, c.args);
    EXPECT_EQ(TextOf(r), c.want) << c.args;
    EXPECT_EQ(r.is_error, c.error) << c.args;
  }
  EXPECT_EQ(Run(read, R"({"path":"ab"})").omitted, (Omitted{"none", 0, "bytes"}));
}

TEST_F(FileToolsTest, ReadBoundsALongListing) {
  // 4500 numbered lines of four letters: more than 40000 bytes of listing.
  std::string content;
  // The last line has no newline, which keeps the listing at 4500 lines instead of adding an empty
  // 4501st.
  for (int i = 1; i <= 4500; ++i) content += i == 4500 ? "wxyz" : "abcd\n";
  tree_.Write("root/long", content);
  ReadTool read(*ws_);
  Result r = Run(read, R"({"path":"long"})");
  std::string listing;
  for (int i = 1; i <= 4500; ++i) {
    listing += std::to_string(i) + "\t" + (i == 4500 ? "wxyz" : "abcd") + "\n";
  }
  ASSERT_GT(listing.size(), 40000u);
  // The listing has 43893 bytes: 16893 digits, and 6 more for each of the 4500 lines. Less 32768
  // and 4096, 7029 are left out.
  size_t left_out = listing.size() - 32768 - 4096;
  EXPECT_EQ(r.omitted, (Omitted{"exact", static_cast<int64_t>(left_out), "bytes"}));
  // The head and tail are cut at exact byte counts, even in the middle of a line.
  EXPECT_EQ(TextOf(r), listing.substr(0, 32768) + "\n\n[... content omitted ...]\n\n" +
                           listing.substr(listing.size() - 4096) + "\n\n(" +
                           std::to_string(left_out) + " bytes omitted.)");
}

TEST_F(FileToolsTest, WriteCreatesFoldersAndReportsTheDiff) {
  WriteTool write(*ws_);
  Result r = Run(write, Args({{"path", "a/b/new.txt"}, {"content", "one\ntwo\n"}}));
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(TextOf(r), "Wrote a/b/new.txt (8 bytes).");
  EXPECT_EQ(r.diff_target, "a/b/new.txt");
  // With no old file, both lines are additions, and the final newline does not add an empty third
  // line.
  EXPECT_EQ(r.diff, (std::vector<diff::Line>{{diff::kKindAdd, "one"}, {diff::kKindAdd, "two"}}));
  EXPECT_EQ(tree_.Read("root/a/b/new.txt"), "one\ntwo\n");
  struct stat st;
  ASSERT_EQ(::stat(tree_.At("root/a/b/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(tree_.At("root/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Rewriting keeps the mode and shows the change.
  ASSERT_EQ(::chmod(tree_.At("root/a/b/new.txt").c_str(), 0751), 0);
  r = Run(write, Args({{"path", "a/b/new.txt"}, {"content", "one\n3\n"}}));
  EXPECT_EQ(r.diff, (std::vector<diff::Line>{
                        {diff::kKindSame, "one"}, {diff::kKindDel, "two"}, {diff::kKindAdd, "3"}}));
  ASSERT_EQ(::stat(tree_.At("root/a/b/new.txt").c_str(), &st), 0);
  // 0751 differs from the 0644 of a new file, so it can only have come from the file that was
  // there before.
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  // A leftover temporary file would appear in this listing.
  EXPECT_EQ(Names("root/a/b"), std::vector<std::string>{"new.txt"});

  // Multi-byte content counts bytes.
  r = Run(write, Args({{"path", "u.txt"}, {"content", "\xC3\xA9"}}));
  // The two bytes are one character in UTF-8.
  EXPECT_EQ(TextOf(r), "Wrote u.txt (2 bytes).");
}

TEST_F(FileToolsTest, WriteRefusesPathsThatLeadOutside) {
  tree_.Link("root/out-dir", "../outside");
  // The target does not exist yet. A write that followed this link would create a file outside the
  // root.
  tree_.Link("root/dangling", "../outside/created");
  tree_.Write("root/f", "x");
  WriteTool write(*ws_);
  EditTool edit(*ws_);
  for (std::string path : {"out-dir/new.txt", "dangling", "../outside/new"}) {
    Result r = Run(write, Args({{"path", path}, {"content", "x"}}));
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(TextOf(r), "write: tools: \"" + path + "\" is outside the workspace");
  }
  Result r = Run(edit, Args({{"path", "dangling"}, {"old", "a"}, {"new", "b"}}));
  EXPECT_EQ(TextOf(r), "edit: tools: \"dangling\" is outside the workspace");
  // The refusals above must come before anything is created.
  EXPECT_EQ(Names("outside"), std::vector<std::string>{});

  // A file in place of a folder, and a folder in place of a file.
  r = Run(write, Args({{"path", "f/x"}, {"content", "x"}}));
  EXPECT_TRUE(r.is_error);
  // The parent folders are made first, so the failure is reported for "f", which is a file, and
  // not for "f/x".
  EXPECT_EQ(TextOf(r), "write: mkdir " + tree_.At("root/f") + ": not a directory");
  tree_.Dir("root/d");
  r = Run(write, Args({{"path", "d"}, {"content", "x"}}));
  // WriteWholeFile finds the directory with stat and reports it as a failed open.
  EXPECT_EQ(TextOf(r), "write: open " + tree_.At("root/d") + ": is a directory");
}

TEST_F(FileToolsTest, AFailedWriteLeavesTheFileAndNoTemporary) {
  tree_.Write("root/keep.txt", "the old content\n");
  WriteTool write(*ws_);
  EditTool edit(*ws_);
  // Files may not grow past 64 bytes: writes fail half way, as on a full disk.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore = {}, old_action;
  ignore.sa_handler = SIG_IGN;
  // By default SIGXFSZ ends the process. When it is ignored, the write over the limit fails with
  // EFBIG instead.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered; an unprivileged process could not raise a lowered hard limit
  // again.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Result w = Run(write, Args({{"path", "keep.txt"}, {"content", std::string(1000, 'x')}}));
  // The old file is 16 bytes and the edited text would be 1013, so this write also runs into the
  // limit.
  Result e =
      Run(edit, Args({{"path", "keep.txt"}, {"old", "old"}, {"new", std::string(1000, 'y')}}));
  // The limit holds for the whole process, so it is lifted before anything else writes to a file,
  // such as a test log.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);

  EXPECT_TRUE(w.is_error);
  EXPECT_NE(TextOf(w).find("write: write "), std::string::npos) << TextOf(w);
  EXPECT_NE(TextOf(w).find("file too large"), std::string::npos) << TextOf(w);
  EXPECT_TRUE(e.is_error);
  EXPECT_NE(TextOf(e).find("edit: write "), std::string::npos) << TextOf(e);
  // The content survives because the new text goes to a temporary file first and replaces the
  // target only once it is complete.
  EXPECT_EQ(tree_.Read("root/keep.txt"), "the old content\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"keep.txt"});
}

TEST_F(FileToolsTest, AReadOnlyFileIsRefusedNotReplaced) {
  tree_.Write("root/ro.txt", "keep");
  ASSERT_EQ(::chmod(tree_.At("root/ro.txt").c_str(), 0444), 0);
  // The other user must be able to pass through the top folder of the tree to reach the file.
  ASSERT_EQ(::chmod(tree_.path().c_str(), 0755), 0);
  // Root may write anything: check access as another user on this thread.
  const bool as_root = ::geteuid() == 0;
  // setfsuid changes the user for file access only, and only on this thread, so the rest of the
  // process stays root.
  if (as_root) ::setfsuid(65534);
  // setfsuid returns the previous id and does not report failure. Passing -1 changes nothing, so
  // its return value tells which id is in force.
  const bool dropped = !as_root || ::setfsuid(-1) == 65534;
  WriteTool write(*ws_);
  Result r = Run(write, Args({{"path", "ro.txt"}, {"content", "new"}}));
  // Comes before the skip and the checks, so that they and the cleanup run as root again.
  if (as_root) ::setfsuid(0);
  if (!dropped) GTEST_SKIP() << "cannot drop the file system user id";
  // The refusal comes from the trial open in WriteWholeFile. Without it, renaming a new file over
  // this one would ask permission of the folder only, and the mode 0444 would not stop it.
  EXPECT_EQ(TextOf(r), "write: open " + tree_.At("root/ro.txt") + ": permission denied");
  EXPECT_EQ(tree_.Read("root/ro.txt"), "keep");
  EXPECT_EQ(Names(), std::vector<std::string>{"ro.txt"});
}

TEST_F(FileToolsTest, AWritableFileInAReadOnlyFolderIsWrittenInPlace) {
  tree_.Write("root/ro/f.txt", "one\n");
  ASSERT_EQ(::chmod(tree_.path().c_str(), 0755), 0);
  // Neither a default for new files nor the folder's mode, so finding 0640 at the end shows that
  // the mode was kept.
  ASSERT_EQ(::chmod(tree_.At("root/ro/f.txt").c_str(), 0640), 0);
  // Root may change any folder: act as another user on this thread, who owns
  // the file but not the folder.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(tree_.At("root/ro/f.txt").c_str(), 65534, 65534), 0);
  }
  // Comes last in the setup, because a folder without write permission takes no more files from an
  // ordinary user.
  ASSERT_EQ(::chmod(tree_.At("root/ro").c_str(), 0555), 0);
  if (as_root) ::setfsuid(65534);
  const bool dropped = !as_root || ::setfsuid(-1) == 65534;
  // The folder really refuses new files.
  int probe = ::open(tree_.At("root/ro/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  // Saved at once, since close and the tools below may change errno.
  const int probe_errno = errno;
  if (probe >= 0) ::close(probe);
  WriteTool write(*ws_);
  EditTool edit(*ws_);
  Result w = Run(write, Args({{"path", "ro/f.txt"}, {"content", "two\n"}}));
  // Read between the two calls because the edit changes the file again.
  const std::string after_write = tree_.Read("root/ro/f.txt");
  Result e = Run(edit, Args({{"path", "ro/f.txt"}, {"old", "two"}, {"new", "three"}}));
  if (as_root) ::setfsuid(0);
  // Made writable before any check can leave the test, so that the tree can be removed.
  ASSERT_EQ(::chmod(tree_.At("root/ro").c_str(), 0755), 0);
  if (!dropped) GTEST_SKIP() << "cannot drop the file system user id";
  // Confirms that the test really had a folder that refuses files; otherwise the ordinary
  // replacement would have worked and the in-place path would go untested.
  ASSERT_LT(probe, 0) << "the folder accepted a new file";
  ASSERT_EQ(probe_errno, EACCES);

  EXPECT_FALSE(w.is_error) << TextOf(w);
  EXPECT_EQ(TextOf(w), "Wrote ro/f.txt (4 bytes).");
  EXPECT_EQ(after_write, "two\n");
  EXPECT_FALSE(e.is_error) << TextOf(e);
  EXPECT_EQ(tree_.Read("root/ro/f.txt"), "three\n");
  EXPECT_EQ(Names("root/ro"), std::vector<std::string>{"f.txt"});
  struct stat st;
  ASSERT_EQ(::stat(tree_.At("root/ro/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (as_root) {
    // Writing in place keeps the owner. A replacement made by another user would belong to that
    // user.
    EXPECT_EQ(st.st_uid, 65534u);
  }
}

TEST_F(FileToolsTest, EveryHardLinkSeesTheNewText) {
  tree_.Write("root/a.txt", "old\n");
  ASSERT_EQ(::link(tree_.At("root/a.txt").c_str(), tree_.At("root/b.txt").c_str()), 0);
  // The third name lies outside the root. A hard link is an ordinary file name, not a link to
  // resolve, so the write is accepted and shows there too.
  ASSERT_EQ(::link(tree_.At("root/a.txt").c_str(), tree_.At("outside/c.txt").c_str()), 0);
  struct stat before;
  ASSERT_EQ(::stat(tree_.At("root/a.txt").c_str(), &before), 0);

  WriteTool write(*ws_);
  Result w = Run(write, Args({{"path", "a.txt"}, {"content", "new\n"}}));
  EXPECT_FALSE(w.is_error) << TextOf(w);
  for (const char* name : {"root/a.txt", "root/b.txt", "outside/c.txt"}) {
    EXPECT_EQ(tree_.Read(name), "new\n") << name;
  }
  EditTool edit(*ws_);
  // Edits through another name than the one written above, to show that no name is special.
  Result e = Run(edit, Args({{"path", "b.txt"}, {"old", "new"}, {"new", "newer"}}));
  EXPECT_FALSE(e.is_error) << TextOf(e);
  for (const char* name : {"root/a.txt", "root/b.txt", "outside/c.txt"}) {
    EXPECT_EQ(tree_.Read(name), "newer\n") << name;
  }
  struct stat after;
  ASSERT_EQ(::stat(tree_.At("root/a.txt").c_str(), &after), 0);
  // The same inode proves an in-place write. A rename over a.txt would give it a new inode and
  // leave the old text under the other two names.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 3u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(FileToolsTest, EditReplacesExactlyOneOccurrence) {
  // Mixes line endings, repeats "beta" and ends in "aaa", one feature for each rule checked below.
  tree_.Write("root/f.txt", "alpha\r\nbeta\nbeta\naaa\n");
  ASSERT_EQ(::chmod(tree_.At("root/f.txt").c_str(), 0700), 0);
  EditTool edit(*ws_);
  struct Case {
    std::string old_text, new_text;
    std::string want;
  };
  // Matching is exact: "alpha\nbeta" fails because the file has "\r\n" between the words, and
  // "ALPHA" because case counts.
  const Case refusals[] = {
      {"", "x", "edit: the old string must not be empty; use write to create a file."},
      {"beta", "x",
       "edit: the old string appears 2 times in f.txt; it must appear exactly once. Include more "
       "surrounding context."},
      {"alpha\nbeta", "x", "edit: the old string does not appear in f.txt."},
      {"ALPHA", "x", "edit: the old string does not appear in f.txt."},
  };
  for (const Case& c : refusals) {
    Result r = Run(edit, Args({{"path", "f.txt"}, {"old", c.old_text}, {"new", c.new_text}}));
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(TextOf(r), c.want);
  }
  EXPECT_EQ(tree_.Read("root/f.txt"), "alpha\r\nbeta\nbeta\naaa\n");
  Result missing = Run(edit, Args({{"path", "nope"}, {"old", "a"}, {"new", "b"}}));
  // A file that is absent is reported as unreadable, unlike in the read tool, which says that it
  // does not exist.
  EXPECT_EQ(TextOf(missing), "edit: cannot read nope.");

  // "aa" occurs once in "aaa": occurrences do not overlap.
  Result r = Run(edit, Args({{"path", "f.txt"}, {"old", "aa"}, {"new", "b"}}));
  EXPECT_FALSE(r.is_error) << TextOf(r);
  EXPECT_EQ(TextOf(r), "Edited f.txt.");
  EXPECT_EQ(r.diff_target, "f.txt");
  EXPECT_EQ(tree_.Read("root/f.txt"), "alpha\r\nbeta\nbeta\nba\n");
  // The diff works on whole lines, so changing two letters shows "aaa" removed and "ba" added. The
  // carriage return after "alpha" is not part of the diff text.
  EXPECT_EQ(r.diff, (std::vector<diff::Line>{{diff::kKindSame, "alpha"},
                                             {diff::kKindSame, "beta"},
                                             {diff::kKindSame, "beta"},
                                             {diff::kKindDel, "aaa"},
                                             {diff::kKindAdd, "ba"}}));
  struct stat st;
  ASSERT_EQ(::stat(tree_.At("root/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileToolsTest, WriteWholeFileThroughALinkInside) {
  tree_.Write("root/target.txt", "old");
  tree_.Link("root/via", "target.txt");
  WriteTool write(*ws_);
  Result r = Run(write, Args({{"path", "via"}, {"content", "new"}}));
  // The message names the file the link leads to, because the display path is made from the
  // resolved path.
  EXPECT_EQ(TextOf(r), "Wrote target.txt (3 bytes).");
  EXPECT_EQ(tree_.Read("root/target.txt"), "new");
  struct stat st;
  // lstat looks at the link itself, where stat would follow it. It is still a link because the new
  // file replaced target.txt, not "via".
  ASSERT_EQ(::lstat(tree_.At("root/via").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace tools
