// The worker rule for git commands that move a work tree off its task
// branch (command_rules.h).
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devuvovidu/command_rules.h"
#include "internal/audit/words.h"
#include "platform/files.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

// How deep "sh -c" scripts inside scripts are read.
constexpr int kBranchScriptDepth = 4;

// git's own commands. An alias never shadows one of them, so a name outside
// this list may be an alias of anything, "switch" included.
constexpr std::string_view kGitCommands[] = {
    "add",
    "am",
    "annotate",
    "apply",
    "archive",
    "bisect",
    "blame",
    "branch",
    "bundle",
    "cat-file",
    "check-attr",
    "check-ignore",
    "check-mailmap",
    "check-ref-format",
    "checkout",
    "checkout-index",
    "cherry",
    "cherry-pick",
    "clean",
    "clone",
    "commit",
    "commit-graph",
    "commit-tree",
    "config",
    "count-objects",
    "describe",
    "diff",
    "diff-files",
    "diff-index",
    "diff-tree",
    "difftool",
    "fetch",
    "for-each-ref",
    "format-patch",
    "fsck",
    "gc",
    "grep",
    "hash-object",
    "help",
    "init",
    "interpret-trailers",
    "log",
    "ls-files",
    "ls-remote",
    "ls-tree",
    "maintenance",
    "merge",
    "merge-base",
    "merge-file",
    "merge-tree",
    "mergetool",
    "mktag",
    "mktree",
    "mv",
    "name-rev",
    "notes",
    "pack-refs",
    "prune",
    "pull",
    "push",
    "range-diff",
    "read-tree",
    "rebase",
    "reflog",
    "remote",
    "repack",
    "rerere",
    "reset",
    "restore",
    "rev-list",
    "rev-parse",
    "revert",
    "rm",
    "shortlog",
    "show",
    "show-branch",
    "show-ref",
    "sparse-checkout",
    "stash",
    "status",
    "stripspace",
    "submodule",
    "switch",
    "symbolic-ref",
    "tag",
    "update-index",
    "update-ref",
    "var",
    "verify-commit",
    "verify-tag",
    "version",
    "whatchanged",
    "worktree",
    "write-tree",
};

// Commands that always move, rename or re-point a branch or HEAD, or make
// work trees that share the branches.
constexpr std::string_view kMovingCommands[] = {
    "switch", "symbolic-ref", "update-ref", "worktree", "bisect", "filter-branch",
};

// git's options before the command that take the next word as their value.
constexpr std::string_view kGitValueOptions[] = {
    "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix",
};

bool OneOf(std::string_view w, const std::string_view* begin, const std::string_view* end) {
  return std::find(begin, end, w) != end;
}
template <size_t N>
bool OneOf(std::string_view w, const std::string_view (&list)[N]) {
  return OneOf(w, list, list + N);
}

// A cluster of short options ("-fm") holding one of `letters`.
bool ShortCluster(std::string_view w, std::string_view letters) {
  if (w.size() < 2 || w[0] != '-' || w[1] == '-') return false;
  return w.substr(1).find_first_of(letters) != std::string_view::npos;
}

// The work tree's private git folder and its repository's common one, read
// from "<root>/.git" (a folder, or a file "gitdir: <path>").
struct treeGit {
  std::string own;
  std::string common;
};
bool ReadTreeGit(const std::string& root, treeGit* out) {
  const std::string dot_git = platform::JoinPath(root, ".git");
  if (platform::IsDirectory(dot_git)) {
    out->own = out->common = dot_git;
    return true;
  }
  platform::Result<std::string> link = platform::ReadFile(dot_git);
  if (!link.ok()) return false;
  std::string_view text = platform::TrimSpace(*link);
  if (!platform::StartsWith(text, "gitdir: ")) return false;
  std::string own(platform::TrimSpace(text.substr(8)));
  if (own.empty()) return false;
  if (own.front() != '/') own = platform::JoinPath(root, own);
  out->own = own;
  out->common = own;
  platform::Result<std::string> common = platform::ReadFile(platform::JoinPath(own, "commondir"));
  if (common.ok()) {
    std::string c(platform::TrimSpace(*common));
    out->common = !c.empty() && c.front() == '/' ? c : platform::JoinPath(own, c);
  }
  return true;
}

// Whether `name` is a branch or tag of the repository (loose or packed).
bool IsRefName(const treeGit& git, const std::string& name) {
  for (std::string_view kind : {"refs/heads/", "refs/tags/", "refs/remotes/"}) {
    const std::string ref = std::string(kind) + name;
    if (platform::FileExists(platform::JoinPath(git.common, ref))) return true;
    platform::Result<std::string> packed =
        platform::ReadFile(platform::JoinPath(git.common, "packed-refs"));
    if (packed.ok() && packed->find(" " + ref + "\n") != std::string::npos) return true;
  }
  return false;
}

bool LooksLikeRevision(std::string_view w) {
  if (w == "-" || w.find_first_of("@^~:") != std::string_view::npos) return true;
  if (w.size() < 4 || w.size() > 64) return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

class branchJudge {
 public:
  explicit branchJudge(std::string root) : root_(std::move(root)) {
    have_git_ = ReadTreeGit(root_, &git_);
    if (have_git_) {
      platform::Result<std::string> head = platform::ReadFile(platform::JoinPath(git_.own, "HEAD"));
      std::string_view text = head.ok() ? platform::TrimSpace(*head) : std::string_view();
      if (platform::StartsWith(text, "ref: refs/heads/")) current_ = std::string(text.substr(16));
    }
  }

  // Whether the command text would move a branch; one the rules cannot
  // read counts as one that would.
  bool Script(std::string_view command, int depth) const {
    if (depth > kBranchScriptDepth) return true;
    std::string blanked;
    if (!workerLiteralHeredocs(root_, command, &blanked)) return true;
    std::vector<ShellPart> parts;
    if (!workerShellParts(blanked, &parts)) return true;
    audit::Words words;
    for (size_t i = 0; i <= parts.size(); ++i) {
      std::string_view text = i < parts.size() ? std::string_view(blanked).substr(
                                                     parts[i].start, parts[i].end - parts[i].start)
                                               : std::string_view();
      if (i < parts.size() && !parts[i].is_operator) {
        words.push_back(workerShellWord(text));
        continue;
      }
      if (i < parts.size() && (text == ">" || text == ">>" || text == ">&" || text == "&>")) {
        ++i;  // the redirect's target is no word of the command
        continue;
      }
      if (Command(words, depth)) return true;
      words.clear();
    }
    return false;
  }

 private:
  bool Command(const audit::Words& all, int depth) const {
    const audit::Words words = audit::PeelCommand(all);
    if (words.empty()) return false;
    const std::string name = audit::WordName(words[0]);
    const audit::Words rest(words.begin() + 1, words.end());
    if (name == "git") return Git(rest);
    if (name == "xargs") {
      return Command(audit::DropFlags(words, {"-I", "-L", "-n", "-P", "-s", "-d", "-E", "-a"}),
                     depth);
    }
    if (name == "find") {
      for (size_t k = 0; k < rest.size(); ++k) {
        if (rest[k] != "-exec" && rest[k] != "-execdir" && rest[k] != "-ok" &&
            rest[k] != "-okdir") {
          continue;
        }
        audit::Words run;
        for (++k; k < rest.size() && rest[k] != ";" && rest[k] != "+"; ++k) run.push_back(rest[k]);
        if (Command(run, depth)) return true;
      }
      return false;
    }
    if (name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh") {
      for (size_t k = 0; k < rest.size(); ++k) {
        if (rest[k] == "--") break;
        if (ShortCluster(rest[k], "c")) {
          return k + 1 >= rest.size() || Script(rest[k + 1], depth + 1);
        }
      }
      return false;
    }
    return false;
  }

  bool Git(const audit::Words& args) const {
    size_t k = 0;
    for (; k < args.size(); ++k) {
      const std::string& w = args[k];
      if (w.empty() || w[0] != '-') break;
      if (OneOf(w, kGitValueOptions)) ++k;
    }
    if (k >= args.size()) return false;  // "git --version", "git -C x"
    const std::string& command = args[k];
    const audit::Words rest(args.begin() + static_cast<ptrdiff_t>(k) + 1, args.end());
    if (OneOf(command, kMovingCommands)) return true;
    if (!OneOf(command, kGitCommands)) return true;  // perhaps an alias
    if (command == "checkout") return Checkout(rest);
    if (command == "branch") {
      for (const std::string& w : rest) {
        if (w == "--") break;
        if (w == "--move" || w == "--copy" || w == "--force" || ShortCluster(w, "mMcCf")) {
          return true;
        }
      }
      return false;
    }
    if (command == "stash") return !rest.empty() && rest[0] == "branch";
    if (command == "rebase") {
      // "rebase <upstream> <branch>" checks <branch> out first.
      size_t operands = 0;
      for (size_t i = 0; i < rest.size(); ++i) {
        const std::string& w = rest[i];
        if (w == "--onto" || w == "-s" || w == "--strategy" || w == "-X" ||
            w == "--strategy-option" || w == "-x" || w == "--exec") {
          ++i;
        } else if (!w.empty() && w[0] != '-') {
          ++operands;
        }
      }
      return operands > 1;
    }
    return false;
  }

  // "checkout" restores files ("-- <paths>", "-p", names of files) or
  // switches: "-b", "-B", "--orphan", "--detach", or any branch or revision
  // other than the one checked out.
  bool Checkout(const audit::Words& args) const {
    audit::Words operands;
    bool paths_follow = false;
    bool patch = false;
    for (const std::string& w : args) {
      if (w == "--") {
        paths_follow = true;
        break;
      }
      if (w == "--orphan" || w == "--detach" || w == "--track" || ShortCluster(w, "bBt") ||
          platform::StartsWith(w, "--orphan=") || platform::StartsWith(w, "--track=")) {
        return true;
      }
      if (w == "-p" || w == "--patch") patch = true;
      if (w == "-" || (!w.empty() && w[0] != '-')) operands.push_back(w);  // "-": the last branch
    }
    // With "--" (or -p) the words before are a tree to copy files from.
    if (paths_follow || patch || operands.empty()) return false;
    if (operands[0] == current_ || operands[0] == "HEAD") return false;
    for (const std::string& op : operands) {
      if (LooksLikeRevision(op) || !have_git_ || IsRefName(git_, op)) return true;
      struct stat st;
      if (::lstat(platform::JoinPath(root_, op).c_str(), &st) != 0) return true;
    }
    return false;
  }

  std::string root_;
  treeGit git_;
  bool have_git_ = false;
  std::string current_;
};

}  // namespace

bool workerMovesBranch(std::string_view root, std::string_view command) {
  return branchJudge(std::string(root)).Script(command, 0);
}

}  // namespace devuvovidu
