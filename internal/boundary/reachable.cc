/*
 * Builds the list of host, port and scheme triples that package managers on this machine use as
 * registries, and turns a running app's local address into such triples. AskRegistries questions
 * each manager twice, in an empty folder and in one holding the project's committed settings, and
 * reads the answers by their form. A project's registry stays in the list only if it passes
 * several filters against the committed files, what commands wrote and loopback. The kept answers
 * live in one map behind a mutex: a caller makes a key with RegistryQuestionsKey, tries
 * KeptRegistries, and after asking stores the result with KeepRegistries.
 */
#include "internal/boundary/reachable.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/audit/private_folders.h"
#include "internal/boundary/settings_record.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"

namespace boundary {
namespace {

// Only stored here and handed back through UnprotectedRegistries; AskRegistries does not consult
// it.
std::atomic<bool> unprotected_registries{false};

// When set, AskRegistries keeps a project's registry on a loopback address, which it otherwise
// drops.
std::atomic<bool> loopback_as_outside{false};
// Counts the calls of AskRegistries, so a test can tell a kept answer from a new run.
// AskRegistriesUnprotected does not raise it.
std::atomic<int> question_runs{0};

// How a manager's answer holds its registries.
enum class AnswerForm {
  kNpmJson,   // `npm config list --json`: the "registry" and "@scope:registry" members
  kLastLine,  // one value: the answer's last line, one address
  kLines,     // one address a line
  kComposer,  // `composer config --list`: "[repositories.NAME.url] ADDRESS" lines
};

// One question to one manager. `form` has to match what `args` make the program print, because
// RegistriesInAnswer reads the answer by it alone.
struct RegistryQuestion {
  std::string_view program;
  std::vector<std::string> args;
  AnswerForm form;
  // Whether the project's settings files can change the answer (pip reads
  // none of the project's).
  bool reads_project = true;
};

// pip's configured indexes (its files and PIP_* variables), one address a
// line, else its own default index and the host it serves archives from.
constexpr const char* kPipQuestion =
    "from pip._internal.configuration import Configuration\n"
    "c = Configuration(isolated=False)\n"
    "c.load()\n"
    "keys = ('index-url', 'extra-index-url', 'find-links')\n"
    "items = [(k.split('.')[-1], v) for k, v in c.items()]\n"
    "for k, v in items:\n"
    "    if k in keys:\n"
    "        for u in str(v).split():\n"
    "            print(u)\n"
    "if not any(k == 'index-url' for k, _ in items):\n"
    "    from pip._internal.models.index import PyPI\n"
    "    print(PyPI.simple_url)\n"
    "    print('https://' + PyPI.file_storage_domain + '/')\n";

// A program may stand here more than once: both yarn questions are asked, and an answer without an
// address, such as "undefined", gives no host.
const std::vector<RegistryQuestion>& Questions() {
  static const auto* questions = new std::vector<RegistryQuestion>{
      {"npm", {"config", "list", "--json"}, AnswerForm::kNpmJson},
      {"pnpm", {"config", "get", "registry"}, AnswerForm::kLastLine},
      // Yarn 2 and later, then Yarn 1.
      {"yarn", {"config", "get", "npmRegistryServer"}, AnswerForm::kLastLine},
      {"yarn", {"config", "get", "registry"}, AnswerForm::kLastLine},
      // -I: no working folder or user site on the module path, no PYTHON*
      // variables.
      {"python3", {"-I", "-c", kPipQuestion}, AnswerForm::kLines, false},
      {"composer",
       {"--no-plugins", "--no-scripts", "--no-interaction", "config", "--list"},
       AnswerForm::kComposer},
  };
  return *questions;
}

// Finds addresses anywhere in a text, in upper or lower case. A match ends at white space, a
// quote, an angle bracket, a comma or a semicolon, so an address inside quoted JSON comes out
// without its closing quote.
const RE2& UrlPattern() {
  static const RE2* re = new RE2(R"((?i)(https?://[^\s'"<>,;]+))");
  return *re;
}

// Takes "[repositories.acme.url] ADDRESS" and gives ADDRESS; a "[repositories.acme.type] composer"
// line does not match. The name may hold dots but no "]" or white space.
const RE2& ComposerRepositoryLine() {
  static const RE2* re = new RE2(R"(^\[repositories\.[^\]\s]+\.url\]\s+(\S+)\s*$)");
  return *re;
}

// Takes these three spellings only and looks nothing up. The caller gives the name in lower case;
// IsLoopbackHost is the wide test.
bool IsLoopbackName(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// Counts the unspecified address as loopback too, since Linux connects it to the local machine.
bool LoopbackAddress(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
    return (a >> 24) == 127 || (a >> 24) == 0;
  }
  if (addr->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127 || a.s6_addr[12] == 0;
    if (IN6_IS_ADDR_V4COMPAT(&a)) return a.s6_addr[12] == 127;
  }
  return false;
}

// Whether `host` resolves to a loopback address now; a lookup that takes
// longer than a few seconds counts as no.
bool ResolvesToLoopback(const std::string& host) {
  // Shared by the caller and the lookup's thread. Each holds a shared_ptr to it, because the
  // thread may still be running when the caller has given up and returned.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool loopback = false;
  };
  auto lookup = std::make_shared<Lookup>();
  // getaddrinfo takes no time limit, so it runs in a detached thread that the caller can leave
  // behind. The thread has its own copy of `host`, as the caller's may be gone by then.
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    bool loopback = false;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
      for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // One loopback address among several is enough, since a connection may pick that one.
        loopback = loopback || LoopbackAddress(a->ai_addr);
      }
      ::freeaddrinfo(found);
    }
    std::lock_guard<std::mutex> lock(lookup->mu);
    lookup->loopback = loopback;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->mu);
  // The predicate covers a lookup that finished before the wait began as well as a wakeup without
  // cause. On a timeout `loopback` is still false, which is the answer then.
  lookup->cv.wait_for(lock, std::chrono::seconds(3), [&] { return lookup->done; });
  return lookup->loopback;
}

// The first program `name` on the PATH of `env` that lies in none of
// `excluded` (nor leads there through a link).
std::string FindPersonsProgram(std::string_view name, const std::vector<std::string>& env,
                               const std::vector<std::string>& excluded) {
  // The PATH comes from `env`, which the questions will run with, not from this process. Without
  // one there is no folder to search and the result is empty.
  std::string path;
  for (const std::string& entry : env) {
    if (platform::StartsWith(entry, "PATH=")) {
      path = entry.substr(5);
      break;
    }
  }
  for (const std::string& dir : platform::Split(path, ":")) {
    // An empty or relative entry would mean a folder that depends on where the command runs, so it
    // is passed over.
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = platform::JoinPath(dir, name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(candidate.c_str(), X_OK) != 0) {
      continue;
    }
    char buf[PATH_MAX];
    // Three places are checked: where the program really lies, the PATH folder as written and that
    // folder with its links resolved. The last catches a PATH folder that is a link into an
    // excluded one while the program in it is itself a link to somewhere outside. A program that
    // cannot be resolved is skipped.
    const std::string real = ::realpath(candidate.c_str(), buf) != nullptr ? buf : "";
    const std::string real_dir = ::realpath(dir.c_str(), buf) != nullptr ? buf : "";
    if (real.empty() || audit::InsideAny(real, excluded) || audit::InsideAny(dir, excluded) ||
        (!real_dir.empty() && audit::InsideAny(real_dir, excluded))) {
      continue;
    }
    // The path is given as found, with its links: a virtual environment's python3 knows its
    // environment by the path it was started through.
    return candidate;
  }
  return "";
}

// Keeps the order of first arrival and drops duplicates, so two managers with the same registry
// give one entry.
void AddHost(std::vector<ReachableHost>& hosts, ReachableHost h) {
  if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(std::move(h));
}

// The registries of one answer, by its form.
std::vector<ReachableHost> RegistriesInAnswer(AnswerForm form, const std::string& answer) {
  std::vector<ReachableHost> hosts;
  // What HostOfAddress refuses is dropped without an error, so a notice among the lines of an
  // answer does no harm.
  auto add = [&hosts](std::string_view value) {
    if (std::optional<ReachableHost> h = HostOfAddress(value)) AddHost(hosts, std::move(*h));
  };
  switch (form) {
    case AnswerForm::kNpmJson: {
      platform::Result<platform::Json> json = platform::ParseJson(answer);
      if (!json.ok() || !json->is_object()) break;
      for (auto it = json->begin(); it != json->end(); ++it) {
        const std::string& key = it.key();
        // ":registry" has 9 characters, so a key must be longer to name a scope: "@acme:registry"
        // (14) counts and a bare ":registry" does not.
        const bool registry_key =
            key == "registry" ||
            (key.size() > 9 && key.compare(key.size() - 9, 9, ":registry") == 0);
        if (registry_key && it->is_string()) add(it->get<std::string>());
      }
      break;
    }
    case AnswerForm::kLastLine: {
      // Blank lines at the end are dropped first, so the value is found when the answer ends in a
      // newline. Lines before it are ignored.
      std::vector<std::string> lines = platform::Split(answer, "\n");
      while (!lines.empty() && platform::TrimSpace(lines.back()).empty()) lines.pop_back();
      if (!lines.empty()) add(lines.back());
      break;
    }
    case AnswerForm::kLines:
      for (const std::string& line : platform::Split(answer, "\n")) add(line);
      break;
    case AnswerForm::kComposer:
      for (const std::string& line : platform::Split(answer, "\n")) {
        std::string url;
        if (RE2::FullMatch(line, ComposerRepositoryLine(), &url)) add(url);
      }
      break;
  }
  return hosts;
}

platform::ProcessSpec QuestionSpec(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& dir, std::vector<std::string> env) {
  // Only the answer itself (standard output): a warning on standard
  // error may name other addresses.
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  // The program is the shell's $0 and its arguments are "$@", so neither is read as shell code and
  // none needs quoting. With exec the program takes the shell's place, and the exit code AskAll
  // looks at is its own.
  spec.args = {"-c", "exec \"$0\" \"$@\" 2>/dev/null", program};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.dir = dir;
  spec.env = std::move(env);
  spec.keep_head = 262144;
  spec.output_grace = std::chrono::milliseconds(100);
  return spec;
}

// The gate of SetRegistryQuestionsGateForTesting, or none.
std::function<void()> QuestionsGate();

// Runs `asks` side by side; `take` gets each successful answer.
void AskAll(const RunInSandbox& run, std::vector<platform::ProcessSpec> asks,
            const std::function<void(size_t, const std::string&)>& take) {
  // Held around `take`, so `take` may change the caller's lists without a lock of its own. `run`
  // is called outside it from several threads at once and has to allow that.
  std::mutex mu;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < asks.size(); ++i) {
    // `i` is copied because the loop goes on changing it. The other captures are references, which
    // hold because every thread is joined before AskAll returns.
    threads.emplace_back([&, i, spec = std::move(asks[i])]() mutable {
      platform::Result<platform::ProcessOutcome> ran = run(std::move(spec));
      // An answer that lost output may miss lines or end within an address, so it is ignored
      // whole, as a failed one is. The other questions go on.
      if (!ran.ok() || ran->exit_code != 0 || ran->dropped > 0) return;
      std::lock_guard<std::mutex> lock(mu);
      take(i, ran->output);
    });
  }
  // Answers arrive in the order the programs finish, not that of `asks`; the index given to `take`
  // says which question each belongs to.
  for (std::thread& t : threads) t.join();
}

}  // namespace

// Takes each http or https address in the text, whatever it stands for. AskRegistries reads
// answers by their form instead.
std::vector<ReachableHost> HostsInText(std::string_view text) {
  std::vector<ReachableHost> hosts;
  re2::StringPiece input(text.data(), text.size());
  std::string found;
  // FindAndConsume moves `input` past each match, which is what ends the loop.
  while (RE2::FindAndConsume(&input, UrlPattern(), &found)) {
    if (std::optional<ReachableHost> h = HostOfAddress(found)) AddHost(hosts, std::move(*h));
  }
  return hosts;
}

std::optional<ReachableHost> HostOfAddress(std::string_view value) {
  value = platform::TrimSpace(value);
  // White space inside the value means a sentence or several values, not one address.
  if (value.empty() || value.find_first_of(" \t\r\n") != std::string_view::npos) return {};
  platform::Result<platform::Url> url = platform::ParseUrl(value);
  if (!url.ok() || url->Hostname().empty()) return {};
  const std::string scheme = platform::ToLowerASCII(url->scheme);
  if (scheme != "http" && scheme != "https") return {};
  ReachableHost h;
  // Admits compares hosts letter by letter, so they are put in lower case here.
  h.host = platform::ToLowerASCII(url->Hostname());
  h.plain_http = scheme == "http";
  const std::string port = url->Port();
  if (port.empty()) {
    // The scheme's default is written out, so an address with ":443" over https and one without a
    // port become equal entries.
    h.port = h.plain_http ? 80 : 443;
  } else if (port.size() <= 5 && std::all_of(port.begin(), port.end(), [](unsigned char ch) {
               return std::isdigit(ch) != 0;
             })) {
    h.port = std::atoi(port.c_str());
  }
  if (h.port <= 0 || h.port > 65535) return {};
  return h;
}

// Goes from cheap to costly: known names, then address literals, then a lookup that may hold the
// caller for up to three seconds. A literal is settled without a lookup, whichever way it falls.
bool IsLoopbackHost(const std::string& host_in) {
  // Case, brackets and trailing dots do not change where a name leads: "[::1]" is tested as "::1"
  // and "LOCALHOST." as "localhost".
  std::string host = platform::ToLowerASCII(host_in);
  if (!host.empty() && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  // A name with nothing left counts as loopback, so AskRegistries drops it unless loopback
  // registries count.
  if (host.empty()) return true;
  // Names below ".localhost" are reserved for the local machine, so "app.localhost" needs no
  // lookup.
  if (host == "localhost" || platform::EndsWith(host, ".localhost") ||
      host == "localhost.localdomain") {
    return true;
  }
  // Every spelling the system's own parsers take (inet_aton reads "127.1",
  // "0x7f.1", "2130706433").
  in_addr v4{};
  if (::inet_aton(host.c_str(), &v4) != 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = v4;
    return LoopbackAddress(reinterpret_cast<const sockaddr*>(&a));
  }
  in6_addr v6{};
  // inet_pton takes no zone, so "fe80::1%lo" is read as "fe80::1". Without a "%" the whole name is
  // kept.
  const std::string bare = host.substr(0, host.find('%'));
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = v6;
    return LoopbackAddress(reinterpret_cast<const sockaddr*>(&a));
  }
  return ResolvesToLoopback(host);
}

namespace {

// The running app's port: the address's own, else its scheme's default
// ("http://localhost/" is port 80); 0 when it is no running-app address.
int RunningAppPort(std::string_view address) {
  platform::Result<platform::Url> url = platform::ParseUrl(address);
  if (!url.ok() || url->scheme != "http" || url->user.has_value() || url->has_fragment ||
      !IsLoopbackName(platform::ToLowerASCII(url->Hostname()))) {
    return 0;
  }
  const std::string port = url->Port();
  if (port.empty()) return 80;
  // The length is checked before atoi, so the number cannot overflow.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return 0;
  const int n = std::atoi(port.c_str());
  // Port 0 and ports above 65535 become 0, the value that means a refusal to the callers.
  return n > 0 && n <= 65535 ? n : 0;
}

}  // namespace

bool ValidRunningAppAddress(std::string_view address) { return RunningAppPort(address) > 0; }

// An empty result means there is nothing to tell: no address was given, or it is one
// RunningAppHosts accepts.
std::string RunningAppLeftOut(std::string_view address) {
  if (address.empty() || ValidRunningAppAddress(address)) return "";
  // The message shows at most 200 bytes of the address; an ellipsis marks a cut.
  std::string shown(address.substr(0, 200));
  if (shown.size() < address.size()) shown += "…";
  platform::Result<platform::Url> url = platform::ParseUrl(address);
  const bool https = url.ok() && url->scheme == "https";
  return "The running app's address " + shown + " was left out of this turn: " +
         (https ? "commands that run without asking reach a running app over plain http only"
                : "commands that run without asking reach only a local http address such as "
                  "http://127.0.0.1:5173/ (no user name, no #)");
}

std::vector<ReachableHost> RunningAppHosts(std::string_view address) {
  const int port = RunningAppPort(address);
  if (port == 0) return {};
  return {{"127.0.0.1", port, true}, {"localhost", port, true}};
}

std::vector<ReachableHost> AskRegistries(const RunInSandbox& run, const RegistryQuestions& q) {
  ++question_runs;
  // Called after the count is raised, so a test that holds a run here already sees it counted.
  if (std::function<void()> gate = QuestionsGate()) gate();
  // The files are written below `folder`, while the commands get the same places as
  // `folder_inside`, their path in the sandbox. The person's folder gets no settings file, so
  // answers from there come from the person's own configuration.
  const std::string person = q.folder + "/person";
  const std::string project = q.folder + "/project";
  if (!platform::MakeDirs(person, 0700).ok() || !platform::MakeDirs(project, 0700).ok()) return {};
  bool project_named = false;
  for (const SettingsFile& f : q.committed) {
    // The write stands before the "||" on purpose of its effect: with the operands swapped, the
    // first success would skip the writing of all later files.
    project_named =
        platform::WriteFile(project + "/" + f.name, f.content, 0600).ok() || project_named;
  }

  struct Ask {
    AnswerForm form;
    bool persons;  // asked with the person's configuration only
  };
  // Runs beside `asks`: entry i of one belongs to entry i of the other, so both must be extended
  // together.
  std::vector<Ask> kinds;
  std::vector<platform::ProcessSpec> asks;
  for (const RegistryQuestion& question : Questions()) {
    const std::string program = FindPersonsProgram(question.program, q.env, q.excluded);
    if (program.empty()) continue;
    for (bool persons : {true, false}) {
      // Without a committed file in place the second question would repeat the first. With every
      // program found and settings written, six questions go to the person's folder and five to
      // the project's, as pip is asked once.
      if (!persons && (!project_named || !question.reads_project)) continue;
      const std::string dir = (persons ? "/person" : "/project");
      const std::string inside = q.folder_inside + dir;
      std::vector<std::string> env;
      for (const std::string& e : q.env) {
        // The caller's PWD names another folder than the one the question runs in, so it is
        // replaced below.
        if (!platform::StartsWith(e, "PWD=") && !platform::StartsWith(e, "OLDPWD="))
          env.push_back(e);
      }
      // Nothing written to the person's home, no update check, no yarn
      // release of the project run.
      env.push_back("PWD=" + inside);
      env.push_back("npm_config_cache=" + inside + "/.npm-cache");
      env.push_back("npm_config_update_notifier=false");
      env.push_back("YARN_IGNORE_PATH=1");
      env.push_back("YARN_ENABLE_TELEMETRY=0");
      env.push_back("COREPACK_ENABLE_DOWNLOAD_PROMPT=0");
      env.push_back("COMPOSER_NO_INTERACTION=1");
      asks.push_back(QuestionSpec(program, question.args, inside, std::move(env)));
      kinds.push_back({question.form, persons});
    }
  }
  std::vector<ReachableHost> hosts;
  std::vector<ReachableHost> persons_hosts;
  std::vector<ReachableHost> projects_hosts;
  // AskAll calls this under its lock, so the two lists need none. The lists are kept apart until
  // all answers are in, because the filters need the person's complete.
  AskAll(run, std::move(asks), [&](size_t i, const std::string& answer) {
    for (ReachableHost& h : RegistriesInAnswer(kinds[i].form, answer)) {
      AddHost(kinds[i].persons ? persons_hosts : projects_hosts, std::move(h));
    }
  });
  // These go in first and unfiltered; the loop over the project's hosts compares against them.
  for (ReachableHost& h : persons_hosts) AddHost(hosts, std::move(h));
  // What the program itself reads in the committed files: an answer it
  // cannot find there came through a spelling it does not know, and a
  // command may have written it so that the record missed it.
  std::vector<ReachableHost> seen;
  for (const SettingsFile& f : q.committed) {
    for (ReachableHost& h : RegistryValuesIn(f.content)) seen.push_back(std::move(h));
  }
  // Read once, so all hosts of a run are judged alike even if the switch changes meanwhile.
  const bool loopback_counts = loopback_as_outside.load();
  // A host found only in the project's answer must stand in a committed file, must not be among
  // `written` and must not be loopback. The loopback test comes last because it may wait for a
  // lookup.
  for (ReachableHost& h : projects_hosts) {
    if (Admits(hosts, h.host, h.port, h.plain_http)) continue;  // the person's own
    if (!Admits(seen, h.host, h.port, h.plain_http)) continue;
    // A registry a command wrote counts only from the person's files.
    if (Admits(q.written, h.host, h.port, h.plain_http)) continue;
    // The project may not point commands at the person's own services.
    if (!loopback_counts && IsLoopbackHost(h.host)) continue;
    AddHost(hosts, std::move(h));
  }
  return hosts;
}

namespace {

// Guards both the kept answers and the gate. It is never freed, so a thread still running at exit
// can lock it.
std::mutex& KeptMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// The caller holds KeptMutex for as long as it uses the reference.
std::map<std::string, std::vector<ReachableHost>>& KeptAnswers() {
  static auto* kept = new std::map<std::string, std::vector<ReachableHost>>;
  return *kept;
}

// Read and set under KeptMutex; QuestionsGate gives a copy to call without it.
std::function<void()>& QuestionsGateSlot() {
  static auto* gate = new std::function<void()>;
  return *gate;
}

// The files a manager reads its settings from, for the person: in the home
// and the system's folders, those the environment names, and those beside
// each manager's own installation (npm's builtin and global npmrc, a
// virtual environment's pip.conf).
std::vector<std::string> PersonsSettingsFiles(const std::vector<std::string>& env,
                                              const std::vector<std::string>& programs) {
  // Gives the first match, and an empty string for an unset variable and an empty one alike.
  auto variable = [&env](std::string_view name) {
    const std::string prefix = std::string(name) + "=";
    for (const std::string& e : env) {
      if (platform::StartsWith(e, prefix)) return e.substr(prefix.size());
    }
    return std::string();
  };
  // Missing files belong in the list: FileMark gives "-" for them, so one that is created later
  // changes the key.
  std::vector<std::string> files = {
      "/etc/npmrc",
      "/usr/etc/npmrc",
      "/usr/local/etc/npmrc",
      "/etc/pip.conf",
      "/etc/xdg/pip/pip.conf",
      "/etc/yarnrc",
      "/etc/composer/config.json",
  };
  const std::string home = variable("HOME");
  const std::string xdg = variable("XDG_CONFIG_HOME");
  // Every base is paired with every name, which also gives paths no manager reads. Those only cost
  // a stat.
  for (const std::string& base : {home, home + "/.config", xdg}) {
    if (base.empty() || base.front() != '/') continue;
    for (const char* name : {".npmrc", ".yarnrc", ".yarnrc.yml", ".pip/pip.conf", "pip/pip.conf",
                             ".config/pip/pip.conf", "composer/config.json",
                             ".composer/config.json", ".config/composer/config.json"}) {
      files.push_back(base + "/" + name);
    }
  }
  for (const char* name :
       {"NPM_CONFIG_USERCONFIG", "npm_config_userconfig", "NPM_CONFIG_GLOBALCONFIG",
        "npm_config_globalconfig", "PIP_CONFIG_FILE", "YARN_RC_FILENAME"}) {
    if (std::string value = variable(name); !value.empty()) files.push_back(value);
  }
  for (const char* name : {"VIRTUAL_ENV", "CONDA_PREFIX", "COMPOSER_HOME", "PREFIX"}) {
    if (std::string value = variable(name); !value.empty()) {
      files.push_back(value + "/pip.conf");
      files.push_back(value + "/config.json");
      files.push_back(value + "/etc/npmrc");
    }
  }
  for (const std::string& program : programs) {
    char buf[PATH_MAX];
    if (::realpath(program.c_str(), buf) == nullptr) continue;
    std::string dir = buf;
    // Five levels reach npm's own files: from /usr/lib/node_modules/npm/bin/npm-cli.js the second
    // step gives /usr/lib/node_modules/npm/npmrc and the fifth /usr/etc/npmrc.
    for (int up = 0; up < 5 && dir.size() > 1; ++up) {
      // The minimum of 1 keeps the "/" of a path directly below the root, and the loop then ends.
      dir = dir.substr(0, std::max<size_t>(1, dir.rfind('/')));
      files.push_back(dir + "/npmrc");
      files.push_back(dir + "/etc/npmrc");
      files.push_back(dir + "/pip.conf");
      files.push_back(dir + "/etc/pip.conf");
    }
  }
  return files;
}

// What identifies a file's content for the key: its bytes when it is a
// small regular file, else its identity.
std::string FileMark(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "-";
  // Times and inode are part of the mark even where the content is hashed, so a file rewritten
  // with the same bytes leads to one more run of the questions.
  std::string mark = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                     std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                     std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_mode);
  // The hash catches a change that keeps size and time. Files over 262144 bytes are not read and
  // go by their identity alone.
  if (S_ISREG(st.st_mode) && st.st_size <= 262144) {
    mark += ":" + platform::Sha256Hex(platform::ReadFile(path).value_or(""));
  }
  return mark;
}

std::function<void()> QuestionsGate() {
  std::lock_guard<std::mutex> lock(KeptMutex());
  // A copy is returned so that the gate runs without the lock; one that blocks does not hold up
  // KeptRegistries.
  return QuestionsGateSlot();
}

}  // namespace

std::string RegistryQuestionsKey(const RegistryQuestions& q) {
  std::string key;
  // The length before each part keeps the borders: "ab" and "c" give "2:ab1:c", while "a" and "bc"
  // give "1:a2:bc".
  auto add = [&key](std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  std::vector<std::string> programs;
  for (const RegistryQuestion& question : Questions()) {
    const std::string program = FindPersonsProgram(question.program, q.env, q.excluded);
    add(question.program);
    // Added even when empty, so a manager installed later changes the key.
    add(program);
    if (program.empty()) continue;
    add(FileMark(program));
    programs.push_back(program);
  }
  for (const std::string& e : q.env) {
    // AskRegistries replaces these two as well, so the same questions from another working folder
    // share a key.
    if (!platform::StartsWith(e, "PWD=") && !platform::StartsWith(e, "OLDPWD=")) add(e);
  }
  add("files");
  for (const std::string& file : PersonsSettingsFiles(q.env, programs)) {
    add(file);
    add(FileMark(file));
  }
  add("project");
  for (const SettingsFile& f : q.committed) {
    add(f.name);
    add(f.content);
  }
  for (const ReachableHost& h : q.written) {
    // The scheme is part of the entry, as Admits tells http from https on the same port.
    add(h.host + ":" + std::to_string(h.port) + (h.plain_http ? ":http" : ":https"));
  }
  return platform::Sha256Hex(key);
}

// No value means the questions were not asked for this key; an empty list means they were and gave
// no host. An empty key finds nothing.
std::optional<std::vector<ReachableHost>> KeptRegistries(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(KeptMutex());
  auto it = KeptAnswers().find(key);
  if (it == KeptAnswers().end()) return std::nullopt;
  return it->second;
}

void KeepRegistries(const std::string& key, std::vector<ReachableHost> hosts) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(KeptMutex());
  // A few projects' worth: an old key is only asked again.
  if (KeptAnswers().size() >= 64) KeptAnswers().clear();
  KeptAnswers()[key] = std::move(hosts);
}

int RegistryQuestionRunsForTesting() { return question_runs.load(); }

// An empty function takes the gate away, as AskRegistries calls it only when one is set.
void SetRegistryQuestionsGateForTesting(std::function<void()> gate) {
  std::lock_guard<std::mutex> lock(KeptMutex());
  QuestionsGateSlot() = std::move(gate);
}

void ForgetKeptRegistriesForTesting() {
  std::lock_guard<std::mutex> lock(KeptMutex());
  KeptAnswers().clear();
}

void ForceUnprotectedRegistries(bool on) { unprotected_registries.store(on); }
bool UnprotectedRegistries() { return unprotected_registries.load(); }
void TreatLoopbackRegistriesAsOutside(bool on) { loopback_as_outside.store(on); }

// Asks in `root` itself with `env` unchanged and takes each address in the answers through
// HostsInText. The split between person and project and its filters do not apply.
std::vector<ReachableHost> AskRegistriesUnprotected(const RunInSandbox& run,
                                                    const std::string& root,
                                                    const std::vector<std::string>& env) {
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> questions = {
      {"npm", {"config", "get", "registry"}},
      {"pnpm", {"config", "get", "registry"}},
      {"yarn", {"config", "get", "npmRegistryServer"}},
      {"yarn", {"config", "get", "registry"}},
      {"python3", {"-c", kPipQuestion}},
      {"composer", {"config", "--list"}},
  };
  std::vector<platform::ProcessSpec> asks;
  for (const auto& [name, args] : questions) {
    const std::string program = platform::FindOnPath(name, env);
    // No list of kinds is needed beside `asks`, since each answer is read the same way.
    if (!program.empty()) asks.push_back(QuestionSpec(program, args, root, env));
  }
  std::vector<ReachableHost> hosts;
  AskAll(run, std::move(asks), [&](size_t, const std::string& answer) {
    for (ReachableHost& h : HostsInText(answer)) AddHost(hosts, std::move(h));
  });
  return hosts;
}

// Host, port and scheme must all be equal: an entry for a domain does not admit its subdomains,
// and an empty list admits nothing. `host` has to be in lower case, as HostOfAddress gives it.
bool Admits(const std::vector<ReachableHost>& hosts, const std::string& host, int port,
            bool plain_http) {
  for (const ReachableHost& h : hosts) {
    if (h.host == host && h.port == port && h.plain_http == plain_http) return true;
  }
  return false;
}

}  // namespace boundary
