#include <re2/re2.h>

#include <string>
#include <vector>

#include "devuvovidu/command_rules.h"
#include "internal/audit/words.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

bool OneOf(std::string_view word, std::initializer_list<std::string_view> list) {
  for (std::string_view item : list) {
    if (word == item) return true;
  }
  return false;
}

bool StartsWith(std::string_view word, std::string_view prefix) {
  return word.substr(0, prefix.size()) == prefix;
}

const RE2& Assignment() {
  static const RE2* re = new RE2(R"(^[A-Za-z_][A-Za-z_0-9]*=)");
  return *re;
}
const RE2& ProtectedAssignment() {
  static const RE2* re =
      new RE2(R"(^(PATH|HOME|LD_PRELOAD|LD_LIBRARY_PATH|DYLD_INSERT_LIBRARIES|BASH_ENV|ENV)=)");
  return *re;
}
// Variables that change which program runs, what it loads, where it keeps
// its settings or where its work goes.
const RE2& RiskyAssignment() {
  static const RE2* re = new RE2(
      R"((?i)^(?:PATH|HOME|ENV|BASH_ENV|BASH_[A-Z_]*|BASHOPTS|SHELLOPTS|SHELL|IFS|CDPATH|GLOBIGNORE|)"
      R"(PROMPT_COMMAND|PS[0-4]|HIST[A-Z_]*|LD_[A-Z_]*|DYLD_[A-Z_]*|LOCPATH|NLSPATH|GIT_[A-Z_]*|)"
      R"([A-Z_]*PAGER|EDITOR|VISUAL|BROWSER|TERMINFO[A-Z_]*|XDG_[A-Z_]*|DBUS_[A-Z_]*|TMPDIR|TMP|TEMP|)"
      R"(PYTHON[A-Z_]*|PERL[A-Z0-9_]*|RUBY[A-Z_]*|GEM_[A-Z_]*|BUNDLE_[A-Z_]*|NODE_OPTIONS|)"
      R"(NODE_EXTRA_CA_CERTS|NODE_TLS_REJECT_UNAUTHORIZED|NODE_REPL_[A-Z_]*|NPM_CONFIG_[A-Z0-9_-]*|)"
      R"(YARN_[A-Z_]*|PNPM_[A-Z_]*|BUN_[A-Z_]*|COREPACK_[A-Z_]*|JAVA_TOOL_OPTIONS|_JAVA_OPTIONS|)"
      R"(JDK_JAVA_OPTIONS|[A-Z_]*_OPTS|MAKE[A-Z_]*|MFLAGS|GOFLAGS|GOROOT|GOBIN|GOENV|GOTOOLCHAIN|)"
      R"(GOPROXY|GOCACHE|GOMODCACHE|GOTMPDIR|GOWORK|GOINSECURE|GOPRIVATE|GONOSUMDB|GONOPROXY|GOSUMDB|)"
      R"(GOVCS|CGO_[A-Z_]*FLAGS|CARGO_[A-Z_]*|RUSTC[A-Z_]*|RUSTFLAGS|RUSTDOCFLAGS|RUSTUP_[A-Z_]*|CC|CXX|)"
      R"(CPP|LD|AR|AS|NM|RANLIB|STRIP|CFLAGS|CXXFLAGS|CPPFLAGS|LDFLAGS|SSH_[A-Z_]*|GNUPGHOME|GPG_[A-Z_]*|)"
      R"(DOCKER_[A-Z_]*|KUBECONFIG|AWS_[A-Z_]*|AZURE_[A-Z_]*|GOOGLE_[A-Z_]*|CLOUDSDK_[A-Z_]*|)"
      R"([A-Z_]*_PROXY|SSL_[A-Z_]*|CURL_[A-Z_]*|REQUESTS_CA_BUNDLE|OPENSSL_[A-Z_]*|HOSTALIASES|)"
      R"(RES_OPTIONS|LOCALDOMAIN|GORVANE_[A-Z_]*|ULMOR_[A-Z_]*|SUDO_[A-Z_]*|PKG_CONFIG_[A-Z_]*|)"
      R"(LUA_[A-Z_]*|PHPRC|PHP_INI_[A-Z_]*|COMPOSER_[A-Z_]*|PIP_[A-Z_]*|UV_[A-Z_]*|POETRY_[A-Z_]*|)"
      R"(VIRTUAL_ENV|CONDA_[A-Z_]*|LESS[A-Z_]*|MANPATH|MANOPT|INPUTRC|[A-Z_]*PATH)=)");
  return *re;
}
// The statements of an SQL client that destroy data or reach beyond the
// database: DROP, TRUNCATE, DELETE and the client commands that run a shell,
// read or write files or load code.
const RE2& DatabaseWipe() {
  static const RE2* re =
      new RE2(R"((?i)(?:\b(?:drop|truncate|delete|alter|attach|load_extension|copy|program|)"
              R"(outfile|dumpfile|load_file|system)\b|(?:^|[\s;])(?:\.(?:shell|system|output|once|)"
              R"(import|read|load|restore|backup|save|open|cd|log|excel)\b|\\[!iowgc])))");
  return *re;
}
const RE2& ReleaseName() {
  static const RE2* re = new RE2(R"((?:^|[-_.])(?:deploy|publish|release)(?:$|[-_.]))");
  return *re;
}
const RE2& ReleaseScript() {
  static const RE2* re = new RE2(R"((?i)(?:deploy|publish|release))");
  return *re;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::string CommandName(std::string_view word) {
  size_t slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word = word.substr(slash + 1);
  return platform::ToLowerASCII(word);
}

bool HasOption(const std::vector<std::string>& words,
               std::initializer_list<std::string_view> flags) {
  return audit::ContainsAnyOption(std::vector<std::string>(words.begin() + 1, words.end()), flags);
}

bool IsLoopbackBind(std::string_view value) {
  size_t colon = value.rfind(':');
  std::string_view host = value;
  if (value.size() > 1 && value.front() == '[') {
    size_t close = value.find(']');
    if (close != std::string_view::npos) host = value.substr(1, close - 1);
  } else if (colon != std::string_view::npos && value.find(':') == colon) {
    host = value.substr(0, colon);
  }
  return IsLoopbackHost(host);
}

// A word that binds a server to every interface ("0.0.0.0:8000", "[::]").
bool BindsEverywhere(std::string_view word) {
  size_t eq = word.find('=');
  if (eq != std::string_view::npos) word = word.substr(eq + 1);
  return word.rfind("0.0.0.0", 0) == 0 || word.rfind("[::]", 0) == 0 || word == "::";
}

// Programs that reach the Secret Service or the session bus, other
// machines, the system's configuration, or that run a command handed to
// them as text.
bool IsOutsideReachingProgram(std::string_view name) {
  return OneOf(
      name,
      {// the session bus holds the keyring with the API key and the tokens
       "secret-tool", "gdbus", "dbus-send", "busctl", "dbus-monitor", "dbus-launch",
       "dbus-run-session", "qdbus", "qdbus6", "kwallet-query", "keyring", "kwalletcli",
       "gnome-keyring-daemon", "dbus-update-activation-environment", "notify-send", "kioclient",
       "kioclient5", "kde-open", "kde-open5", "gnome-open", "gvfs-open", "nautilus", "pass", "gpg",
       "gpg2", "gpg-agent", "keyctl", "run0", "machinectl",
       // other machines
       "ftp", "tftp", "lftp", "sftp", "socat", "ncat", "nc", "netcat", "telnet", "aria2c", "axel",
       "lynx", "links", "elinks", "w3m", "http", "https", "xh", "httpie", "gh", "glab", "hub",
       "dig", "nslookup", "host", "ping", "ping6", "traceroute", "whois", "openssl", "mail",
       "mailx", "sendmail", "mutt", "nmap", "ssh-keyscan", "smbclient", "rclone", "s3cmd", "gsutil",
       "torsocks", "proxychains", "proxychains4",
       // the system and the desktop session
       "apt", "apt-get", "aptitude", "dpkg", "snap", "flatpak", "brew", "dnf", "yum", "pacman",
       "zypper", "service", "update-alternatives", "mount", "umount", "useradd", "usermod",
       "userdel", "passwd", "chsh", "chfn", "chgrp", "chattr", "setfacl", "gsettings", "dconf",
       "xdg-open", "xdg-mime", "xdg-settings", "gio", "open", "xdotool", "xclip", "xsel", "wl-copy",
       "wl-paste", "loginctl", "pkexec", "crontab", "at", "batch", "systemd-run",
       // programs that run another command given to them
       "setsid", "chroot", "unshare", "nsenter", "flock", "script", "watch", "strace", "ltrace",
       "gdb", "lldb", "valgrind", "xvfb-run", "firejail", "bwrap", "sg", "runuser", "su",
       "fakeroot", "proot", "chrt", "taskset", "numactl", "unbuffer", "rlwrap", "expect",
       "parallel", "xargs", "trap", "hash", "fc", "ssh-agent", "busybox", "toybox",
       // shells and interpreters that read code from their arguments
       "sh", "bash", "dash", "zsh", "fish", "ksh", "mksh", "csh", "tcsh", "ash", "yash", "posh",
       "elvish", "nu", "xonsh", "pwsh", "powershell", "gawk", "mawk", "nawk", "tclsh", "wish",
       "jshell", "osascript", "coproc",
       // other processes, their command lines and environments, the system's logs
       "ps", "pgrep", "pstree", "top", "htop", "lsof", "fuser", "ss", "netstat", "journalctl",
       "dmesg", "printenv", "compgen",
       // editors and browsers that run commands or fetch pages, programs that outlive the turn
       "vi", "vim", "nvim", "view", "vimdiff", "emacs", "emacsclient", "ed", "ex", "code", "codium",
       "subl", "firefox", "chromium", "chromium-browser", "google-chrome", "screen", "tmux",
       "daemonize", "start-stop-daemon", "mknod",
       // toolchains and containers installed or run beyond the project
       "rustup", "nvm", "pyenv", "asdf", "sdk", "volta", "fnm", "corepack", "pipx", "conda",
       "mamba", "micromamba", "podman", "nerdctl", "buildah", "lxc", "vagrant", "virsh", "helm",
       "ansible", "ansible-playbook", "minikube", "kind", "k3d", "eksctl", "doctl", "heroku",
       "firebase", "wrangler", "serverless", "sls", "supabase", "railway", "flyctl", "oc", "bq"});
}

const RE2& PythonName() {
  static const RE2* re = new RE2(R"(^(?:python|pypy)[0-9.]*$)");
  return *re;
}
const RE2& ScriptLanguageName() {
  static const RE2* re = new RE2(R"(^(?:perl|ruby|lua|luajit|julia|rscript)[0-9.]*$)");
  return *re;
}

// Inline code given to an interpreter, whatever its version suffix.
bool RunsInlineCode(std::string_view name, const std::vector<std::string>& words) {
  if (RE2::FullMatch(name, PythonName())) {
    if (HasOption(words, {"-c"})) return true;
    for (size_t k = 1; k + 1 < words.size(); ++k) {
      if (words[k] != "-m") continue;
      const std::string& module = words[k + 1];
      if (module == "pip" || module == "pip3") {
        // "python3 -m pip" is pip: installs for the user or the system reach beyond.
        for (size_t j = k + 2; j < words.size(); ++j) {
          if (OneOf(words[j], {"--user", "--system", "--break-system-packages", "config"}) ||
              StartsWith(words[j], "--prefix") || StartsWith(words[j], "--root") ||
              StartsWith(words[j], "--target") || StartsWith(words[j], "--index-url") ||
              StartsWith(words[j], "--extra-index-url")) {
            return true;
          }
        }
      }
      if (OneOf(module, {"keyring", "secretstorage", "dbus", "jeepney", "code", "pty", "webbrowser",
                         "pydoc", "ftplib", "smtplib", "telnetlib", "xmlrpc.server", "socketserver",
                         "asyncio"})) {
        return true;
      }
      if (module == "http.server") {
        // Binds every interface unless told otherwise.
        bool loopback = false;
        for (size_t j = k + 2; j + 1 < words.size(); ++j) {
          if ((words[j] == "-b" || words[j] == "--bind") && IsLoopbackHost(words[j + 1])) {
            loopback = true;
          }
        }
        if (!loopback) return true;
      }
    }
    return false;
  }
  if (name == "node" || name == "nodejs" || name == "bun" || name == "deno") {
    if (HasOption(words, {"-e", "--eval", "-p", "--print"})) return true;
    // A module given as a data: URL is code on the command line.
    for (const std::string& w : words) {
      if (w.find("data:") != std::string::npos) return true;
    }
    return words.size() > 1 && (words[1] == "eval" || words[1] == "repl");
  }
  // perl's -M takes code after the module's name ("-MPOSIX;system(...)").
  if (RE2::FullMatch(name, ScriptLanguageName())) return HasOption(words, {"-e", "-E", "-M", "-m"});
  if (name.rfind("php", 0) == 0) {
    if (HasOption(words, {"-r", "-B", "-R", "-E", "-F"})) return true;
    for (size_t k = 1; k + 1 < words.size(); ++k) {
      if (words[k] == "-S" && !IsLoopbackBind(words[k + 1])) return true;
    }
    return false;
  }
  return false;
}

// A later word that names a shell or an interpreter with its inline-code
// option: "npx bash -c ...", "npm exec -- node -e ...".
bool LaunchesInlineCode(const std::vector<std::string>& words) {
  for (size_t k = 1; k < words.size(); ++k) {
    const std::string name = CommandName(words[k]);
    if (OneOf(name, {"sh", "bash", "dash", "zsh", "fish", "ksh", "mksh", "csh", "tcsh", "ash",
                     "busybox", "pwsh", "powershell"})) {
      return true;
    }
    if (RunsInlineCode(name, std::vector<std::string>(words.begin() + k, words.end()))) {
      return true;
    }
  }
  return false;
}

// git subcommands that work on the local repository only. Everything else
// (fetching, remotes, settings, hooks, credentials, submodules, tools that
// run other programs) is asked.
bool IsLocalGitSubcommand(std::string_view sub) {
  return OneOf(sub, {"status",     "diff",         "log",          "show",         "branch",
                     "tag",        "add",          "commit",       "checkout",     "switch",
                     "restore",    "reset",        "clean",        "mv",           "rm",
                     "stash",      "init",         "rev-parse",    "rev-list",     "ls-files",
                     "ls-tree",    "blame",        "grep",         "shortlog",     "describe",
                     "cat-file",   "show-ref",     "for-each-ref", "symbolic-ref", "name-rev",
                     "merge-base", "range-diff",   "reflog",       "whatchanged",  "count-objects",
                     "version",    "merge",        "rebase",       "cherry-pick",  "revert",
                     "apply",      "am",           "format-patch", "check-ignore", "check-attr",
                     "notes",      "fsck",         "gc",           "prune",        "repack",
                     "diff-tree",  "diff-files",   "diff-index",   "write-tree",   "hash-object",
                     "mktree",     "update-index", "cherry",       "show-branch",  "verify-pack"});
}

// git runs unasked only on the project's own repository, with no setting
// given on the command line and no option that runs another program.
bool GitEscalates(const std::vector<std::string>& words) {
  size_t k = 1;
  for (; k < words.size(); ++k) {
    const std::string& w = words[k];
    if (w.empty() || w[0] != '-') break;
    if (OneOf(w, {"-p", "-P", "--paginate", "--no-pager", "--no-replace-objects",
                  "--literal-pathspecs", "--glob-pathspecs", "--noglob-pathspecs",
                  "--icase-pathspecs", "--no-optional-locks", "--version", "--help", "-v", "-h"})) {
      continue;
    }
    if (w == "-C" && k + 1 < words.size() && words[k + 1] == ".") {
      ++k;
      continue;
    }
    return true;  // -c, --config-env, --git-dir, --work-tree, --exec-path, --bare, -C elsewhere
  }
  if (k >= words.size()) return false;
  const std::string& sub = words[k];
  if (sub == "remote") {
    // Listing the remotes reads; every other form changes or reaches them.
    for (size_t j = k + 1; j < words.size(); ++j) {
      if (words[j] != "-v" && words[j] != "--verbose") return true;
    }
    return false;
  }
  if (!IsLocalGitSubcommand(sub)) return true;
  if (sub == "grep" && HasOption(std::vector<std::string>(words.begin() + k, words.end()),
                                 {"--untracked", "--no-index"})) {
    return true;  // reads the untracked files as well: .env and the like
  }
  const std::vector<std::string> rest(words.begin() + k, words.end());
  if (sub == "rebase" && HasOption(rest, {"-x", "--exec"})) return true;
  if (sub == "grep" && HasOption(rest, {"-O", "--open-files-in-pager"})) return true;
  if ((sub == "diff" || sub == "log" || sub == "show") && HasOption(rest, {"--ext-diff"})) {
    return true;
  }
  for (const std::string& w : rest) {
    if (w.rfind("--upload-pack", 0) == 0 || w.rfind("--receive-pack", 0) == 0 ||
        w.rfind("--exec=", 0) == 0 || w.rfind("--gpg-program", 0) == 0) {
      return true;
    }
  }
  return false;
}

bool IsDatabaseClient(std::string_view name) {
  return OneOf(name, {"sqlite3", "sqlite", "psql", "pg_restore", "mysql", "mariadb", "mysqladmin",
                      "mongo", "mongosh", "redis-cli", "clickhouse-client", "cqlsh", "duckdb"});
}

bool DatabaseEscalates(const std::vector<std::string>& words) {
  for (size_t k = 1; k < words.size(); ++k) {
    const std::string& w = words[k];
    if (RE2::PartialMatch(w, DatabaseWipe())) return true;
    if (OneOf(w, {"-f", "--file", "-init", "-cmd", "-o", "--output", "-L", "--log-file", "-h", "-H",
                  "--host", "--eval", "flushall", "FLUSHALL", "flushdb", "FLUSHDB"})) {
      return true;
    }
    if (w.rfind("--file=", 0) == 0 || w.rfind("--host=", 0) == 0 || w.rfind("-h", 0) == 0 ||
        w.find("://") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Options that follow links while walking a folder: a link inside the
// project to a folder outside would take the walk there.
bool FollowsLinks(std::string_view name, const std::vector<std::string>& words) {
  if (name == "find") {
    for (size_t k = 1; k < words.size(); ++k) {
      if (OneOf(words[k], {"-L", "-H", "-follow"})) return true;
    }
    return false;
  }
  if (name == "grep" || name == "egrep" || name == "fgrep") {
    return HasOption(words, {"-R", "--dereference-recursive"});
  }
  // rg and ag skip hidden and ignored files (.env, .git) unless told not to.
  if (name == "rg") {
    return HasOption(words, {"-L", "--follow", "-u", "--unrestricted", "--hidden", "-.",
                             "--no-ignore", "--no-ignore-vcs", "--no-ignore-dot",
                             "--no-ignore-files", "--no-ignore-global", "--no-ignore-parent"});
  }
  if (name == "ag") {
    return HasOption(words, {"-u", "--unrestricted", "--hidden", "-f", "--follow", "-a",
                             "--all-types", "--skip-vcs-ignores", "-U"});
  }
  if (name == "zip") return !HasOption(words, {"-y", "--symlinks"});
  if (name == "cp") return HasOption(words, {"-L", "-H", "--dereference"});
  if (name == "du") return HasOption(words, {"-L", "--dereference"});
  if (name == "tar" || name == "bsdtar") {
    if (HasOption(words, {"-h", "--dereference", "-x", "--extract", "--get", "-I",
                          "--use-compress-program", "-F", "--info-script", "--new-volume-script",
                          "--to-command", "--rsh-command"})) {
      return true;
    }
    for (const std::string& w : words) {
      if (w.rfind("--checkpoint-action", 0) == 0) return true;
    }
    // Old-style bundled letters: "tar xzf a.tgz".
    return words.size() > 1 && !words[1].empty() && words[1][0] != '-' &&
           words[1].find_first_of("xhIF") != std::string::npos;
  }
  return OneOf(name, {"unzip", "7z", "7za", "7zr", "unrar", "cpio", "ar"});
}

bool PackageManagerEscalates(std::string_view name, const std::vector<std::string>& words) {
  for (size_t k = 1; k < words.size(); ++k) {
    const std::string& w = words[k];
    if (w == "--user" || w == "--location=global" || w.rfind("--script-shell", 0) == 0 ||
        w.rfind("--node-options", 0) == 0 || w.rfind("--userconfig", 0) == 0 ||
        w.rfind("--globalconfig", 0) == 0 || w == "--call" || w.rfind("--call=", 0) == 0 ||
        w.rfind("--registry", 0) == 0 || w.rfind("--index-url", 0) == 0 ||
        w.rfind("--extra-index-url", 0) == 0 || w.rfind("--cwd", 0) == 0) {
      return true;
    }
    if (w == "--location" && k + 1 < words.size() && words[k + 1] == "global") return true;
  }
  if (words.size() < 2) return false;
  const std::string& sub = words[1];
  if (OneOf(sub, {"config", "set",    "login",       "logout",    "adduser",   "add-user",
                  "token",  "owner",  "access",      "unpublish", "deprecate", "dist-tag",
                  "hook",   "org",    "profile",     "team",      "star",      "unstar",
                  "link",   "global", "self-update", "selfupdate"})) {
    return true;
  }
  if ((sub == "exec" || sub == "x" || sub == "dlx") && HasOption(words, {"-c"})) return true;
  if (OneOf(sub, {"explore", "edit", "docs", "home", "bugs", "repo"})) return true;
  // npm's built-in "env" script prints the environment.
  if ((sub == "run" || sub == "run-script") && words.size() > 2 && words[2] == "env") return true;
  if (name == "uv" && (sub == "tool" || HasOption(words, {"--system"}))) return true;
  return false;
}

bool IsInterpreter(std::string_view name) {
  return RE2::FullMatch(name, PythonName()) || RE2::FullMatch(name, ScriptLanguageName()) ||
         name.rfind("php", 0) == 0 ||
         OneOf(name, {"node", "nodejs", "bun", "deno", "tclsh", "irb", "ghci", "R", "r", "scala",
                      "groovy"});
}

// A program reading its code from a pipe ("echo ... | python3", "... |
// sqlite3 app.db") runs whatever the left side prints.
bool ReadsCodeFromPipe(std::string_view name, const std::vector<std::string>& words) {
  if (IsDatabaseClient(name)) return true;
  if (!IsInterpreter(name)) return false;
  for (size_t k = 1; k < words.size(); ++k) {
    if (words[k] == "-") return true;
    if (!words[k].empty() && words[k][0] != '-') return false;  // a script file
  }
  return true;
}

bool SegmentEscalatesAsWritten(const std::vector<std::string>& words, bool piped) {
  if (words.empty()) return false;
  const std::string name = CommandName(words[0]);
  if (piped && ReadsCodeFromPipe(name, words)) return true;
  // An option in the place of the command is a wrapper's ("env -S ...",
  // "env -C dir ...", "command -p ..."): another command line is built.
  if (!name.empty() && name[0] == '-') return true;
  if (IsOutsideReachingProgram(name)) return true;
  if (RunsInlineCode(name, words) || LaunchesInlineCode(words)) return true;
  if (name == "git" && GitEscalates(words)) return true;
  // Publishing and signing in, under any tool: cargo publish, twine upload,
  // gem push, make deploy, dotnet nuget push, poetry config.
  for (size_t k = 1; k < words.size() && k <= 2; ++k) {
    if (OneOf(words[k], {"publish", "push", "upload", "deploy", "release", "login", "logout",
                         "yank", "unpublish", "owner"})) {
      return true;
    }
    if (!OneOf(words[k], {"pub", "nuget", "run", "run-script", "task", "exec"})) break;
  }
  if (OneOf(name, {"poetry", "pdm", "pipenv", "cargo", "hatch", "conan", "dotnet"}) &&
      words.size() > 1 && OneOf(words[1], {"config", "self", "credential"})) {
    return true;
  }
  if (IsDatabaseClient(name) && DatabaseEscalates(words)) return true;
  if (FollowsLinks(name, words)) return true;
  if (OneOf(name, {"export", "declare", "typeset", "readonly", "local"})) {
    for (const std::string& w : words) {
      if (RE2::PartialMatch(w, RiskyAssignment()) || RE2::PartialMatch(w, ProtectedAssignment())) {
        return true;
      }
    }
  }
  if (name == "printf" && HasOption(words, {"-v"})) return true;
  // Printing the environment or the shell's variables shows the program's keys.
  if (OneOf(name, {"env", "export", "declare", "typeset", "set", "readonly"}) &&
      (words.size() == 1 || HasOption(words, {"-p", "-x"}))) {
    return true;
  }
  if ((name == "cargo" || name == "go") && words.size() > 1 && words[1] == "install") {
    return true;  // installs into the user's folders
  }
  if (name == "npx" && HasOption(words, {"-c"})) return true;
  if (name == "make" || name == "gmake") {
    if (HasOption(words, {"-E", "--eval"})) return true;
    for (size_t k = 1; k < words.size(); ++k) {
      const std::string& w = words[k];
      size_t eq = w.find('=');
      if (w.empty() || w[0] == '-' || eq == std::string::npos) continue;
      // A variable given on the command line overrides the Makefile's own.
      if (RE2::PartialMatch(w, RiskyAssignment()) ||
          w.find_first_of(" \t;|&$`()<>") != std::string::npos) {
        return true;
      }
    }
  }
  for (const std::string& w : words) {
    if (BindsEverywhere(w)) return true;
  }
  if (RE2::PartialMatch(name, ReleaseName())) return true;
  if (OneOf(name, {"aws", "gcloud", "az", "terraform", "pulumi", "kubectl", "docker", "vercel",
                   "netlify", "fly"})) {
    if (words.size() < 2 || !OneOf(words[1], {"get", "describe", "logs", "version", "ps", "images",
                                              "inspect", "status"})) {
      return true;
    }
  }
  const bool package_manager =
      OneOf(name, {"npm", "pnpm", "yarn", "bun", "composer", "pip", "pip3", "gem"});
  if ((package_manager || name == "npx" || name == "uv") && PackageManagerEscalates(name, words)) {
    return true;
  }
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string& w = words[k];
    if (StartsWith(w, "--prefix") || StartsWith(w, "--directory") ||
        StartsWith(w, "--working-dir") || StartsWith(w, "--project-dir")) {
      return true;
    }
    if (w == "--host" || StartsWith(w, "--host=")) {
      std::string value;
      if (w != "--host") {
        value = w.substr(7);
      } else if (k + 1 < words.size()) {
        value = words[k + 1];
      } else {
        value = w;
      }
      if (!IsLoopbackHost(value)) return true;
    }
    if (package_manager) {
      if (w == "-g" || w == "--global" || StartsWith(w, "--global=") || w == "--system" ||
          audit::MatchesOption(w, "-g") || w == "--break-system-packages") {
        return true;
      }
      if (k == 2 && (words[1] == "run" || words[1] == "run-script") &&
          RE2::PartialMatch(w, ReleaseScript())) {
        return true;
      }
    }
    if (name == "php" && OneOf(w, {"migrate:fresh", "migrate:reset", "migrate:refresh", "db:wipe",
                                   "db:drop", "--force", "--env=production"})) {
      return true;
    }
    if (name == "git" && (w == "-D" || w == "--delete")) return true;
  }
  return false;
}

// The segment as written and, when wrappers such as nohup, nice, timeout or
// env stand in front, the command they run.
bool SegmentEscalates(const std::vector<std::string>& words, bool piped) {
  if (SegmentEscalatesAsWritten(words, piped)) return true;
  audit::Words assignments;
  audit::Words peeled = audit::PeelCommand(words, &assignments);
  for (const std::string& a : assignments) {
    if (RE2::PartialMatch(a, RiskyAssignment()) || RE2::PartialMatch(a, ProtectedAssignment()) ||
        BindsEverywhere(a)) {
      return true;
    }
  }
  return peeled.size() != words.size() && SegmentEscalatesAsWritten(peeled, piped);
}

}  // namespace

bool projectEscalation(std::string_view form) {
  std::vector<ShellPart> parts;
  if (!workerShellParts(form, &parts)) return true;
  std::vector<std::string> words;
  bool have_command = false;
  bool dropped_wrapper = false;
  bool piped = false;  // the segment reads the output of the one before
  for (const ShellPart& part : parts) {
    std::string_view text = form.substr(part.start, part.end - part.start);
    if (part.is_operator && OneOf(text, {"|", ";", "\n", "&&", "||"})) {
      // "env" alone prints the environment.
      if (SegmentEscalates(words, piped) || (dropped_wrapper && words.empty())) return true;
      words.clear();
      have_command = false;
      dropped_wrapper = false;
      piped = text == "|";
      continue;
    }
    std::string word = workerShellWord(text);
    if (!have_command) {
      if (RE2::PartialMatch(word, Assignment())) {
        if (RE2::PartialMatch(word, ProtectedAssignment())) return true;
        if (RE2::PartialMatch(word, RiskyAssignment()) || BindsEverywhere(word)) return true;
        continue;
      }
      if (word == "env" || word == "command") {
        dropped_wrapper = true;
        continue;
      }
      have_command = true;
    }
    words.push_back(std::move(word));
  }
  return SegmentEscalates(words, piped) || (dropped_wrapper && words.empty());
}

}  // namespace devuvovidu
