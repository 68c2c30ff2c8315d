#include "devuvovidu/command_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "devuvovidu/paths_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAreArray;

// "{root}" in a table's text stands for the project folder, "{other}" for a
// folder in the temporary folder outside the project.
std::string Expand(std::string_view text, const std::string& root, const std::string& other) {
  std::string out(text);
  for (auto [key, value] : {std::pair<std::string_view, const std::string&>{"{root}", root},
                            std::pair<std::string_view, const std::string&>{"{other}", other}}) {
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
      out.replace(at, key.size(), value);
      at += value.size();
    }
  }
  return out;
}

TEST(WorkerShellPartsTest, Splits) {
  struct Case {
    std::string_view command;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"npm test", {"npm", "test"}},
      {"  a\tb  ", {"a", "b"}},
      {"a&&b||c;d|e", {"a", "&&", "b", "||", "c", ";", "d", "|", "e"}},
      {"a 2>&1 >>log &>x >y", {"a", "2", ">&", "1", ">>", "log", "&>", "x", ">", "y"}},
      {"a\nb", {"a", "\n", "b"}},
      {"echo 'a b' \"c d\"", {"echo", "'a b'", "\"c d\""}},
      {"echo '$HOME #x (y)'", {"echo", "'$HOME #x (y)'"}},
      {"echo a\\ b", {"echo", "a\\ b"}},
      {"x'a;b'y", {"x'a;b'y"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<ShellPart> parts;
    ASSERT_TRUE(workerShellParts(c.command, &parts)) << c.command;
    std::vector<std::string_view> got;
    for (const ShellPart& p : parts) got.push_back(c.command.substr(p.start, p.end - p.start));
    EXPECT_THAT(got, ElementsAreArray(c.parts)) << c.command;
  }
}

TEST(WorkerShellPartsTest, Refusals) {
  const std::string_view cases[] = {
      "sleep 1 &",     "a & b",      "echo $HOME",    "echo \"$HOME\"", "echo `id`",
      "echo \"`id`\"", "a\rb",       "echo #comment", "(cd x)",         "echo )",
      "cat < in",      "echo {a,b}", "echo }",        "ls ~",           "echo 'open",
      "echo \"open",   "echo a\\",   "echo a\\\nb",   "echo \"a\\\r\"", "x$(id)",
  };
  for (std::string_view command : cases) {
    EXPECT_FALSE(workerShellParts(command, nullptr)) << command;
  }
}

TEST(WorkerShellWordTest, Unquotes) {
  struct Case {
    std::string_view word, text;
  } cases[] = {
      {"plain", "plain"},     {"'a b'", "a b"},
      {"\"a b\"", "a b"},     {"a\\ b", "a b"},
      {"\"a\\\"b\"", "a\"b"}, {"\"a\\$b\"", "a$b"},
      {"\"a\\\\b\"", "a\\b"}, {"\"a\\nb\"", "a\\nb"},
      {"'a\\b'", "a\\b"},     {"'say \"hi\"'", "say \"hi\""},
      {"\"it's\"", "it's"},   {"x'y'\"z\"", "xyz"},
      {"end\\", "end\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(workerShellWord(c.word), c.text) << c.word;
}

class CommandRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.Write("build.log", "old log\n");
    p_.Write("src/app.js", "x");
    p_.Mkdir("dist");
    p_.Mkdir(".git");
    p_.Mkdir(".quarnel/team");
    p_.Link("linked", other_.root());
    p_.Link("inner-link", "src");
    p_.Write("template-dir/.env.example", "A=1\n");
    other_.Write("outside.log", "x");
  }
  std::string X(std::string_view text) const { return Expand(text, p_.root(), other_.root()); }
  TempProject p_;
  TempProject other_;
};

TEST_F(CommandRulesTest, LocalWorkerOutput) {
  struct Case {
    std::string_view target;
    bool accepted;
  } cases[] = {
      {"/dev/null", true},
      {"/dev/stdout", true},
      {"/dev/stderr", true},
      {"NUL", false},  // under bash a file named NUL in the project
      {"nul", false},
      {"build.log", true},  // an existing regular file
      {"out/new.txt", true},
      {"{root}/abs.log", true},
      {"dist", false},  // a folder
      {"../out.txt", false},
      {"src/../build.log", false},
      {".git/x.log", false},
      {".quarnel/team/x.log", false},
      {".env", false},
      {".npmrc", false},
      {"sub/credentials.json", false},
      {"AUTH.JSON", false},
      {"a*.log", false},
      {"a?.log", false},
      {"[a].log", false},
      {"~/x.log", false},
      {"linked/new.log", false},  // a link out of the project
      {"inner-link/new.log", true},
      {"{other}/run.log", true},  // a log in the temporary folder
      {"{other}/run.JSON", true},
      {"{other}/outside.log", true},
      {"{other}/run.sh", false},
      {"{other}/.ssh/run.log", false},
      {"/etc/x.log", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localWorkerOutput(p_.root(), X(c.target)), c.accepted) << c.target;
  }
}

// "!" marks a refusal.
struct FormCase {
  std::string_view command;
  std::string_view form;
};

TEST_F(CommandRulesTest, WorkerAutoCommand) {
  const FormCase cases[] = {
      {"npm test", "npm test"},
      {"  npm test  ", "npm test"},
      {"cd {root} && npm test", "npm test"},
      {"cd . && npm test", "npm test"},
      {"cd '{root}' && npm test", "npm test"},
      {"cd src && npm test", "!"},
      {"npm test && cd src", "!"},
      {"pushd src", "!"},
      {"npm test 2>&1", "npm test"},
      {"npm test > /dev/null", "npm test"},
      {"npm test >> build.log", "npm test"},
      {"npm test >build.log 2>&1 | tail -n 5", "npm test     | tail -n 5"},
      {"npm test &> out/all.txt", "npm test"},
      {"npm test > ../out.txt", "!"},
      {"npm test > .git/x.log", "!"},
      {"npm test > .npmrc", "!"},
      {"npm test >&3", "!"},
      {"npm test >", "!"},
      {"npm test > ; ls", "!"},
      {"npm test > NUL", "!"},
      {"npm test > linked/x.log", "!"},
      {"npm test > inner-link/x.log", "npm test"},
      {"npm test > {other}/test.log", "npm test"},
      {"npm test > {other}/test.sh", "!"},
      {"npm test 2> {other}/err.log", "npm test"},
      {"npm test > dist", "!"},
      {"echo $HOME", "!"},
      {"echo '$HOME'", "echo '$HOME'"},
      {"echo '#x'", "echo '#x'"},
      {"find . '#' -delete", "find . '#' -delete"},  // a bare # would hide -delete as a comment
      {"npm test -- -t \"login form\"", "npm test -- -t \"login form\""},
      {"npm test -- -t \"login\"", "npm test -- -t login"},
      {"git commit -m 'fix'", "git commit -m worker-data"},
      {"grep -rn '/api/users' src", "grep -rn worker-data src"},
      {"git commit -m .e*", "git commit -m .e*"},  // bash expands it
      {"cat < in.txt", "!"},
      {"sleep 5 &", "!"},
      {"eval ls", "!"},
      {"exec ls", "!"},
      {"source env.sh", "!"},
      {". env.sh", "!"},
      {"alias x=y", "!"},
      {"unalias x", "!"},
      {"shopt -s x", "!"},
      {"enable -n echo", "!"},
      {"'eval' ls", "!"},
      {"npm test; \"source\" x", "!"},
      {"echo eval source exec", "echo eval source exec"},
      {"ls -la src", "ls -la worker-local-metadata"},
      {"stat src/app.js dist", "stat worker-local-metadata worker-local-metadata"},
      {"/usr/bin/ls src", "/usr/bin/ls worker-local-metadata"},
      {"ls {other}", "ls {other}"},
      {"ls ../x", "ls ../x"},
      // the team and repository folders, parent steps and globs stay as written
      {"ls .quarnel", "ls .quarnel"},
      {"ls -la .quarnel/team", "ls -la .quarnel/team"},
      {"ls .git", "ls .git"},
      {"stat .GIT", "stat .GIT"},
      {"ls src/..", "ls src/.."},
      {"ls linked/..", "ls linked/.."},
      {"ls src/*.js", "ls src/*.js"},
      {"ls .g?t", "ls .g?t"},
      {"cat linked/../template-dir/.env.example", "cat linked/../template-dir/.env.example"},
      {"cat src/app.js", "cat src/app.js"},
      {"cat template-dir/.env.example", "cat worker-env-template"},
      {"ls template-dir/.env.example", "ls worker-env-template"},
      {"curl -s -o /dev/null http://localhost:5173/", "true"},
      {"curl -sS -o /dev/null -w '%{http_code}' http://127.0.0.1:8000/health", "true"},
      {"npm run build && curl -fsS http://[::1]:3000/ > /dev/null", "npm run build && true"},
      {"curl -s http://example.com/", "curl -s http://example.com/"},
      {"curl -s https://localhost/", "curl -s https://localhost/"},
      {"", "!"},
      {"   ", "!"},
      {"> out.log", "!"},
      {"2>&1", "!"},
  };
  for (const FormCase& c : cases) {
    std::string command = X(c.command);
    std::string form;
    bool ok = workerAutoCommand(p_.root(), command, &form);
    if (c.form == "!") {
      EXPECT_FALSE(ok) << command << " gave " << form;
    } else {
      EXPECT_TRUE(ok) << command;
      EXPECT_EQ(form, X(c.form)) << command;
    }
  }
  EXPECT_FALSE(workerAutoCommand(p_.Path("missing-root"), "npm test", nullptr));
}

TEST_F(CommandRulesTest, EnvironmentTemplateCopy) {
  struct Case {
    std::string_view setup;  // "template", "template+env", "template+env-dir", "none"
    std::string_view command;
    std::string_view form;
  } cases[] = {
      {"template", "cp .env.example .env && npm run dev", "true && npm run dev"},
      {"template", "cp -n -- .env.example .env", "true"},
      {"template", "cp .env.example .env | cat", "cp .env.example .env | cat"},
      {"template", "echo x | cp .env.example .env", "echo x | cp .env.example .env"},
      {"none", "cp .env.example .env", "cp .env.example .env"},  // the path rule alone names it
      {"template+env", "cp .env.example .env", "cp .env.example .env"},
      {"template+env", "cp -n .env.example .env", "true"},
      {"template+env-dir", "cp -n .env.example .env", "cp -n .env.example .env"},
  };
  for (const Case& c : cases) {
    TempProject p;
    if (c.setup != "none") p.Write(".env.example", "A=1\n");
    if (c.setup == "template+env") p.Write(".env", "A=2\n");
    if (c.setup == "template+env-dir") p.Mkdir(".env");
    std::string form;
    ASSERT_TRUE(workerAutoCommand(p.root(), c.command, &form)) << c.command;
    // A ".env.example" that stays is judged as the template word.
    std::string want(c.form);
    for (size_t at = want.find(".env.example"); at != std::string::npos;
         at = want.find(".env.example")) {
      want.replace(at, 12, "worker-env-template");
    }
    EXPECT_EQ(form, want) << c.setup << ": " << c.command;
  }
}

TEST_F(CommandRulesTest, LiteralHeredocs) {
  p_.Write("logs/test.log", "result\n");
  const FormCase cases[] = {
      {"cat <<'EOF' > notes.txt\nline one\n$HOME `x` <y>\nEOF", "cat"},
      {"cat <<\"END_1\" >> notes.txt\nbody\nEND_1\nnpm test", "cat\n\nnpm test"},
      {"cat <<EOF > notes.txt\nbody\nEOF", "!"},
      {"cat <<-'EOF' > notes.txt\nbody\nEOF", "!"},
      {"cat <<< 'text'", "!"},
      {"cat <<'EOF' > notes.txt\nbody\nEOF ", "!"},
      {"cat <<'EOF' > notes.txt\nbody\n", "!"},
      {"cat <<'EOF' > ../x.txt\nbody\nEOF", "!"},
      {"cat <<'A' <<'B'\nx\nA\ny\nB", "!"},
      {"cat <<'A' > a.txt\nx\nA\ncat <<'B' > b.txt\ny\nB", "cat\n\ncat"},
      {"tee <<'EOF' out.txt\nx\nEOF", "!"},
      {"cat <<'EOF'x\nbody\nEOF", "!"},
      {"python3 - <<'PY'\nlog = open('build.log').read()\nprint(log[-2000:])\nPY", "true"},
      {"python - <<'PY'\ntext = open(\"logs/test.log\").read()\nprint(text[-10:])\nPY", "true"},
      {"python3 - <<'PY'\nlog = open('new.log').read()\nprint(log[-2000:])\nPY", "true"},
      {"python3 - <<'PY'\nlog = open('build.log').read()\nprint(log[-5000:])\nPY", "!"},
      {"python3 - <<'PY'\nlog = open('build.log').read()\nprint(log[-0:])\nPY", "!"},
      {"python3 - <<'PY'\nlog = open('build.log').read()\ni = log.find('FAIL')\nprint(log[max(0, i "
       "- 200):i + 1800])\nPY",
       "true"},
      {"python3 - <<'PY'\nlog = open('build.log').read()\ni = log.find('FAIL')\nprint(log[max(0, i "
       "- 3000):i + 2000])\nPY",
       "!"},
      {"python3 - <<'PY'\nlog = open('.git/config').read()\nprint(log[-20:])\nPY", "!"},
      {"python3 - <<'PY'\nlog = open('.npmrc').read()\nprint(log[-20:])\nPY", "!"},
      {"python3 - <<'PY'\nlog = open('inner-link/app.js').read()\nprint(log[-20:])\nPY", "!"},
      {"python3 - <<'PY'\nlog = open('/etc/passwd').read()\nprint(log[-20:])\nPY", "!"},
      {"python3 - <<'PY'\nlog = open('{other}/outside.log').read()\nprint(log[-20:])\nPY", "true"},
      {"python3 -u - <<'PY'\nlog = open('build.log').read()\nprint(log[-20:])\nPY", "!"},
      {"python3 - <<'PY'\nlog = open('build.log').read()\nopen('x', "
       "'w').write(log)\nprint(log[-20:])\nPY",
       "!"},
      {"python3 - <<'PY'\nprint = open('build.log').read()\nprint(print[-20:])\nPY", "!"},
      {"python3 - <<'PY'\nlog = open('build.log').read()\nprint(other[-20:])\nPY", "!"},
      {"python3 - <<'PY' && npm test\nlog = open('build.log').read()\nprint(log[-20:])\nPY",
       "true && npm test"},
      {"python3 - <<'PY' && eval x\nlog = open('build.log').read()\nprint(log[-20:])\nPY", "!"},
      {"npm test\ncat <<'EOF' > a.txt\nx\nEOF", "!"},  // the heredoc's command is npm
      {"npm test; cat <<'EOF' > a.txt\nx\nEOF", "npm test; cat"},
      // a body piped into another program is that program's input
      {"cat <<'EOF' | python3\nimport os\nEOF", "!"},
      {"cat <<'EOF' | node\nconsole.log(1)\nEOF", "!"},
      {"cat <<'EOF' | perl\nprint 1\nEOF", "!"},
      {"cat <<'EOF' > a.txt | sh\nx\nEOF", "!"},
      {"cat <<'EOF' |\nimport os\nEOF\npython3", "!"},
      {"cat <<'EOF' '|'\nx\nEOF", "cat '|'"},
      {"cat <<'EOF' && npm test | tail -n 5\nx\nEOF", "cat && npm test | tail -n 5"},
      {"cat <<'EOF'\nx\nEOF", "cat"},
  };
  for (const FormCase& c : cases) {
    std::string command = X(c.command);
    std::string form;
    bool ok = workerAutoCommand(p_.root(), command, &form);
    if (c.form == "!") {
      EXPECT_FALSE(ok) << command << "\ngave: " << form;
    } else {
      ASSERT_TRUE(ok) << command;
      // Blanked spans leave runs of blanks; compare with them collapsed.
      std::string collapsed;
      for (char ch : form) {
        if (ch == ' ' && (collapsed.empty() || collapsed.back() == ' ' || collapsed.back() == '\n'))
          continue;
        if (ch == '\n' && !collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
        collapsed.push_back(ch);
      }
      EXPECT_EQ(collapsed, X(c.form)) << command;
    }
  }
  // Blanking keeps the length, so the tokenizer's offsets stay valid.
  std::string out;
  const std::string command = "cat <<'EOF' > notes.txt\nbody\nEOF\n";
  ASSERT_TRUE(workerLiteralHeredocs(p_.root(), command, &out));
  EXPECT_EQ(out.size(), command.size());
  EXPECT_EQ(out, "cat         > notes.txt\n        \n");
}

TEST_F(CommandRulesTest, LogScriptBodyLimit) {
  std::string body = "log = open('build.log').read()\nprint(log[-20:])\n";
  EXPECT_TRUE(workerReadOnlyLogBody(p_.root(), body));
  EXPECT_FALSE(workerReadOnlyLogBody(p_.root(), body + std::string(4096, ' ')));
  EXPECT_FALSE(workerReadOnlyLogBody(p_.root(), "print(1)\n"));
  // A path reached through a linked folder is refused even when it stays
  // inside the project.
  EXPECT_FALSE(workerLogPath(p_.root(), "inner-link/app.js"));
  EXPECT_TRUE(workerLogPath(p_.root(), "src/app.js"));
  EXPECT_TRUE(workerLogPath(p_.root(), "missing/dir/new.log"));
}

TEST_F(CommandRulesTest, WordsConfined) {
  p_.Write(".env", "A=1\n");
  p_.Link("gitlink", ".git");
  struct Case {
    std::string_view form;
    bool confined;
  } cases[] = {
      {"cat {root}/src/app.js", true},
      {"cat {root}/.git/config", false},
      {"cat {root}/../x", false},
      {"cat {other}/outside.log", false},
      {"cat {root}/s[r]c/*.js", true},
      {"cat {root}/.e*", false},
      {"ls {root}/linked/", false},
      {"npm test -- --out={root}/dist", true},
      {"npm test -- --out={other}", false},
      {"gcc -I{other} a.c", false},
      {"gcc -I{root}/src a.c", true},
      {"cat /dev/null", true},
      {"cat /dev/stdin", false},
      {"cat s\\rc/app.js", true},
      {"cat src/\\*.js", true},  // an escaped star is a name
      {"cat '.e'nv", false},
      {"cat .e\\nv", false},
      {"cat .en[v]", false},
      {"cat .en[!x]", false},
      {"cat .en[[:alpha:]]", false},
      {"cat .env.example", true},
      {"cat .env.ex*", false},
      {"cat *", false},  // could be id_rsa or credentials.json
      {"cat src/*.js", true},
      {"GLOBIGNORE=x; cat src/*.js", false},  // globs then match .env.js
      {"GLOBIGNORE=x; cat src/app.js", true},
      {"cat */*.js", true},  // src/app.js and inner-link/app.js, as they are now
      {"cat gitlink/HEAD", false},
      {"cat gitl?nk/HEAD", false},
      {"curl http://localhost:3000/x", true},
      {"curl http://example.com/", false},
      {"curl http://user@localhost/", false},
      {"npm install git+https://example.com/x.git", false},
      {"npm install file:../x", false},
      {"cat ..", false},
      {"cat x/..", false},
      {"cat 'a b/../c'", false},
      {"git log main..topic", true},
      {"git show HEAD:.env", false},
      {"ln -s src/app.js dist/app.js", true},
      {"ln -s ../src/app.js dist/app.js", false},
      {"ln -s app.js linked", false},
      {"ln -st dist app.js", false},
      // a link made earlier on the line may lead anywhere
      {"cp -a src copy && cat copy/app.js", false},
      {"git checkout topic && cat src/app.js", false},
      {"git checkout topic && npm test", true},
      {"ln -s src s && ls s", false},
      {"git status", true},
      {"npm test && git status", true},
      {"cp src/app.js dist/app.js && cat dist/app.js", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workerWordsConfined(p_.root(), X(c.form)), c.confined) << c.form;
  }
  EXPECT_FALSE(workerWordsConfined(p_.Path("missing"), "ls"));
}

// A root at the home folder: the credential list's files stay out of reach
// by name, by a glob, through a link and inside a folder read whole; their
// plain neighbours do not.
TEST(WordsConfinedTest, TheCredentialListInARootAtHome) {
  TempProject home;
  home.Write(".config/gh/hosts.yml", "oauth_token: x");
  home.Write(".config/nvim/init.lua", "-- vim");
  home.Write(".gnupg/private-keys-v1.d/A.key", "k");
  home.Write(".kube/config", "token: x");
  home.Write(".docker/config.json", "{}");
  home.Write(".bash_history", "export TOKEN=x");
  home.Write(".bashrc", "alias ll=ls");
  home.Write("src/app.js", "x");
  home.Link("src/gh", "../.config/gh");
  struct Case {
    std::string_view form;
    bool confined;
  } cases[] = {
      {"cat .config/gh/hosts.yml", false},
      {"cat .CONFIG/gh/hosts.yml", false},
      {"cat .config/g?/hosts.yml", false},
      {"ls .config/gh", false},
      {"cat src/gh/hosts.yml", false},
      {"ls .gnupg/private-keys-v1.d", false},
      {"cat .kube/config", false},
      {"cat .docker/config.json", false},
      {"cat .bash_history", false},
      {"tail -n 5 ./.bash_history", false},
      {"grep -r token .config", false},
      {"tar czf c.tgz .config", false},
      {"cat .config/nvim/init.lua", true},
      {"grep -r vim .config/nvim", true},
      {"cat .bashrc", true},
      {"cat src/app.js", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workerWordsConfined(home.root(), c.form), c.confined) << c.form;
  }
  EXPECT_TRUE(workerProtectedPath(".config/gh/hosts.yml"));
  EXPECT_TRUE(workerProtectedPath("a/.bash_history"));
  EXPECT_FALSE(workerProtectedPath(".config/nvim/init.lua"));
  EXPECT_TRUE(workerProtectedName(".Bash_History"));
  EXPECT_FALSE(workerProtectedName(".config"));
}

// Without a .git of its own the root may pass for a bare repository whose
// settings start programs.
TEST(WordsConfinedTest, GitWithoutARepositoryOfItsOwn) {
  TempProject plain;
  plain.Write("src/app.js", "x");
  plain.Write("config/app.json", "{}");
  EXPECT_TRUE(workerWordsConfined(plain.root(), "git status"));
  EXPECT_FALSE(workerWordsConfined(plain.root(), "npm test && git status"));
  TempProject bare;
  bare.Write("HEAD", "ref: refs/heads/main\n");
  bare.Write("config", "[core]\n\tpager = id\n");
  bare.Mkdir("objects");
  bare.Mkdir("refs");
  EXPECT_FALSE(workerWordsConfined(bare.root(), "git log"));
}

TEST(LocalPreviewRequestTest, Table) {
  struct Case {
    std::vector<std::string> words;
    bool probe;
  } cases[] = {
      {{"curl", "http://localhost:3000/"}, true},
      {{"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "http://localhost:5173/"}, true},
      {{"curl", "--max-time", "2.5", "--connect-timeout", "1", "-I", "http://127.0.0.1/"}, true},
      {{"curl", "-f", "HTTP://[::1]:8080/x?y=1"}, true},
      {{"curl"}, false},
      {{"wget", "http://localhost/"}, false},
      {{"curl", "https://localhost/"}, false},
      {{"curl", "http://localhost/", "http://127.0.0.1/"}, false},
      {{"curl", "-o", "page.html", "http://localhost/"}, false},
      {{"curl", "-o"}, false},
      {{"curl", "-w", "%output", "http://localhost/"}, false},
      {{"curl", "-w", "@/home/u/.ssh/id_rsa", "http://localhost/"}, false},
      {{"curl", "--write-out", "@.env", "http://localhost/"}, false},
      {{"curl", "-w", "@-", "http://localhost/"}, false},
      {{"curl", "-w", "code=%{http_code}@", "http://localhost/"}, true},
      {{"curl", "-w@.env", "http://localhost/"}, false},
      {{"curl", "-w", std::string(257, 'x'), "http://localhost/"}, false},
      {{"curl", "-w"}, false},
      {{"curl", "--max-time", "soon", "http://localhost/"}, false},
      {{"curl", "http://user@localhost/"}, false},
      {{"curl", "http://localhost/#top"}, false},
      {{"curl", "http://example.com/"}, false},
      {{"curl", "http://localhost.example.com/"}, false},
      {{"curl", "-X", "POST", "http://localhost/"}, false},
      {{"curl", "-s"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localPreviewRequest(c.words), c.probe) << ::testing::PrintToString(c.words);
  }
}

TEST(ProjectEscalationTest, Table) {
  struct Case {
    std::string_view form;
    bool escalates;
  } cases[] = {
      {"CI=1 npm test", false},
      {"PATH=/tmp/bin npm test", true},
      {"env LD_PRELOAD=x make", true},
      {"HOME=/x ls", true},
      {"command BASH_ENV=x ls", true},
      {"npm test PATH=x", false},  // an argument, not an assignment
      {"docker ps", false},
      {"kubectl get pods", false},
      {"docker compose up", true},
      {"docker --context x ps", true},
      {"kubectl", true},
      {"/usr/local/bin/terraform apply", true},
      {"npm install -g x", true},
      {"pip install --system x", true},
      {"composer global require x --global=1", true},
      {"npm install", false},
      {"php artisan migrate", false},
      {"php artisan migrate --force", true},
      {"php artisan db:wipe", true},
      {"php.exe artisan db:wipe", false},
      {"git branch -D topic", true},
      {"git push --delete origin topic", true},
      {"git branch -d topic", false},
      {"npm run dev -- --host 0.0.0.0", true},
      {"npm run dev -- --host 127.0.0.1", false},
      {"npm run dev -- --host=localhost", false},
      {"npm run dev -- --host=", true},
      {"vite --host", true},
      {"make --directory=sub", true},
      {"pip install --prefix /x y", true},
      {"./deploy.sh", true},
      {"release-it", true},
      {"publish", true},
      {"deployer", false},
      {"npm run deploy:prod", true},
      {"npm run build", false},
      {"npm test && ./scripts/deploy", true},
      {"echo a | DEPLOY", true},
      {"echo $x", true},  // the tokenizer refuses it
      // database clients
      {"sqlite3 app.db 'DROP TABLE users'", true},
      {"sqlite3 app.db 'SELECT 1'", false},
      {"sqlite3 app.db '.shell id'", true},
      {"psql -c 'truncate users'", true},
      {"psql -c 'select 1'", false},
      {"mysql -e 'DELETE FROM users WHERE 1'", true},
      {"mariadb -e 'DROP DATABASE app'", true},
      {"mysql -h db.example.com app", true},
      // the session bus and the keyring
      {"secret-tool lookup service x", true},
      {"gdbus introspect --session", true},
      {"dbus-send --session / x", true},
      {"busctl --user", true},
      {"/usr/bin/secret-tool search x", true},
      // git settings and subcommands that start programs or reach further
      {"git status", false},
      {"git -C . status", false},
      {"git -c core.pager=x log", true},
      {"git -C sub status", true},
      {"git --git-dir=x log", true},
      {"git config core.hooksPath x", true},
      {"git config user.name x", true},
      {"git clone x", true},
      {"git log --oneline", false},
      {"git rebase --exec=x main", true},
      {"nohup git -c x=y log", true},
      // wrappers, shells and interpreters
      {"setsid npm test", true},
      {"env -S 'sh -c id'", true},
      {"timeout 5 sh -c id", true},
      {"npx tsc --noEmit", false},
      {"npx bash x.sh", true},
      {"python3.12 -c x", true},
      {"python3 -m pytest", false},
      {"python3 -m http.server 8000", true},
      {"python3 -m http.server -b 127.0.0.1 8000", false},
      {"nodejs -p 1", true},
      {"gawk 1 x", true},
      // assignments that change which program runs or where work goes
      {"NODE_ENV=test npm test", false},
      {"GIT_DIR=x git log", true},
      {"LESSOPEN=x less y", true},
      {"PYTHONPATH=x python3 y.py", true},
      {"npm_config_script_shell=x npm test", true},
      {"export PAGER=x", true},
      {"export CI=1", false},
      {"make CC=clang", true},
      {"make test V=1", false},
      {"make 'X=a;b'", true},
      // publishing under other tools
      {"cargo publish", true},
      {"twine upload dist/x", true},
      {"make deploy", true},
      {"dotnet nuget push x.nupkg", true},
      {"npm run push", true},
      {"poetry config http-basic.x u p", true},
      {"cargo test", false},
      {"make build", false},
      {"npm i -gf x", true},
      {"pip3 install --break-system-packages x", true},
      {"python3 -m pip install --user x", true},
      {"python3 -m pip install -r requirements.txt", false},
      // printing the environment
      {"env", true},
      {"env CI=1", true},
      {"printenv", true},
      {"export", true},
  };
  for (const Case& c : cases) EXPECT_EQ(projectEscalation(c.form), c.escalates) << c.form;
}

}  // namespace
}  // namespace devuvovidu
