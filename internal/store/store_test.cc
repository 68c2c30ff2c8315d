/*
 * Checks the store against a real temporary folder: the exact error texts, the modes and bytes of
 * what is written, how path spellings map to projects, and what a listing leaves out. Tests on
 * StoreTest start with a store opened at root_/root and the workspace root_/work already
 * registered, so that project also turns up in listings. Several tests plant files by hand below
 * root_/root/projects to bring about states that the store would not write itself.
 */
#include "internal/store/store.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/store/names.h"
#include "internal/store/test_util.h"
#include "platform/files.h"
#include "platform/time.h"

namespace store {
namespace {

using StoreTest = TempRootTest;

// The second case puts a regular file where a parent folder is needed. Creation stops at that
// file, so the message names the whole root first and then only the file after "mkdir".
TEST(OpenTest, Errors) {
  platform::Result<Store> empty = Store::Open("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "store: a root directory is required");

  platform::Result<std::string> tmp = platform::MakeTempDir("store-open-");
  ASSERT_TRUE(tmp.ok());
  std::string file = *tmp + "/file";
  ASSERT_TRUE(platform::WriteFile(file, "x", 0600).ok());
  platform::Result<Store> under_file = Store::Open(file + "/root");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().text(),
            "store: creating " + file + "/root: mkdir " + file + ": not a directory");
  (void)platform::RemoveAll(*tmp);
}

TEST(DefaultRootTest, HomeFolder) {
  const char* old = std::getenv("HOME");
  // The value is copied because setenv and unsetenv may invalidate the pointer from getenv. It is
  // put back at the end, since the environment is shared by the whole process.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*DefaultRoot(), "/home/someone/.ulmor");
  ::unsetenv("HOME");
  platform::Result<std::string> none = DefaultRoot();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "store: locating the home directory: $HOME is not defined");
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(StoreTest, OpenMakesPrivateProjectsFolder) {
  EXPECT_TRUE(platform::IsDirectory(root_ + "/root/projects"));
  // The root is made only as a parent of "projects", so this shows that parents get the private
  // mode too.
  EXPECT_EQ(Mode(root_ + "/root"), 0700u);
  EXPECT_EQ(Mode(root_ + "/root/projects"), 0700u);
}

TEST_F(StoreTest, ProjectFileWrittenOnceByteForByte) {
  std::string work = root_ + "/work";
  // The folder does not exist, so its absolute path is the workspace.
  EXPECT_EQ(project_.workspace(), work);
  EXPECT_EQ(project_.id(), ProjectID(work));

  std::string dir = root_ + "/root/projects/" + project_.id();
  std::string file = dir + "/project.json";
  // The project was registered in SetUp, before this reading, so its time cannot be later than
  // this one. The 60 seconds below leave room for a slow run.
  int64_t before = platform::NowUnixSeconds();
  std::string text = Read(file);
  platform::Result<platform::Json> parsed = platform::ParseJson(text);
  ASSERT_TRUE(parsed.ok());
  int64_t created = (*parsed)["created"].get<int64_t>();
  EXPECT_LE(created, before);
  EXPECT_GE(created, before - 60);
  // The expected text is rebuilt around the parsed time, which pins down every other byte: the key
  // order, the two-space indent and the final newline.
  EXPECT_EQ(text, "{\n  \"workspace\": \"" + work +
                      "\",\n  \"created\": " + std::to_string(created) + "\n}\n");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/sessions"), 0700u);

  // Never rewritten, however often the project is asked for.
  Write(file, "{\"workspace\": \"/elsewhere\", \"created\": 5}");
  // The planted text differs from what EncodeProjectFile would give for this workspace, so a
  // rewrite by either call would show.
  ASSERT_TRUE(store_->Project(work).ok());
  ASSERT_TRUE(store_->Project(work + "/").ok());
  EXPECT_EQ(Read(file), "{\"workspace\": \"/elsewhere\", \"created\": 5}");
}

TEST_F(StoreTest, TwoSpellingsOfOneFolderShareTheProject) {
  std::string real_dir = root_ + "/real";
  ASSERT_TRUE(platform::MakeDirs(real_dir, 0700).ok());
  ASSERT_EQ(::symlink(real_dir.c_str(), (root_ + "/alias").c_str()), 0);
  char resolved[PATH_MAX];
  // The temporary folder may itself lie behind a link, so the expected path comes from realpath
  // and not from root_.
  ASSERT_NE(::realpath(real_dir.c_str(), resolved), nullptr);

  platform::Result<Project> a = store_->Project(root_ + "/alias/");
  platform::Result<Project> b = store_->Project(root_ + "/real/../real");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->id(), b->id());
  EXPECT_EQ(a->workspace(), resolved);
  EXPECT_EQ(a->id(), ProjectID(resolved));
  EXPECT_EQ(a->SessionPath("s"), b->SessionPath("s"));

  // A folder whose links cannot be resolved is hashed by its absolute path.
  platform::Result<Project> missing = store_->Project(root_ + "/alias/missing/..//x");
  ASSERT_TRUE(missing.ok());
  // The path is tidied as text: "missing/.." cancels out and the double slash becomes one. Since
  // "x" does not exist, "alias" stays in the path instead of turning into "real".
  EXPECT_EQ(missing->workspace(), root_ + "/alias/x");
  EXPECT_EQ(missing->id(), ProjectID(root_ + "/alias/x"));
}

TEST_F(StoreTest, ProjectErrors) {
  // The project folder's place is taken by a file.
  std::string taken = root_ + "/taken";
  std::string id = ProjectID(taken);
  Write(root_ + "/root/projects/" + id, "x");
  platform::Result<Project> p = store_->Project(taken);
  ASSERT_FALSE(p.ok());
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(p.error().text().rfind("store: creating project " + id + ": mkdir ", 0), 0u)
      << p.error().text();

  // The working folder is gone, so a relative path cannot be made absolute.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string gone = root_ + "/gone";
  ASSERT_TRUE(platform::MakeDirs(gone, 0700).ok());
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // The process has to stand inside the folder while it is removed; that is what makes the later
  // lookup of the working folder fail.
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  platform::Result<Project> rel = store_->Project("relative");
  // The old working folder is restored before the result is checked, so a failed assertion cannot
  // leave later tests in a removed folder.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().text(), "store: resolving relative: getwd: no such file or directory");
}

// Of the planted entries, "nofile" has no project.json, "broken" holds a number where text is
// needed, "cut" ends inside a string, and "stray-file" is not a folder.
TEST_F(StoreTest, ProjectsSortedAndUnreadableOnesLeftOut) {
  ASSERT_TRUE(store_->Project(root_ + "/b").ok());
  ASSERT_TRUE(store_->Project(root_ + "/a").ok());
  std::string projects = root_ + "/root/projects";
  ASSERT_TRUE(platform::MakeDirs(projects + "/nofile", 0700).ok());
  ASSERT_TRUE(platform::MakeDirs(projects + "/broken", 0700).ok());
  Write(projects + "/broken/project.json", "{\"workspace\": 5}");
  ASSERT_TRUE(platform::MakeDirs(projects + "/cut", 0700).ok());
  Write(projects + "/cut/project.json", "{\"workspace\": \"/c");
  Write(projects + "/stray-file", "{}");
  ASSERT_TRUE(platform::MakeDirs(projects + "/handmade", 0700).ok());
  // This one is listed: the key matches despite its case, the unknown key is ignored, and a
  // missing "created" is no error.
  Write(projects + "/handmade/project.json", "{\"WORKSPACE\": \"/0\", \"extra\": [1]}");

  platform::Result<std::vector<Project>> list = store_->Projects();
  ASSERT_TRUE(list.ok()) << list.error().text();
  std::vector<std::string> got;
  for (const Project& p : *list) got.push_back(p.workspace() + " " + p.id());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "/0 handmade",
                     root_ + "/a " + ProjectID(root_ + "/a"),
                     root_ + "/b " + ProjectID(root_ + "/b"),
                     root_ + "/work " + ProjectID(root_ + "/work"),
                 }));
}

// A missing folder means that nothing is registered, while a file in its place is an error. The
// folder is removed first because a file cannot be written over it.
TEST_F(StoreTest, ProjectsListingFailures) {
  std::string projects = root_ + "/root/projects";
  ASSERT_TRUE(platform::RemoveAll(projects).ok());
  platform::Result<std::vector<Project>> none = store_->Projects();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  Write(projects, "not a folder");
  platform::Result<std::vector<Project>> bad = store_->Projects();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "store: reading " + projects + ": open " + projects + ": not a directory");
}

}  // namespace
}  // namespace store
