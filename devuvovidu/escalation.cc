#include <re2/re2.h>

#include <string>
#include <vector>

#include "devuvovidu/command_rules.h"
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

bool SegmentEscalates(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  const std::string name = CommandName(words[0]);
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
      if (w == "-g" || w == "--global" || StartsWith(w, "--global=") || w == "--system") {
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

}  // namespace

bool projectEscalation(std::string_view form) {
  std::vector<ShellPart> parts;
  if (!workerShellParts(form, &parts)) return true;
  std::vector<std::string> words;
  bool have_command = false;
  for (const ShellPart& part : parts) {
    std::string_view text = form.substr(part.start, part.end - part.start);
    if (part.is_operator && OneOf(text, {"|", ";", "\n", "&&", "||"})) {
      if (SegmentEscalates(words)) return true;
      words.clear();
      have_command = false;
      continue;
    }
    std::string word = workerShellWord(text);
    if (!have_command) {
      if (RE2::PartialMatch(word, Assignment())) {
        if (RE2::PartialMatch(word, ProtectedAssignment())) return true;
        continue;
      }
      if (word == "env" || word == "command") continue;
      have_command = true;
    }
    words.push_back(std::move(word));
  }
  return SegmentEscalates(words);
}

}  // namespace devuvovidu
