// links: devuvovidu
//
// The build workspace against a shell script doing the same with cp and git,
// on a generated project of 5000 files and 60 MiB:
//   prepare  prepareExecution (listing, copy, baseline commit, work tree) vs
//            cp -a, git init/add/commit and git worktree add;
//   apply    ApplyExecution of 100 changed, 50 deleted and 50 new files vs
//            git status of the work tree and git diff and ls-files of the
//            project against the baseline (the drift checks), git diff
//            --name-status and cp/rm of each path.
// Target: within 1.5x of the script.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "devuvovidu/devuvovidu.h"
#include "devuvovidu/git.h"
#include "devuvovidu/source_files.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

constexpr int kFiles = 5000;
// Integer division: 62,914,560 / 5,000 gives 12,582 bytes a file, so the project is 4,560 bytes
// short of a full 60 MiB.
constexpr size_t kFileBytes = (size_t{60} << 20) / kFiles;
constexpr int kRounds = 3;
const char kTarget[] = "within 1.5x of cp+git";

// Exits at once with status 1 and does not unwind main, so the temporary folder stays on disk
// after a failure.
void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void Must(const platform::Status& s) {
  if (!s.ok()) Die(s.error().text());
}

// Source-like text: lines of words, half repeated, so git's compression has
// about the work it has on real code.
std::string Content(std::mt19937& rng, size_t size) {
  static const char* kWords[] = {"return", "const",  "value", "function", "if",
                                 "else",   "for",    "while", "import",   "export",
                                 "class",  "struct", "=",     "{",        "}"};
  std::string out;
  while (out.size() < size) {
    if (rng() % 2 == 0) {
      // 15 is the length of kWords; change both together.
      out += kWords[rng() % 15];
    } else {
      // Two 32-bit numbers as 8 hex digits each, plus the closing NUL, make 17 bytes.
      char buf[17];
      std::snprintf(buf, sizeof buf, "%08x%08x", static_cast<unsigned>(rng()),
                    static_cast<unsigned>(rng()));
      out += buf;
    }
    out += rng() % 8 == 0 ? '\n' : ' ';
  }
  // The last word can run past the size, so the text is cut to give every file exactly the same
  // length.
  out.resize(size);
  return out;
}

// Runs a script whose first failing command ends it, through set -e, and ends the whole benchmark
// if the exit status is not 0. The git variables keep the user's and the system's git settings out
// of the timing, and supply the identity that git commit needs.
void Bash(const std::string& script) {
  platform::ProcessSpec spec;
  spec.program = "/bin/bash";
  spec.args = {"-c", "set -e; " + script};
  spec.env = platform::CurrentEnvironment();
  spec.env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  spec.env.push_back("GIT_CONFIG_NOSYSTEM=1");
  spec.env.push_back("GIT_AUTHOR_NAME=bench");
  spec.env.push_back("GIT_AUTHOR_EMAIL=bench@localhost");
  spec.env.push_back("GIT_COMMITTER_NAME=bench");
  spec.env.push_back("GIT_COMMITTER_EMAIL=bench@localhost");
  auto run = platform::RunProcess(platform::Context(), spec);
  if (!run.ok()) Die(run.error().text());
  if (run->exit_code != 0) Die("script failed: " + run->output);
}

// Quotes a path for the shell. The path itself must hold no single quote.
std::string Q(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main() {
  Must(devuvovidu::Init());
  auto dir = platform::MakeTempDir("bench-execution-");
  if (!dir.ok()) Die(dir.error().text());
  const std::string project = *dir + "/project";
  const std::string script_dir = *dir + "/script";
  // A fixed seed, so each run builds the same project.
  std::mt19937 rng(42);
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    // Spreads the files over 50 folders of 100 each: file 123 becomes src/m23/file123.js.
    std::string name = "src/m" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".js";
    Must(platform::MakeDirs(platform::DirName(project + "/" + name), 0755));
    Must(platform::WriteFile(project + "/" + name, Content(rng, kFileBytes), 0644));
    names.push_back(name);
  }
  auto store = devuvovidu::NewStore(project, devuvovidu::ApprovalKey(std::string(32, 'b')));
  if (!store.ok()) Die(store.error().text());
  const std::string team = project + "/.quarnel";

  // prepare
  devuvovidu::State prepared;
  // Each call starts from an empty state, and the last callback clears the output of both sides
  // whatever its flag says. Without that, the script's git init and worktree add would meet the
  // folders and the branch of an earlier round.
  std::vector<double> ratios = bench::Interleaved(
      kRounds,
      [&] {
        devuvovidu::State state;
        auto tree = (*store)->prepareExecution(platform::Context(), state);
        if (!tree.ok()) Die(tree.error().text());
        prepared = state;
      },
      [&] {
        // --force adds ignored files too, so the baseline holds the whole copy. The work tree path
        // is relative to the snapshot, which puts it at script_dir/worktree.
        Bash("mkdir -p " + Q(script_dir + "/snapshot") + "; cp -a " + Q(project + "/src") + " " +
             Q(script_dir + "/snapshot/") + "; cd " + Q(script_dir + "/snapshot") +
             "; git init -q -b baseline; git add --all --force;"
             " git commit -q -m baseline; git rev-parse HEAD >/dev/null;"
             " git worktree add -q -b team-1 ../worktree HEAD");
      },
      [&](bool) {
        Must(platform::RemoveAll(team));
        Must(platform::RemoveAll(script_dir));
      });
  bench::PrintRatio("prepareExecution 5000 files 60 MiB", ratios, kTarget);

  // apply: one workspace for ours, one for the script, each with the same
  // worker changes; the project is put back before each round.
  Must(platform::RemoveAll(script_dir));
  Must(platform::RemoveAll(team));
  // Kept for the whole apply part: it is filled in further below and then copied for each round.
  devuvovidu::State state;
  auto tree = (*store)->prepareExecution(platform::Context(), state);
  if (!tree.ok()) Die(tree.error().text());
  Bash("mkdir -p " + Q(script_dir + "/snapshot") + "; cp -a " + Q(project + "/src") + " " +
       Q(script_dir + "/snapshot/") + "; cd " + Q(script_dir + "/snapshot") +
       "; git init -q -b baseline; git add --all --force; git commit -q -m baseline;"
       " git worktree add -q -b team-1 ../worktree HEAD");
  const std::string script_tree = script_dir + "/worktree";
  std::vector<std::pair<std::string, std::string>> originals;
  for (int i = 0; i < 150; ++i) {
    // Takes every 30th file, up to index 4,470, and keeps its bytes so that restore can put it
    // back. The first 100 entries are the files to change, the last 50 the files to delete.
    originals.emplace_back(names[i * 30], *platform::ReadFile(project + "/" + names[i * 30]));
  }
  std::vector<std::string> added;
  for (const std::string& t : {*tree, script_tree}) {
    // Seeded anew for each tree, so both get byte-identical changes and the two sides apply the
    // same work.
    std::mt19937 change_rng(7);
    for (int i = 0; i < 100; ++i) {
      Must(
          platform::WriteFile(t + "/" + originals[i].first, Content(change_rng, kFileBytes), 0644));
    }
    for (int i = 100; i < 150; ++i) Must(platform::RemoveAll(t + "/" + originals[i].first));
    added.clear();
    for (int i = 0; i < 50; ++i) {
      std::string name = "src/new/n" + std::to_string(i) + ".js";
      Must(platform::MakeDirs(t + "/src/new", 0755));
      Must(platform::WriteFile(t + "/" + name, Content(change_rng, kFileBytes), 0644));
      added.push_back(name);
    }
  }
  // The changes must all be in the tree by now: the commit made here and the file listing taken
  // after it are what the state passes on to ApplyExecution.
  auto commit = devuvovidu::checkpoint(platform::Context(), *tree, "Team task bench: passed");
  if (!commit.ok()) Die(commit.error().text());
  state.execution->commit = *commit;
  state.execution->verified_files = *devuvovidu::sourceFiles(*tree);
  // Commits the script's side as well. Its first check wants a work tree with nothing uncommitted,
  // and its list of changes is read from baseline to HEAD.
  Bash("cd " + Q(script_tree) + "; git add --all; git commit -q -m work");

  // The three checks come before any write, and set -e stops the script if one fails: the work
  // tree has uncommitted changes, a project file differs from the baseline, or the project has a
  // file the baseline lacks. The snapshot's repository is pointed at the project for the last two,
  // and --no-optional-locks keeps git from saving a refreshed index there. The loop then removes
  // paths marked D and copies the others.
  const std::string apply_script =
      "tree=" + Q(script_tree) + "; project=" + Q(project) + "; git=" + Q(script_dir) +
      "/snapshot/.git\n"
      "test -z \"$(git -C \"$tree\" status --porcelain --untracked-files=all)\"\n"
      "git --no-optional-locks --git-dir=\"$git\" --work-tree=\"$project\" diff --quiet"
      " baseline -- src\n"
      "test -z \"$(git --no-optional-locks --git-dir=\"$git\" --work-tree=\"$project\" ls-files"
      " --others -- src)\"\n"
      "git -C \"$tree\" diff --name-status baseline HEAD | while IFS=$'\\t' read -r st path; do\n"
      "  if [ \"$st\" = D ]; then rm -f \"$project/$path\"; else\n"
      "    mkdir -p \"$project/$(dirname \"$path\")\"; cp -p \"$tree/$path\" \"$project/$path\"; "
      "fi\n"
      "done";
  // Brings back the 100 changed and 50 deleted files and drops the new folder. Both sides compare
  // the project with the baseline, so changes left from one run would count as drift in the next.
  auto restore = [&] {
    for (const auto& [name, bytes] : originals)
      Must(platform::WriteFile(project + "/" + name, bytes, 0644));
    Must(platform::RemoveAll(project + "/src/new"));
  };
  ratios = bench::Interleaved(
      kRounds,
      [&] {
        // Each round applies a fresh copy, so whatever the call changes in the state does not
        // reach the next round.
        devuvovidu::State copy = state;
        if (platform::Status s = (*store)->ApplyExecution(copy); !s.ok()) Die(s.error().text());
        // Dropping the record is part of the timed work, and leaves none behind for the next
        // round.
        Must((*store)->DropApplyRecord());
      },
      [&] { Bash(apply_script); }, [&](bool) { restore(); });
  bench::PrintRatio("ApplyExecution 200 changes in 5000 files 60 MiB", ratios, kTarget);
  Must(platform::RemoveAll(*dir));
  return 0;
}
