#include "internal/audit/command_line.h"

#include <gtest/gtest.h>

#include "internal/audit/words.h"

namespace audit {
namespace {

using Parts = std::vector<std::string>;

TEST(CommandLineTest, SplitCommands) {
  struct Case {
    const char* command;
    Parts parts;
  } cases[] = {
      {"ls", {"ls"}},
      {"  ls -la  ", {"ls -la"}},
      {"a; b\nc & d | e", {"a", "b", "c", "d", "e"}},
      {"a && b || c", {"a", "b", "c"}},
      {"a &&& b", {"a", "b"}},
      {"(a) ; (b)", {"a", "b"}},
      {";;  ; ", {}},
      {"", {}},
      {"echo 'a; b' ; c", {"echo 'a; b'", "c"}},
      {"echo \"a | b\" | c", {"echo \"a | b\"", "c"}},
      {"echo \"a \\\" ; b\" ; c", {"echo \"a \\\" ; b\"", "c"}},
      {"echo \\\" ; rm x ; echo \\\"", {"echo \\\"", "rm x", "echo \\\""}},
      {"echo 'a\\' ; b", {"echo 'a\\'", "b"}},
      {"echo $'a\\' ; b' ; c", {"echo $'a\\' ; b'", "c"}},
      {"echo $$'a ; b' ; c", {"echo $$'a ; b'", "c"}},
      {"echo \\$'a' ; b", {"echo \\$'a'", "b"}},
      {"a \\&& b", {"a \\&", "b"}},
      {"echo 'unterminated ; b", {"echo 'unterminated ; b"}},
      {"ls \\\n-la", {"ls \\\n-la"}},
      {"echo é ; ü", {"echo é", "ü"}},
      {"<&0 rm x & b", {"<&0 rm x", "b"}},
      {"a '<'& b", {"a '<'", "b"}},
      // Comments: to the end of the line, quotes and backslashes inside mean nothing.
      {"echo a # b; rm x", {"echo a"}},
      {"echo a #'\nrm x\n#'", {"echo a", "rm x"}},
      {"echo a #\\\nrm x", {"echo a", "rm x"}},
      {"ls;#x\nrm y", {"ls", "rm y"}},
      {"ls|#x\ncat", {"ls", "cat"}},
      {"echo a#b ; c", {"echo a#b", "c"}},
      {"echo $# ${#x} '#' \\#y ; c", {"echo $# ${#x} '#' \\#y", "c"}},
      {"# only a comment", {}},
      {"(( 1 #x )); rm y", {"1 #x", "rm y"}},
      {"x=$((1 #2\n)); rm y", {"x=$", "1 #2", "rm y"}},
      // Here-documents: the body is data.
      {"cat <<EOF\nrm x\nEOF\nls", {"cat <<EOF", "ls"}},
      {"cat <<'E'\n'\nE\nrm x", {"cat <<'E'", "rm x"}},
      {"cat <<-EOF\n\trm x\n\tEOF\nls", {"cat <<-EOF", "ls"}},
      {"cat << \"E F\" ; ls\nrm x\nE F\nwc", {"cat << \"E F\"", "ls", "wc"}},
      {"cat <<A <<B\nx\nA\ny\nB\nls", {"cat <<A <<B", "ls"}},
      {"cat <<EOF; echo '\n'\nEOF\nrm x", {"cat <<EOF", "echo '\n'", "rm x"}},
      {"cat <<EOF\nfoo\\\nEOF\nrm x\nEOF\nls", {"cat <<EOF", "ls"}},
      {"cat <<'EOF'\nfoo\\\nEOF\nrm x", {"cat <<'EOF'", "rm x"}},
      {"cat <<EOF\nno delimiter line", {"cat <<EOF", "no delimiter line"}},
      {"cat <<EOF\n$(rm x) `id -u` ${ wc; }\nEOF", {"cat <<EOF", "rm x", "id -u", "wc"}},
      {"cat <<'EOF'\n$(rm x)\nEOF", {"cat <<'EOF'"}},
      {"cat <<<EOF\nrm x\nEOF", {"cat <<<EOF", "rm x", "EOF"}},
      {"(( y = 1<<EOF ))\nrm x\nEOF", {"y = 1<<EOF", "rm x", "EOF"}},
      {"echo ${a/<<X}\nrm x\nX}", {"echo ${a/<<X}", "rm x", "X}"}},
      {"echo $[1<<X]\nrm x\nX", {"echo $[1<<X]", "rm x", "X"}},
      // ${ cmd; } and ${| cmd; } are command substitutions.
      {"echo ${ rm x; } y", {"echo $", "rm x", "y"}},
      {"echo ${| rm x; }", {"echo $", "rm x"}},
      {"echo ${\nrm x\n}", {"echo $", "rm x"}},
      {"echo ${ { a; }; b; }; c", {"echo $", "{ a", "}", "b", "c"}},
      {"echo ${x} ${y:-}; z", {"echo ${x} ${y:-}", "z"}},
      // Quotes nest inside "${...}".
      {"echo \"${x:-\"'\"}\" ; rm -rf y ; echo \"'\"",
       {"echo \"${x:-\"'\"}\"", "rm -rf y", "echo \"'\""}},
      {"echo \"${x:-'}'}\" ; rm y", {"echo \"${x:-'}'}\"", "rm y"}},
      {"echo \"${x:-\\}}\" ; rm y", {"echo \"${x:-\\}}\"", "rm y"}},
      {"echo \"${x:-\"${y:-\"a;b\"}\"}\" ; rm y", {"echo \"${x:-\"${y:-\"a;b\"}\"}\"", "rm y"}},
      {"echo \"\\${x:-\"; rm y", {"echo \"\\${x:-\"", "rm y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(SplitCommands(c.command), c.parts);
  }
}

TEST(CommandLineTest, HasWriteRedirect) {
  struct Case {
    const char* command;
    bool redirect;
  } cases[] = {
      {"echo a > b", true},           {"echo a >> b", true},      {"cmd 2>&1", true},
      {"cmd >/dev/null", true},       {"cmd < in", false},        {"echo 'a > b'", false},
      {"echo \"a > b\"", false},      {"echo a \\> b", false},    {"echo \\' > f", true},
      {"echo \\\" > f", true},        {"echo $'\\' > f'", false}, {"echo \"\\\" > f\"", false},
      {"cat <(ls)", false},           {"tee >(cat)", true},       {"ls # > f", false},
      {"cat <<EOF\n> f\nEOF", false}, {"ls #'\n> f", true},       {"cat <<E\nx\nE\nls > f", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(HasWriteRedirect(c.command), c.redirect);
  }
}

TEST(CommandLineTest, HasCommandSubstitution) {
  EXPECT_TRUE(HasCommandSubstitution("echo $(id)"));
  EXPECT_TRUE(HasCommandSubstitution("echo '$(id)'"));
  EXPECT_TRUE(HasCommandSubstitution("echo `id`"));
  EXPECT_FALSE(HasCommandSubstitution("echo $HOME (x)"));
  EXPECT_TRUE(HasCommandSubstitution("echo ${ id; }"));
  EXPECT_TRUE(HasCommandSubstitution("echo ${| id; }"));
  EXPECT_TRUE(HasCommandSubstitution("echo ${\nid\n}"));
  EXPECT_TRUE(HasCommandSubstitution("cat <<'E'\n$(id)\nE"));
  EXPECT_FALSE(HasCommandSubstitution("echo ${HOME} ${#x} ${x:-y}"));
}

TEST(CommandLineTest, ShellWordsRemoveQuoting) {
  struct Case {
    const char* part;
    Words words;
  } cases[] = {
      {"ls -la", {"ls", "-la"}},
      {"  a \t b  ", {"a", "b"}},
      {"echo 'a  b' \"c d\"", {"echo", "a  b", "c d"}},
      {"\\rm -rf", {"rm", "-rf"}},
      {"r\\m x", {"rm", "x"}},
      {"'r'\"m\" x", {"rm", "x"}},
      {"a\\ b", {"a b"}},
      {"echo '' \"\"", {"echo", "", ""}},
      {"echo \"a\\\"b\\$c\\d\"", {"echo", "a\"b$c\\d"}},
      {"echo 'a\\b'", {"echo", "a\\b"}},
      {"echo $'a\\tb\\'c'", {"echo", "a\tb'c"}},
      {"echo $'\\x72\\155\\u00e9'", {"echo", "rm\xc3\xa9"}},
      {"echo $'ab\\0cd'ef", {"echo", "abef"}},
      {"echo $'\\cA\\q'", {"echo", "\x01\\q"}},
      {"echo $\"hi\"", {"echo", "hi"}},
      {"echo $$ $HOME", {"echo", "$$", "$HOME"}},
      {"ls \\\n-la", {"ls", "-la"}},
      {"a\xc2\xa0"
       "b",
       {"a", "b"}},
      {"echo 'open", {"echo", "open"}},
      {"trailing\\", {"trailing\\"}},
      // Input redirections are no words, wherever they stand.
      {"<f rm -rf x", {"rm", "-rf", "x"}},
      {"rm<f -rf x", {"rm", "-rf", "x"}},
      {"2< f 0<g {fd}<h rm x", {"rm", "x"}},
      {"<<-EOF cat", {"cat"}},
      {"<<< 'a b' sudo ls", {"sudo", "ls"}},
      {"<&- rm x", {"rm", "x"}},
      {"<a<b rm", {"rm"}},
      {"cat <", {"cat"}},
      {"a2<f x '<' \\<y", {"a2", "x", "<", "<y"}},
      {"A=\"x y\" B='a b' rm", {"A=x y", "B=a b", "rm"}},
      {"echo a # b 'c", {"echo", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(ShellWords(c.part), c.words);
  }
}

}  // namespace
}  // namespace audit
