/*
 * Checks path confinement on a real temporary folder tree, since link handling depends on what the
 * file system holds. The fixture puts a root folder beside an outside folder, and its Resolve
 * helper shortens answers to tree-relative paths or error text, so a case reads as input and
 * outcome. One test goes further and sends paths with NUL bytes through the file and search tools,
 * then looks at the disk. Display and CleanPath are checked for their text results alone.
 */
#include "internal/tools/workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/tools/bash_tool.h"
#include "internal/tools/file_tools.h"
#include "internal/tools/search_tools.h"
#include "internal/tools/test_tree.h"
#include "platform/json.h"
#include "platform/text.h"

namespace tools {
namespace {

TEST(WorkspaceTest, NewWorkspaceMakesTheRootAbsoluteAndResolved) {
  auto blank = NewWorkspace("  ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().text(), "tools: workspace root is required");

  TestTree tree;
  tree.Dir("real");
  tree.Link("alias", "real");
  auto ws = NewWorkspace(tree.At("alias"));
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(ws->Root(), tree.At("real"));

  // The folder does not exist, so realpath fails and the lexically cleaned path is kept:
  // "not/there/../yet" gives "not/yet".
  auto missing = NewWorkspace(tree.At("not/there/../yet"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->Root(), tree.At("not/yet"));

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(tree.path().c_str()), 0);
  // A relative root is joined to the working directory at this moment. The old directory is
  // restored before the next assertion, so a failure there cannot leave later tests in the wrong
  // folder.
  auto relative = NewWorkspace("real/.");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(relative->Root(), tree.At("real"));
}

// Builds root/sub/file inside the workspace and outside/secret next to it, so that "../outside"
// from the root is a real place that must be refused.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Dir("root/sub");
    tree_.Dir("outside");
    tree_.Write("outside/secret", "s");
    tree_.Write("root/sub/file", "f");
    auto ws = NewWorkspace(tree_.At("root"));
    ASSERT_TRUE(ws.ok());
    // Held by pointer because a Workspace has no default constructor and can be made only once the
    // tree exists.
    ws_ = std::make_unique<Workspace>(*ws);
  }

  // The resolved path relative to the tree, or the error text.
  std::string Resolve(std::string_view path) {
    auto r = ws_->Resolve(path);
    if (!r.ok()) return r.error().text();
    std::string p = *r;
    // Only a path below the tree is shortened. An answer elsewhere stays absolute and so cannot
    // pass for an expected one.
    if (p.rfind(tree_.path() + "/", 0) == 0) return p.substr(tree_.path().size() + 1);
    return p;
  }

  TestTree tree_;
  std::unique_ptr<Workspace> ws_;
};

TEST_F(ResolveTest, PlainPaths) {
  EXPECT_EQ(Resolve(""), "root");
  EXPECT_EQ(Resolve(" \t"), "root");
  EXPECT_EQ(Resolve("sub/file"), "root/sub/file");
  EXPECT_EQ(Resolve("./sub//new/./x"), "root/sub/new/x");
  EXPECT_EQ(Resolve(tree_.At("root")), "root");
  EXPECT_EQ(Resolve(tree_.At("root/sub/../sub/file")), "root/sub/file");
  // Only a component that is exactly ".." climbs, so "..foo" is a plain name. A backslash is an
  // ordinary character too, not a separator.
  EXPECT_EQ(Resolve("..foo"), "root/..foo");
  EXPECT_EQ(Resolve("a\\..\\b"), "root/a\\..\\b");
  EXPECT_EQ(Resolve(".."), "tools: \"..\" is outside the workspace");
  EXPECT_EQ(Resolve("sub/../../outside"), "tools: \"sub/../../outside\" is outside the workspace");
  EXPECT_EQ(Resolve("/etc/passwd"), "tools: \"/etc/passwd\" is outside the workspace");
  // "rootx" begins with the root's text but is a sibling folder; Contains also wants a "/" right
  // after the root.
  EXPECT_EQ(Resolve(tree_.At("rootx")),
            "tools: \"" + tree_.At("rootx") + "\" is outside the workspace");
}

TEST_F(ResolveTest, LinksAreFollowedAndJudgedWhereTheyLead) {
  tree_.Link("root/in-file", "sub/file");                   // existing, inside
  tree_.Link("root/in-dir", "sub");                         // folder, inside
  tree_.Link("root/out-file", tree_.At("outside/secret"));  // existing, outside
  tree_.Link("root/out-dir", "../outside");                 // folder, outside
  tree_.Link("root/dangling-in", "sub/not-yet");            // dangling, inside
  tree_.Link("root/dangling-out", "../outside/created");    // dangling, outside
  tree_.Link("root/chain1", "chain2");                      // chained, inside
  // The target's own ".." is applied during the walk: sub is entered and left again, in-dir leads
  // to sub, then file is taken, giving root/sub/file.
  tree_.Link("root/chain2", "sub/../in-dir/file");
  tree_.Link("root/chain-out", "chain-out2");
  tree_.Link("root/chain-out2", "out-dir/secret");
  // A link to itself puts the same name back on the stack each time, so the walk ends only when
  // the 41st link exceeds the limit of 40.
  tree_.Link("root/loop", "loop");
  tree_.Link("root/ping", "pong");
  tree_.Link("root/pong", "ping");
  tree_.Link("root/back-in", "../root/sub");  // leaves the root lexically, lands inside

  EXPECT_EQ(Resolve("in-file"), "root/sub/file");
  EXPECT_EQ(Resolve("in-dir/new.txt"), "root/sub/new.txt");
  // The target does not exist, yet the answer is the place where a write through the link would
  // create it.
  EXPECT_EQ(Resolve("dangling-in"), "root/sub/not-yet");
  EXPECT_EQ(Resolve("chain1"), "root/sub/file");
  // Only the end of the walk is judged, so a link may step above the root as long as it comes
  // back.
  EXPECT_EQ(Resolve("back-in/file"), "root/sub/file");
  EXPECT_EQ(Resolve("out-file"), "tools: \"out-file\" is outside the workspace");
  EXPECT_EQ(Resolve("out-dir/new.txt"), "tools: \"out-dir/new.txt\" is outside the workspace");
  EXPECT_EQ(Resolve("out-dir/../sub"), "root/sub");  // ".." is taken before links
  EXPECT_EQ(Resolve("dangling-out"), "tools: \"dangling-out\" is outside the workspace");
  EXPECT_EQ(Resolve("chain-out"), "tools: \"chain-out\" is outside the workspace");
  EXPECT_EQ(Resolve("loop"), "tools: \"loop\" has too many levels of symbolic links");
  EXPECT_EQ(Resolve("ping/x"), "tools: \"ping/x\" has too many levels of symbolic links");

  // An absolute path through a link outside the root that leads into it.
  tree_.Link("alias", "root");
  // The text of this path does not start with the root, which shows that containment is checked
  // after links are resolved, not before.
  EXPECT_EQ(Resolve(tree_.At("alias/sub/file")), "root/sub/file");
}

// The system reads a path only up to a NUL byte: "..\0" is no ".." to the
// lexical cleaning but names the folder above the root to the system.
TEST_F(ResolveTest, APathHoldingANulByteIsOutside) {
  // Built with a length, because a "\0" literal would be read as an empty C string and the byte
  // would be lost.
  const std::string nul(1, '\0');
  // Paths that would otherwise stay inside, such as "sub/file" with a NUL added, are refused as
  // well. The blank-looking one must be refused too, and not be taken as the root.
  const std::string paths[] = {
      ".." + nul,
      ".." + nul + "/outside/secret",
      "sub/.." + nul + "/..",
      "sub/file" + nul,
      nul,
      " " + nul + " ",
      tree_.At("root") + nul,
      tree_.At("root/sub/file") + nul + "x",
  };
  for (const std::string& p : paths) {
    EXPECT_EQ(Resolve(p), "tools: " + platform::Quote(p) + " is outside the workspace")
        << platform::Quote(p);
  }
  EXPECT_EQ(Resolve(".." + nul), "tools: \"..\\x00\" is outside the workspace");
}

// Every file and search tool goes through Resolve: a NUL byte in a path
// reads and writes nothing outside the root, whichever tool is given it.
TEST_F(ResolveTest, NoToolReachesOutsideThroughANulByte) {
  tree_.Write("outside/.env", "SECRET=sibling\n");
  tree_.Write("root/notes.txt", "SECRET=mine\n");
  const std::string nul(1, '\0');
  // Writing the arguments with JsonWriter escapes the NUL, so it survives as valid JSON and
  // reaches the tool's path after decoding.
  auto args = [](std::initializer_list<std::pair<std::string, std::string>> fields) {
    platform::JsonWriter w;
    w.BeginObject();
    for (const auto& [key, value] : fields) w.Key(key).String(value);
    w.EndObject();
    return w.Take();
  };
  auto outside = [&](const std::string& tool, const std::string& path) {
    return tool + ": tools: " + platform::Quote(path) + " is outside the workspace";
  };
  ReadTool read(*ws_);
  WriteTool write(*ws_);
  EditTool edit(*ws_);
  GlobTool glob(*ws_);
  GrepTool grep(*ws_);
  struct Case {
    Tool* tool;
    std::string args;
    std::string want;
    bool error;
  };
  const std::string up = ".." + nul;
  // Glob stands apart: its NUL sits in the pattern, not in a path, so the outcome is an ordinary
  // "no match" and not an error.
  const Case cases[] = {
      {&read, args({{"path", up}}), outside("read", up), true},
      {&read, args({{"path", up + "/outside/.env"}}), outside("read", up + "/outside/.env"), true},
      {&write, args({{"path", up + "/outside/new"}, {"content", "x"}}),
       outside("write", up + "/outside/new"), true},
      {&write, args({{"path", up}, {"content", "x"}}), outside("write", up), true},
      {&edit, args({{"path", up + "/outside/.env"}, {"old", "sibling"}, {"new", "gone"}}),
       outside("edit", up + "/outside/.env"), true},
      {&grep, args({{"pattern", "SECRET"}, {"path", up}}), outside("grep", up), true},
      {&grep, args({{"pattern", "SECRET"}, {"path", up + "/outside"}}),
       outside("grep", up + "/outside"), true},
      {&grep, args({{"pattern", "SECRET"}, {"path", "notes.txt" + nul}}),
       outside("grep", "notes.txt" + nul), true},
      {&glob, args({{"pattern", up + "/outside/*"}}),
       "No files match " + platform::Quote(up + "/outside/*") + ".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Quote(c.args));
    platform::Result<Result> r = c.tool->Execute(platform::Context::Background(), c.args);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->content.size(), 1u);
    EXPECT_EQ(r->content[0].text, c.want);
    EXPECT_EQ(r->is_error, c.error);
    EXPECT_TRUE(r->diff.empty());
    // "sibling" occurs only in the file outside the root, so finding it in an output would mean
    // that file had been read.
    EXPECT_EQ(r->content[0].text.find("sibling"), std::string::npos);
  }
  // The messages alone do not prove that nothing was written, so the disk is checked: the outside
  // file is unchanged, no new one appeared, and the root's own file is intact.
  EXPECT_EQ(tree_.Read("outside/.env"), "SECRET=sibling\n");
  EXPECT_EQ(tree_.Read("outside/new"), "<missing>");
  EXPECT_EQ(tree_.Read("root/notes.txt"), "SECRET=mine\n");
}

TEST_F(ResolveTest, Display) {
  EXPECT_EQ(ws_->Display(ws_->Root()), ".");
  EXPECT_EQ(ws_->Display(ws_->Root() + "/"), ".");
  EXPECT_EQ(ws_->Display(tree_.At("root/sub/file")), "sub/file");
  EXPECT_EQ(ws_->Display(tree_.At("root/..foo")), "..foo");
  EXPECT_EQ(ws_->Display(tree_.At("root/a\\b")), "a\\b");
  EXPECT_EQ(ws_->Display(tree_.At("outside/x")), tree_.At("outside/x"));
  // The path is cleaned only to decide where it lies. One that turns out to be outside comes back
  // exactly as given, ".." included.
  EXPECT_EQ(ws_->Display(tree_.At("root/../outside")), tree_.At("root/../outside"));
  EXPECT_EQ(ws_->Display("relative/x"), "relative/x");
}

TEST(CleanPathTest, Lexical) {
  // "." and the empty component vanish and ".." removes c, which leaves a, b and d.
  EXPECT_EQ(CleanPath("/a/./b//c/../d"), "/a/b/d");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("/"), "/");
  // The first ".." cancels a. The second has nothing left to cancel and is kept, because a
  // relative path may climb above its start; a rooted one drops it, as in "/../x".
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
}

}  // namespace
}  // namespace tools
