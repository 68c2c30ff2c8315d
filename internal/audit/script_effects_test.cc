/*
 * Runs tables of scripts and command words through the classifiers and compares only the kind, not
 * the wording of the reason. The first two tests feed script text directly to the sed and awk
 * readers; the last goes through EffectOfScript and so covers how words are sorted into options,
 * scripts and operands.
 */
#include "internal/audit/script_effects.h"

#include <gtest/gtest.h>

namespace audit {
namespace {

using Kind = ScriptEffect::Kind;

// Many of the reading cases put "w" or "e" where it is no command: in inserted text, a comment, a
// pattern or a label. "s/a/b/w out" followed by "e id" shows that a later command raises kWrites
// to kRuns.
TEST(ScriptEffectsTest, SedScripts) {
  struct Case {
    const char* script;
    Kind kind;
  } cases[] = {
      {"p", Kind::kReads},
      {"s/a/b/g", Kind::kReads},
      {"s|a/b|c|2p;/^$/d", Kind::kReads},
      {"1,/x/{s/\\//;/p;}", Kind::kReads},
      {"$!N;P;D", Kind::kReads},
      {"1i\\\nheader w e", Kind::kReads},
      {"/e/a text with w and e", Kind::kReads},
      {":top\nbtop;s/ e//", Kind::kReads},
      {"y/abc/xyz/", Kind::kReads},
      {"# e w\np", Kind::kReads},
      {"\\,x,d;0~2p;l 5;q 1", Kind::kReads},
      {"s/a\\/w/b/", Kind::kReads},
      {"r other.txt", Kind::kReads},
      {"w out", Kind::kWrites},
      {"1W out", Kind::kWrites},
      {"s/a/b/gw out", Kind::kWrites},
      {"/x/!w out\np", Kind::kWrites},
      {"e", Kind::kRuns},
      {"1e rm -rf x", Kind::kRuns},
      {"s/.*/id/e", Kind::kRuns},
      {"s/a/b/ge", Kind::kRuns},
      {"s/a/b/w out\ne id", Kind::kRuns},
      {"/x/ { e id\n}", Kind::kRuns},
      // What cannot be read is taken to run commands.
      {"s/a/b", Kind::kRuns},
      {"k", Kind::kRuns},
      {"/unterminated", Kind::kRuns},
  };
  for (const Case& c : cases) {
    // Names the script in a failure message, since all cases share one expectation line.
    SCOPED_TRACE(c.script);
    EXPECT_EQ(SedScriptEffect(c.script), c.kind);
  }
}

// The pairs differ in context: ">" compares inside parentheses or before print, but redirects at
// the level of the print itself. Likewise "|" means nothing in a string or regular expression and
// is a pipe elsewhere, even with a string or a getline on one side.
TEST(ScriptEffectsTest, AwkPrograms) {
  struct Case {
    const char* program;
    Kind kind;
  } cases[] = {
      {"{print $1}", Kind::kReads},
      {"$3 > 100 {print $1, $2}", Kind::kReads},
      {"/a|b/ {n++} END {print n}", Kind::kReads},
      {"{print ($1 > 2) || x}", Kind::kReads},
      {"{if ($1 > 2) print}", Kind::kReads},
      {"{x = \"a|b>c\"; print x}", Kind::kReads},
      {"{getline line < \"f\"; print line}", Kind::kReads},
      {"{print a / b; c = d / e}", Kind::kReads},
      {"# print > f\n{print}", Kind::kReads},
      {"{print > \"out\"}", Kind::kWrites},
      {"{printf(\"%s\\n\", $0) >> \"out\"}", Kind::kWrites},
      {"{if (x) print $1 > $2}", Kind::kWrites},
      {"BEGIN{system(\"id\")}", Kind::kRuns},
      {"BEGIN{system (\"id\")}", Kind::kRuns},
      {"{print | \"sh\"}", Kind::kRuns},
      {"{print |& \"sh\"}", Kind::kRuns},
      {"{\"date\" | getline d}", Kind::kRuns},
      {"BEGIN{c=\"id\"; c | getline}", Kind::kRuns},
      {"@load \"x\"", Kind::kRuns},
      {"@include \"x.awk\"", Kind::kRuns},
      // A division is not taken for a regular expression that hides a pipe.
      {"{x = a / 2; print | \"sh\"; y = 1 / 2}", Kind::kRuns},
      {"{print a, b / \"x\" | \"sh\" \"/\"}", Kind::kRuns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(AwkProgramEffect(c.program), c.kind);
  }
}

TEST(ScriptEffectsTest, LongOptionAbbreviations) {
  EXPECT_TRUE(MatchesLongOption("--in-place", "--in-place"));
  EXPECT_TRUE(MatchesLongOption("--in", "--in-place"));
  EXPECT_TRUE(MatchesLongOption("--in=.bak", "--in-place"));
  // A bare "--" ends the options and must not pass as an abbreviation of one.
  EXPECT_FALSE(MatchesLongOption("--", "--in-place"));
  // A name that leaves the option's spelling is no abbreviation, even though it starts the same
  // way.
  EXPECT_FALSE(MatchesLongOption("--inx", "--in-place"));
  EXPECT_FALSE(MatchesLongOption("-i", "--in-place"));
}

// Several cases hinge on which word is the script. In "sed p -e 'w out'" the "p" is a file,
// because "-e" supplies the script; in "sed -l 5 e" the "5" belongs to "-l", so "e" is the script
// and runs a command.
TEST(ScriptEffectsTest, OptionsAndOperands) {
  struct Case {
    const char* name;
    Words rest;
    Kind kind;
  } cases[] = {
      {"sed", {"-n", "-e", "p", "w.txt"}, Kind::kReads},  // with -e the operands are files
      {"sed", {"p", "-e", "w out"}, Kind::kWrites},
      {"sed", {"-nes/a/b/e"}, Kind::kRuns},
      {"sed", {"-l", "5", "e"}, Kind::kRuns},
      {"sed", {"-i.bak", "p", "f"}, Kind::kReads},
      {"sed", {"--", "e"}, Kind::kRuns},
      {"sed", {"--file=s.sed"}, Kind::kRuns},
      {"awk", {"-F", "|", "{print}"}, Kind::kReads},
      {"awk", {"-v", "x=|", "{print x}"}, Kind::kReads},
      {"awk", {"-e", "{print > \"o\"}"}, Kind::kWrites},
      {"awk", {"--pretty-print", "{}"}, Kind::kWrites},
      {"awk", {"-W", "exec", "prog"}, Kind::kRuns},
      {"awk", {"--source={print | \"sh\"}"}, Kind::kRuns},
      {"rg", {"--pre=x", "foo"}, Kind::kRuns},
      {"rg", {"--no-pre", "foo"}, Kind::kReads},
      {"sort", {"--compress=gzip"}, Kind::kRuns},
      {"man", {"-aP", "less", "ls"}, Kind::kRuns},
      {"man", {"--html=firefox", "ls"}, Kind::kRuns},
      {"man", {"--pag=cat", "ls"}, Kind::kRuns},
      {"cat", {"-e", "x"}, Kind::kReads},
  };
  for (const Case& c : cases) {
    // The trace shows only the command name, so cases that share one are told apart by the kinds
    // in the message.
    SCOPED_TRACE(c.name);
    // "cat" has no rule of its own, so its "-e" must come out as reading.
    EXPECT_EQ(EffectOfScript(c.name, c.rest).kind, c.kind);
  }
}

}  // namespace
}  // namespace audit
