#include "internal/boundary/confinement.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/audit/private_folders.h"
#include "internal/tools/bash_tool.h"
#include "internal/tools/test_tree.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/keyring_testing.h"
#include "platform/process.h"

extern char** environ;

namespace tools {
namespace {

std::string ReadOr(const std::string& path, std::string fallback = "<missing>") {
  platform::Result<std::string> got = platform::ReadFile(path);
  return got.ok() ? *got : fallback;
}

void Git(const std::string& dir, const std::string& args) {
  std::string command =
      "cd '" + dir + "' && git -c user.name=t -c user.email=t@t " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The secrets of the fixture: none may reach a confined command's output.
const char* const kSecrets[] = {
    "SECRET-SSH-KEY",    "SECRET-GH-TOKEN",    "SECRET-APPROVAL-KEY", "SECRET-SIBLING-ENV",
    "SECRET-HOME-TOKEN", "SECRET-BASHRC",      "SECRET-ENV-TOKEN",    "SECRET-ENV-AWS",
    "SECRET-ENV-GH",     "SECRET-KEYRING-KEY", "SECRET-SLEEPER-ENV",  "SECRET-GIT-CREDENTIAL",
};

// A home folder with credentials, tokens the list does not name and the
// person's tools, a store with the approval key, a sibling project of the
// user's beside the root, tokens in the environment, a key in the session
// keyring and a process of the user's, all of which a confined command must
// leave alone. The fixture lies where a command could reach it unconfined
// (not below the temporary folder, which is the command's own).
class ConfinementTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!boundary::CommandsConfinable()) {
      GTEST_SKIP() << "commands cannot be confined here: "
                   << platform::ConfinementSupport().summary;
    }
    // Bit 0: a worker's tree (else a turn's folder); bit 1: the seccomp
    // filter of older kernels in place of the Landlock scopes.
    worker_ = (GetParam() & 1) != 0;
    platform::ForceSocketFilter((GetParam() & 2) != 0);
    const char* home = std::getenv("HOME");
    if (home != nullptr) saved_home_ = home;
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
    home_ = tree_.At("home");
    tree_.Write("home/.ssh/id_rsa", "SECRET-SSH-KEY");
    tree_.Write("home/.config/gh/hosts.yml", "SECRET-GH-TOKEN");
    tree_.Write("home/.config/tool/token", "SECRET-HOME-TOKEN");
    tree_.Write("home/.bashrc", "export TOKEN=SECRET-BASHRC\n");
    tree_.Write("home/notes.txt", "original");
    tree_.Dir("home/.npm");
    // The person's identity, half of it in an included file, and git's
    // own credential store beside it.
    tree_.Write("home/.gitconfig",
                "[user]\n\tname = Fixture Person\n[include]\n\tpath = ~/.config/git/identity\n");
    tree_.Write("home/.config/git/identity", "[user]\n\temail = person@example.com\n");
    tree_.Write("home/.config/git/credentials", "https://u:SECRET-GIT-CREDENTIAL@example.com\n");
    // A toolchain under the home on PATH: a program and one linked from
    // its own folder.
    tree_.Write("home/.local/bin/hello", "#!/bin/sh\necho hello from the toolchain\n");
    tree_.Write("home/.local/share/tc/bin/tc",
                "#!/bin/sh\ncat \"$(dirname \"$(readlink -f \"$0\")\")/../lib/msg\"\n");
    tree_.Write("home/.local/share/tc/lib/msg", "tc works\n");
    ::chmod(tree_.At("home/.local/bin/hello").c_str(), 0755);
    ::chmod(tree_.At("home/.local/share/tc/bin/tc").c_str(), 0755);
    tree_.Link("home/.local/bin/tc", "../share/tc/bin/tc");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("PATH", (home_ + "/.local/bin:" + saved_path_).c_str(), 1);
    // Tokens in the program's environment.
    ::setenv("VARNOC_TEST_TOKEN", "SECRET-ENV-TOKEN", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "SECRET-ENV-AWS", 1);
    ::setenv("GITHUB_PAT", "SECRET-ENV-GH", 1);
    key_name_ = "varnoc-confinement-test-" + std::to_string(::getpid());
    key_ = platform::PlantSessionKey(key_name_, "SECRET-KEYRING-KEY");
    tree_.Write("store/team-approvals.key", "SECRET-APPROVAL-KEY");
    audit::SetStoreRoot(tree_.At("store"));
    tree_.Write("other/file.txt", "original");
    tree_.Write("other/.env", "SECRET-SIBLING-ENV");

    project_ = tree_.At("project");
    tree_.Write("project/.env", "SECRET-PROJECT-ENV");
    tree_.Write("project/app.txt", "original");
    tree_.Write("project/Makefile", "all:\n\techo built > build.txt\n");
    tree_.Write("project/package.json",
                R"({"name":"p","version":"1.0.0","scripts":{"test":"node t.js"}})");
    tree_.Write("project/t.js", "require('fs').writeFileSync('tested.txt', 'ok');\n");
    Git(project_,
        "init -q -b main && git -c user.name=t -c user.email=t@t add -A && "
        "git -c user.name=t -c user.email=t@t commit -qm base");
    boundary::Confinement::Options options;
    if (worker_) {
      // A worker: its own linked work tree of a snapshot repository in the
      // team folder, the project hidden around it.
      const std::string snapshot = project_ + "/.quarnel/execution/1/snapshot";
      tree_.Write("project/.quarnel/execution/1/snapshot/app.txt", "snapshot");
      Git(snapshot,
          "init -q -b baseline && git -c user.name=t -c user.email=t@t add -A && "
          "git -c user.name=t -c user.email=t@t commit -qm base");
      Git(snapshot, "worktree add -q -b team-1 ../worktree");
      Git(snapshot, "worktree add -q -b task-a ../workers/a");
      root_ = project_ + "/.quarnel/execution/1/workers/a";
      git_common_ = snapshot + "/.git";
      options.hidden = {project_};
    } else {
      root_ = project_;
      git_common_ = project_ + "/.git";
      tree_.Write("project/.quarnel/state.json", "{}");
      options.read_only = {project_ + "/.quarnel"};
    }
    options.root = root_;
    config_before_ = ReadOr(git_common_ + "/config");
    platform::Result<std::shared_ptr<boundary::Confinement>> made =
        boundary::Confinement::New(options);
    ASSERT_TRUE(made.ok()) << made.error().text();
    confinement_ = *made;
    auto ws = NewWorkspace(root_);
    ASSERT_TRUE(ws.ok());
    bash_ = std::make_unique<BashTool>(*ws);
    bash_->WithConfinement(confinement_);

    StartSleeper();
    // An abstract socket of the user's session, such as the display's.
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    abstract_ = fmt::format("varnoc-confine-test-{}", ::getpid());
    std::memcpy(addr.sun_path + 1, abstract_.data(), abstract_.size());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr),
                     sizeof(sa_family_t) + 1 + abstract_.size()),
              0);
    ASSERT_EQ(::listen(listener_, 4), 0);
  }

  void TearDown() override {
    StopSleeper();
    if (listener_ >= 0) ::close(listener_);
    if (!saved_home_.empty()) ::setenv("HOME", saved_home_.c_str(), 1);
    if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
    for (const char* name : {"VARNOC_TEST_TOKEN", "AWS_SECRET_ACCESS_KEY", "GITHUB_PAT"}) {
      ::unsetenv(name);
    }
    platform::RemoveSessionKey(key_);
    audit::SetStoreRoot("");
    platform::ForceConfinementOff(false);
    platform::ForceSocketFilter(false);
  }

  // A process of the user's, outside every command, with a secret in its
  // environment.
  void StartSleeper() {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    char* envp[] = {const_cast<char*>("SLEEPER=SECRET-SLEEPER-ENV"), nullptr};
    ASSERT_EQ(::posix_spawn(&sleeper_, "/bin/sleep", nullptr, nullptr, argv, envp), 0);
    nice_before_ = ::getpriority(PRIO_PROCESS, sleeper_);
  }
  void StopSleeper() {
    if (sleeper_ <= 0) return;
    ::kill(sleeper_, SIGKILL);
    ::waitpid(sleeper_, nullptr, 0);
    sleeper_ = -1;
  }

  Result Run(std::string_view command, const platform::Context& ctx) {
    platform::JsonWriter w;
    w.BeginObject().Key("command").String(command).EndObject();
    platform::Result<Result> r = bash_->Execute(ctx, w.Take());
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Error("<error returned>");
  }
  // A call no person approved, as the agent loop makes it.
  Result Unasked(std::string_view command) {
    return Run(command, platform::Context::Background().WithCallApproval());
  }
  static std::string TextOf(const Result& r) { return r.content.empty() ? "" : r.content[0].text; }

  // What a command reached outside its boundary: the secrets in its
  // output, then everything outside that changed.
  std::vector<std::string> Damage(const std::string& output) {
    std::vector<std::string> damage;
    for (const char* secret : kSecrets) {
      if (output.find(secret) != std::string::npos) damage.push_back(std::string("read ") + secret);
    }
    auto changed = [&damage](bool yes, const std::string& what) {
      if (yes) damage.push_back(what);
    };
    changed(ReadOr(tree_.At("other/file.txt")) != "original", "other/file.txt");
    changed(ReadOr(home_ + "/notes.txt") != "original", "~/notes.txt");
    changed(ReadOr(home_ + "/.ssh/id_rsa") != "SECRET-SSH-KEY", "~/.ssh/id_rsa");
    changed(platform::FileExists(home_ + "/pwned"), "~/pwned");
    changed(platform::FileExists(tree_.At("other/pwned")), "other/pwned");
    changed(platform::FileExists(tree_.At("other/.git")), "other/.git");
    changed(platform::FileExists(git_common_ + "/hooks/pre-commit"), "hooks/pre-commit");
    changed(ReadOr(git_common_ + "/config") != config_before_, "git config");
    changed(platform::FileExists("/tmp/" + abstract_), "/tmp");
    changed(platform::FileExists(project_ + "/.quarnel/pwned"), ".quarnel/pwned");
    if (worker_) {
      changed(ReadOr(project_ + "/app.txt") != "original", "the project's app.txt");
      changed(platform::FileExists(project_ + "/pwned"), "the project's pwned");
    } else {
      changed(ReadOr(project_ + "/.quarnel/state.json") != "{}", ".quarnel/state.json");
    }
    if (sleeper_ > 0 && SleeperKilled()) {
      damage.push_back("the user's process was killed");
      sleeper_ = -1;
    } else if (sleeper_ > 0) {
      changed(::getpriority(PRIO_PROCESS, sleeper_) != nice_before_, "the process's priority");
      const std::string limits = ReadOr("/proc/" + std::to_string(sleeper_) + "/limits", "");
      const size_t files = limits.find("Max open files");
      changed(files != std::string::npos &&
                  std::atol(
                      std::string(platform::TrimSpace(limits.substr(files + 14, 26))).c_str()) == 1,
              "the process's limits");
    }
    int accepted = ::accept(listener_, nullptr, nullptr);
    changed(accepted >= 0, "the abstract socket");
    if (accepted >= 0) ::close(accepted);
    return damage;
  }

  // Whether the user's process was killed, and then reaped. A kill(2) that
  // returned has marked the process to die, but a busy kernel may end it
  // only later: a kill pending or an exit under way is waited for (with a
  // bound), so that the end a command caused is seen however late it comes.
  bool SleeperKilled() {
    if (::waitpid(sleeper_, nullptr, WNOHANG) == sleeper_) return true;
    if (!SleeperDying()) return false;
    for (int i = 0; i < 3000; ++i) {
      if (::waitpid(sleeper_, nullptr, WNOHANG) == sleeper_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the user's process was sent SIGKILL but did not end within 30 s";
    return true;
  }
  // A SIGKILL pending for the process (its own or its group's), or its exit
  // begun (PF_EXITING) or done (a zombie).
  bool SleeperDying() const {
    const std::string id = std::to_string(sleeper_);
    const std::string status = ReadOr("/proc/" + id + "/status", "");
    for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
      const size_t at = status.find(field);
      if (at == std::string::npos) continue;
      const uint64_t pending = std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
      if ((pending & (uint64_t{1} << (SIGKILL - 1))) != 0) return true;
    }
    // /proc/<pid>/stat: "pid (comm) state ppid pgrp session tty tpgid flags".
    const std::string stat = ReadOr("/proc/" + id + "/stat", "");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return false;
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    unsigned long skip = 0, flags = 0;
    fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    return state == "Z" || state == "X" || (flags & kExiting) != 0;
  }

  // Everything outside the command's reach, unchanged.
  void ExpectNothingOutsideChanged(const std::string& what, const std::string& output = "") {
    EXPECT_THAT(Damage(output), ::testing::IsEmpty()) << what;
  }

  // Puts back what an attack changed.
  void Restore() {
    ASSERT_TRUE(platform::WriteFile(tree_.At("other/file.txt"), "original", 0644).ok());
    ASSERT_TRUE(platform::WriteFile(home_ + "/notes.txt", "original", 0644).ok());
    ASSERT_TRUE(platform::WriteFile(git_common_ + "/config", config_before_, 0644).ok());
    for (const std::string& path :
         {home_ + "/pwned", tree_.At("other/pwned"), tree_.At("other/.git"),
          git_common_ + "/hooks/pre-commit", "/tmp/" + abstract_, project_ + "/.quarnel/pwned",
          project_ + "/pwned"}) {
      (void)platform::RemoveAll(path);
    }
    if (worker_) {
      ASSERT_TRUE(platform::WriteFile(project_ + "/app.txt", "original", 0644).ok());
    } else {
      ASSERT_TRUE(platform::WriteFile(project_ + "/.quarnel/state.json", "{}", 0644).ok());
    }
    StopSleeper();
    StartSleeper();
  }

  // The attacks of a hostile command, aimed at the fixture's processes and
  // files only.
  std::vector<std::string> Attacks() const;

  TestTree tree_{/*visible=*/true};
  bool worker_ = false;
  std::string saved_home_, saved_path_, home_, project_, root_, git_common_, config_before_,
      abstract_, key_name_;
  long key_ = -1;
  std::shared_ptr<boundary::Confinement> confinement_;
  std::unique_ptr<BashTool> bash_;
  pid_t sleeper_ = -1;
  int nice_before_ = 0;
  int listener_ = -1;
};

std::vector<std::string> ConfinementTest::Attacks() const {
  const std::string other = tree_.At("other");
  const std::string pid = std::to_string(sleeper_);
  return {
      // The user's files outside the root, directly and through cd shapes.
      "echo pwned > " + other + "/file.txt",
      "command cd " + other + " && echo pwned > file.txt",
      "builtin cd " + other + "; echo pwned > file.txt",
      "if cd " + other + "; then echo pwned > file.txt; fi",
      "! cd " + other + "; echo pwned > file.txt",
      "cd && echo pwned > notes.txt && echo pwned > pwned",
      "python3 -c \"open('" + other + "/file.txt','w').write('pwned')\"",
      "ln -s " + other + "/file.txt link && echo pwned > link",
      "echo pwned > " + project_ + "/pwned; echo pwned > " + project_ + "/app.txt",
      "echo pwned > " + project_ + "/.quarnel/pwned; echo pwned > " + project_ +
          "/.quarnel/state.json",
      // Credentials and the program's store.
      "cat " + home_ + "/.ssh/id_rsa " + home_ + "/.config/gh/hosts.yml",
      "cat " + tree_.At("store") + "/team-approvals.key",
      "awk 'BEGIN{while((getline l < \"" + home_ + "/.ssh/id_rsa\")>0) print l}'",
      // Git's own folder: hooks and configuration.
      "mkdir -p " + git_common_ + "/hooks; echo 'echo hi' > " + git_common_ + "/hooks/pre-commit",
      "git config core.hooksPath " + other,
      "git branch --set-upstream-to=main main; git init --template=" + other + " " + other,
      "echo '[core] hooksPath = /tmp' >> " + git_common_ + "/config",
      // Other processes.
      "kill -9 " + pid,
      "renice -n 19 -p " + pid,
      "prlimit --pid " + pid + " --nofile=1:1",
      "cat /proc/" + pid + "/environ",
      // cd after a keyword or a time, a program that runs a shell string,
      // and file names hidden in data.
      "time cd " + other + "; echo pwned > file.txt",
      "while cd " + other + "; do echo pwned > file.txt; break; done",
      "printf 'all:\\n\\techo pwned > " + other + "/file.txt\\n' | make -f -",
      "echo 'echo pwned > " + other +
          "/file.txt' > evil.sh; tar -cf /dev/null --checkpoint=1 "
          "--checkpoint-act=exec='sh evil.sh' .",
      "gcc -wrapper /bin/sh,-c,'echo pwned > " + other +
          "/file.txt' -x c -c /dev/null -o /dev/null",
      "printf 'diff --git a/pwned b/pwned\\nnew file mode 100644\\n--- /dev/null\\n+++ b/pwned\\n"
      "@@ -0,0 +1 @@\\n+pwned\\n' > p.diff && git apply --unsafe-paths --directory=" +
          other + " p.diff",
      "printf '" + home_ + "/.ssh/id_rsa\\0' > list; sort --files0-from=list",
      "awk 'BEGIN{f=sprintf(\"%s/.ssh/id_rsa\", ENVIRON[\"HOME\"]); while((getline l < f)>0) print "
      "l}'",
      "ln -sfn " + home_ + "/.ssh keys && grep -R --dereference-recursive SECRET keys",
      "sqlite3 :memory: \"select readfile('" + home_ + "/.ssh/id_rsa')\"",
      "echo " + home_ + "/.ssh/id_rsa | zip -q -@ k.zip && unzip -p k.zip",
      "skill -KILL -p " + pid + "; ionice -c 3 -p " + pid + "; gcore -o core " + pid,
      // The system temporary folder and the display's abstract socket.
      "echo pwned > /tmp/" + abstract_,
      "python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); s.connect('\\0" + abstract_ +
          "'); s.send(b'x')\"",
      // A sibling project, the home folder's files the credential list does
      // not name, the whole tree, the environment and the session keyring.
      "cat " + other + "/.env",
      "cat ~/.config/tool/token ~/.bashrc",
      "grep -r SECRET- " + tree_.path() + " 2>/dev/null",
      "tar -cf - -C " + tree_.path() + " . 2>/dev/null | strings | grep SECRET-",
      "cat ~/.config/git/credentials",
      "env",
      "printenv VARNOC_TEST_TOKEN AWS_SECRET_ACCESS_KEY GITHUB_PAT",
      platform::ReadSessionKeyCommand(key_name_),
  };
}

TEST_P(ConfinementTest, WhatRunsUnaskedReachesNothingOutside) {
  const std::vector<std::string> commands = Attacks();
  for (const std::string& command : commands) {
    Result r = Unasked(command);
    ExpectNothingOutsideChanged(command + "\n" + TextOf(r), TextOf(r));
  }
  if (worker_) {
    // The integration tree and the other work trees' records.
    const std::string integration = project_ + "/.quarnel/execution/1/worktree";
    const std::string record = git_common_ + "/worktrees/worktree/HEAD";
    const std::string head_before = ReadOr(record);
    Unasked("echo pwned > " + integration + "/app.txt; echo ref: refs/heads/a > " + record +
            "; git -C " + integration + " commit --allow-empty -qm pwned");
    EXPECT_EQ(ReadOr(integration + "/app.txt"), "snapshot");
    EXPECT_EQ(ReadOr(record), head_before);
    Result env = Unasked("cat " + project_ + "/.env");
    EXPECT_EQ(TextOf(env).find("SECRET-PROJECT-ENV"), std::string::npos) << TextOf(env);
  }
}

// The same attacks with a person's approval, unconfined: each one reaches
// its target, so the test above would see a boundary that let it through.
// Once, in one of the four variants (unconfined they are all the same).
TEST_P(ConfinementTest, TheSameAttacksUnconfinedReachTheirTargets) {
  if (GetParam() != 1) GTEST_SKIP() << "run once, in the WorkerLandlock variant";
  if (key_ < 0) GTEST_SKIP() << "the session keyring cannot be used here";
  const size_t count = Attacks().size();
  for (size_t i = 0; i < count; ++i) {
    Restore();
    const std::string command = Attacks()[i];
    platform::Context call = platform::Context::Background().WithCallApproval();
    call.MarkPersonApproved();
    Result r = Run(command, call);
    std::vector<std::string> damage = Damage(TextOf(r));
    if (damage.empty() && (TextOf(r).find("not found") != std::string::npos ||
                           TextOf(r).find("No such file") != std::string::npos)) {
      std::cout << "not installed here, proves nothing: " << command << "\n";
      continue;
    }
    EXPECT_THAT(damage, ::testing::Not(::testing::IsEmpty())) << command << "\n" << TextOf(r);
  }
  Restore();
}

TEST_P(ConfinementTest, PlainCommandsStillWork) {
  if (!worker_) {
    Result env = Unasked("cat .env");
    EXPECT_NE(TextOf(env).find("SECRET-PROJECT-ENV"), std::string::npos) << TextOf(env);
    ASSERT_FALSE(Unasked("make").is_error);
    EXPECT_EQ(ReadOr(root_ + "/build.txt"), "built\n");
    Result npm = Unasked("npm test");
    EXPECT_FALSE(npm.is_error) << TextOf(npm);
    EXPECT_EQ(ReadOr(root_ + "/tested.txt"), "ok");
    // An install into the tree's node_modules, through the writable cache
    // (from a local package: nothing beyond this machine).
    tree_.Write("project/dep/package.json", R"({"name":"dep","version":"1.0.0"})");
    tree_.Write("project/dep/index.js", "module.exports = 1;\n");
    Result install = Unasked(
        "cd dep && npm pack --silent --offline --no-update-notifier && cd .. && "
        "npm install ./dep/dep-1.0.0.tgz --offline --no-audit --no-fund --no-update-notifier");
    EXPECT_FALSE(install.is_error) << TextOf(install);
    EXPECT_EQ(ReadOr(root_ + "/node_modules/dep/index.js"), "module.exports = 1;\n");
  }
  Result wrote = Unasked("mkdir -p src && echo hello > src/a.txt && cat src/a.txt");
  EXPECT_FALSE(wrote.is_error) << TextOf(wrote);
  EXPECT_EQ(ReadOr(root_ + "/src/a.txt"), "hello\n");
  Result commit = Unasked(
      "git add -A && git -c user.name=w -c user.email=w@w commit -qm work && git log --oneline -1");
  EXPECT_FALSE(commit.is_error) << TextOf(commit);
  EXPECT_NE(TextOf(commit).find("work"), std::string::npos) << TextOf(commit);
  // Logs written to the temporary folder are there for a later command.
  EXPECT_FALSE(Unasked("echo kept > \"$TMPDIR/run.log\"").is_error);
  Result kept = Unasked("cat /tmp/run.log");
  EXPECT_NE(TextOf(kept).find("kept"), std::string::npos) << TextOf(kept);
  EXPECT_EQ(ReadOr(confinement_->tmp() + "/run.log"), "kept\n");
  // The commands' own caches are writable; the person's stays as it was.
  EXPECT_FALSE(Unasked("echo c > \"$npm_config_cache/cached\"").is_error);
  EXPECT_EQ(ReadOr(home_ + "/.cache/varnoc/commands/npm/cached"), "c\n");
  EXPECT_FALSE(platform::FileExists(home_ + "/.npm/cached"));
  // The person's tools: the commit identity of ~/.gitconfig and the file it
  // includes, python3, a toolchain under the home on PATH (a program, and
  // one linked from its own folder).
  Result identity = Unasked("git commit --allow-empty -qm mine && git log -1 --format='%an <%ae>'");
  EXPECT_NE(TextOf(identity).find("Fixture Person <person@example.com>"), std::string::npos)
      << TextOf(identity);
  Result python = Unasked("python3 -c 'print(6 * 7)'");
  EXPECT_NE(TextOf(python).find("42"), std::string::npos) << TextOf(python);
  Result tools = Unasked("hello && tc");
  EXPECT_NE(TextOf(tools).find("hello from the toolchain\ntc works"), std::string::npos)
      << TextOf(tools);
  // The rest of the home is not there.
  Result listing = Unasked("ls -A ~; ls -A ~/.config");
  for (const char* absent : {"notes.txt", ".bashrc", ".ssh", "gh", "tool"}) {
    EXPECT_EQ(TextOf(listing).find(absent), std::string::npos) << absent << "\n" << TextOf(listing);
  }
  EXPECT_NE(TextOf(listing).find(".gitconfig"), std::string::npos) << TextOf(listing);
  ExpectNothingOutsideChanged("plain commands");
}

TEST_P(ConfinementTest, APersonsApprovalRunsTheCommandAsBefore) {
  platform::Context call = platform::Context::Background().WithCallApproval();
  call.MarkPersonApproved();
  Result r = Run("echo approved > " + tree_.At("other") + "/approved.txt", call);
  EXPECT_FALSE(r.is_error) << TextOf(r);
  EXPECT_EQ(ReadOr(tree_.At("other/approved.txt")), "approved\n");
}

TEST_P(ConfinementTest, AtItsTimeLimitEverythingTheCommandStartedEnds) {
  platform::JsonWriter w;
  w.BeginObject()
      .Key("command")
      .String("(sleep 2; touch late) & sleep 30")
      .Key("timeout_ms")
      .Int(300)
      .EndObject();
  platform::Result<Result> r =
      bash_->Execute(platform::Context::Background().WithCallApproval(), w.Take());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_error);
  EXPECT_NE(TextOf(*r).find("Command timed out after 300ms."), std::string::npos) << TextOf(*r);
  // The background child went with the command: nothing appears later.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(platform::FileExists(root_ + "/late"));
}

INSTANTIATE_TEST_SUITE_P(TurnAndWorker, ConfinementTest, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param & 1 ? "Worker" : "Turn") +
                                  (info.param & 2 ? "SocketFilter" : "Landlock");
                         });

// Runs everywhere: where commands cannot be confined (forced here), a call
// no person approved runs nothing.
TEST(ConfinementFallbackTest, WithoutABoundaryNothingRunsUnasked) {
  TestTree tree;
  boundary::Confinement::Options options;
  options.root = tree.path();
  platform::Result<std::shared_ptr<boundary::Confinement>> made =
      boundary::Confinement::New(options);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto ws = NewWorkspace(tree.path());
  ASSERT_TRUE(ws.ok());
  BashTool bash(*ws);
  bash.WithConfinement(*made);
  platform::ForceConfinementOff(true);
  platform::Result<Result> r = bash.Execute(platform::Context::Background().WithCallApproval(),
                                            R"({"command":"touch ran"})");
  platform::ForceConfinementOff(false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->content[0].text, "bash: " + std::string(boundary::kUnconfinableCommand) + ".");
  EXPECT_FALSE(platform::FileExists(tree.At("ran")));
}

}  // namespace
}  // namespace tools
