#include <re2/re2.h>

#include <string>
#include <vector>

#include "devuvovidu/command_rules.h"
#include "platform/text.h"
#include "platform/url.h"

namespace devuvovidu {
namespace {

bool IsLoopbackHostName(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool IsLoopbackHttpUrl(const std::string& word) {
  platform::Result<platform::Url> url = platform::ParseUrl(word);
  if (!url.ok()) return false;
  if (platform::ToLowerASCII(url->scheme) != "http") return false;
  if (url->user.has_value() || url->has_fragment) return false;
  return IsLoopbackHostName(url->Hostname());
}

const RE2& Number() {
  static const RE2* re = new RE2(R"(^\d+(?:\.\d+)?$)");
  return *re;
}

}  // namespace

bool localPreviewRequest(const std::vector<std::string>& words) {
  if (words.size() < 2 || words[0] != "curl") return false;
  int urls = 0;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-s" || w == "-q" || w == "-I" || w == "-S" || w == "-f" || w == "-sS" ||
        w == "-fsS" || w == "--fail" || w == "--head" || w == "--silent" || w == "--disable" ||
        w == "--show-error") {
      continue;
    }
    if (w == "-o" || w == "--output") {
      if (i + 1 >= words.size() || words[i + 1] != "/dev/null") return false;
      ++i;
      continue;
    }
    if (w == "-w" || w == "--write-out") {
      if (i + 1 >= words.size()) return false;
      const std::string& format = words[i + 1];
      // "@file" makes curl print the file, even when the connection fails.
      if (format.size() > 256 || format.find("%output") != std::string::npos ||
          (!format.empty() && format[0] == '@')) {
        return false;
      }
      ++i;
      continue;
    }
    if (w == "--max-time" || w == "--connect-timeout") {
      if (i + 1 >= words.size() || !RE2::FullMatch(words[i + 1], Number())) return false;
      ++i;
      continue;
    }
    if (!IsLoopbackHttpUrl(w)) return false;
    ++urls;
  }
  return urls == 1;
}

}  // namespace devuvovidu
