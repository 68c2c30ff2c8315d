/*
 * Runs the word steps on small word lists and compares whole results, from the single drops up to
 * PeelCommand, which combines them. The tables hold one case per row, and a failed check does not
 * stop the later ones. PeelCommand appends to the list the caller passes, so the test that keeps
 * assignments clears that list between its two calls.
 */
#include "internal/audit/words.h"

#include <gtest/gtest.h>

namespace audit {
namespace {

TEST(WordsTest, WordName) {
  struct Case {
    const char* word;
    const char* name;
  } cases[] = {
      {"ls", "ls"},
      {"/usr/bin/ls", "ls"},
      {"C:\\Tools\\git.exe", "git.exe"},
      {"bin/", "bin"},
      {"a\\b\\", "b"},
      {"///", "\\"},
      {"C:", "\\"},
      {"C:\\", "\\"},
      {"\\\\host\\share", "\\"},
      {"\\\\host\\share\\x", "x"},
      {"//host/share/y/", "y"},
      {"", "\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(WordName(c.word), c.name);
  }
  // Only "/" splits here, so the "\" in "c\d" stays; WordName would cut there too.
  EXPECT_EQ(AfterLastSlash("a\\b/c\\d"), "c\\d");
  EXPECT_EQ(AfterLastSlash("ls"), "ls");
}

TEST(WordsTest, Steps) {
  // "B=" counts as an assignment though its value is empty, while "=x" begins with "=" and ends
  // the dropping.
  EXPECT_EQ(DropAssignments({"A=1", "B=", "=x", "ls"}), (Words{"=x", "ls"}));
  EXPECT_EQ(DropAssignments({"ls", "A=1"}), (Words{"ls", "A=1"}));
  EXPECT_EQ(DropFlags({"nohup", "-a", "-b", "ls", "-l"}), (Words{"ls", "-l"}));
  EXPECT_EQ(DropFlags({"nice", "-n", "5", "ls"}, {"-n"}), (Words{"ls"}));
  EXPECT_EQ(DropFlags({"nice", "--", "-x"}), (Words{"-x"}));
  // With no value options given, "-k" goes alone and "10" is taken as the one value, so nothing is
  // left. The next check lists "-k": "1" then goes with it, "10" is the value and "ls" stays.
  EXPECT_EQ(DropFlagsAndOneValue({"timeout", "-k", "10"}), (Words{}));
  EXPECT_EQ(DropFlagsAndOneValue({"timeout", "-k", "1", "10", "ls"}, {"-k"}), (Words{"ls"}));
  EXPECT_EQ(DropFlagsAndOneValue({"timeout"}), (Words{}));
}

TEST(WordsTest, StripWrappers) {
  struct Case {
    Words in;
    Words out;
  } cases[] = {
      {{"env", "A=1", "nohup", "nice", "-n", "5", "ls"}, {"ls"}},
      {{"timeout", "10", "rm", "-rf", "x"}, {"rm", "-rf", "x"}},
      {{"timeout", "-s", "KILL", "10", "rm"}, {"rm"}},
      {{"/usr/bin/env", "-u", "HOME", "-i", "X=1", "ls"}, {"ls"}},
      {{"env", "-S", "rm -rf x"}, {"rm", "-rf", "x"}},
      {{"env", "--split-string=sudo ls"}, {"sudo", "ls"}},
      {{"env", "-S", "A='x y' \"rm\" -rf x"}, {"rm", "-rf", "x"}},
      {{"stdbuf", "-oL", "-e", "0", "grep", "x"}, {"grep", "x"}},
      {{"ionice", "-c", "3", "command", "-p", "builtin", "ls"}, {"ls"}},
      {{"caffeinate", "-t", "60", "make"}, {"make"}},
      {{"A=1", "sudo"}, {"A=1", "sudo"}},  // assignments are PeelCommand's business
      {{"!", "{", "time", "-p", "ls"}, {"ls"}},
      {{"then", "do", "while", "until", "fi"}, {}},
      {{"nohup"}, {}},
      {{"ls", "nohup"}, {"ls", "nohup"}},
  };
  // The rows for "env -S" also expect the single string to be split into words with its quotes
  // removed, and an assignment inside it to be dropped: A='x y' is one word there.
  for (const Case& c : cases) {
    EXPECT_EQ(StripWrappers(c.in), c.out);
  }
}

TEST(WordsTest, PeelCommandAlternates) {
  EXPECT_EQ(PeelCommand({"A=1", "sudo", "ls"}), (Words{"sudo", "ls"}));
  // In turn A=1 goes, then env with B=2, then timeout with its 5, then C=3. One pass of each step
  // would not reach "rm".
  EXPECT_EQ(PeelCommand({"A=1", "env", "B=2", "timeout", "5", "C=3", "rm", "x"}),
            (Words{"rm", "x"}));
  EXPECT_EQ(PeelCommand({"A=1", "nohup"}), (Words{}));
  EXPECT_EQ(PeelCommand({}), (Words{}));
}

TEST(WordsTest, PeelCommandKeepsTheAssignments) {
  Words assignments;
  EXPECT_EQ(PeelCommand({"A=x y", "env", "-i", "PAGER=less -R", "nohup", "B=1", "git", "C=2"},
                        &assignments),
            (Words{"git", "C=2"}));
  // The order is that of the command line, whether the assignment stood in front of a command or
  // was given to env. C=2 comes after "git", so it is an argument and is not collected.
  EXPECT_EQ(assignments, (Words{"A=x y", "PAGER=less -R", "B=1"}));
  assignments.clear();
  EXPECT_EQ(PeelCommand({"env", "-S", "GIT_PAGER='a b' git log"}, &assignments),
            (Words{"git", "log"}));
  EXPECT_EQ(assignments, (Words{"GIT_PAGER=a b"}));
}

TEST(WordsTest, VariablesThatRunPrograms) {
  struct Case {
    const char* word;
    const char* name;
    bool runs;
  } cases[] = {
      {"PATH=/x", "PATH", true},
      {"PATH+=:/x", "PATH", true},
      {"GIT_DIR=x", "GIT_DIR", true},
      {"GIT_SSH_COMMAND=x", "GIT_SSH_COMMAND", true},
      {"SYSTEMD_PAGER=x", "SYSTEMD_PAGER", true},
      {"MANPAGER=x", "MANPAGER", true},
      {"LD_PRELOAD=x", "LD_PRELOAD", true},
      {"A[1]=x", "A", false},
      {"IFS=", "IFS", true},
      {"ENV=x", "ENV", true},
      {"ENVIRONMENT=x", "ENVIRONMENT", false},
      {"path=x", "path", false},
      {"GIT=x", "GIT", false},
      {"=x", "", false},
  };
  // The name goes from AssignedName straight into VariableRunsPrograms, so both must agree:
  // "PATH+=:/x" gives PATH and true, "=x" gives an empty name and false. Case matters ("path"),
  // and GIT without the underscore does not count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(AssignedName(c.word), c.name);
    EXPECT_EQ(VariableRunsPrograms(AssignedName(c.word)), c.runs);
  }
}

TEST(WordsTest, FlagsAndLookups) {
  // The lookup does not know that "-C" takes a value, so "/repo/dir" is the first word without "-"
  // and its last element is returned, not "status".
  EXPECT_EQ(FirstNonFlag({"-C", "/repo/dir", "status"}), "dir");
  EXPECT_EQ(FirstNonFlag({"-v", "--x"}), "");
  EXPECT_EQ(FirstNonFlagAfter({"--silent", "run", "-r", "build"}, "run"), "build");
  EXPECT_EQ(FirstNonFlagAfter({"run"}, "run"), "");
  EXPECT_EQ(FirstNonFlagAfter({"test"}, "run"), "");
  EXPECT_TRUE(ContainsAny({"a", "--eval=1"}, {"-e", "--eval"}));
  EXPECT_TRUE(ContainsAny({"push"}, {"clean", "push"}));
  EXPECT_FALSE(ContainsAny({"--evaluate"}, {"--eval"}));
  // ContainsAny compares whole words, so "-pe" does not hold "-e"; ContainsAnyOption looks inside
  // the cluster. A word with two dashes is no cluster, hence false for "--pe".
  EXPECT_FALSE(ContainsAny({"-pe"}, {"-e"}));
  EXPECT_TRUE(ContainsAnyOption({"-pe"}, {"-e"}));
  EXPECT_TRUE(ContainsAnyOption({"-i.bak"}, {"-i"}));
  EXPECT_FALSE(ContainsAnyOption({"--pe"}, {"-e"}));
  EXPECT_FALSE(ContainsAnyOption({"-x"}, {"--exec"}));
  EXPECT_EQ(Unique({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace audit
