#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/git.h"
#include "platform/process.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

bool Withheld(std::string_view name) {
  const std::string upper = [&] {
    std::string u(name);
    for (char& c : u) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
  }();
  static constexpr std::string_view kContains[] = {"TOKEN",   "SECRET",     "PASSWORD",
                                                   "API_KEY", "ACCESS_KEY", "PRIVATE_KEY"};
  static constexpr std::string_view kPrefixes[] = {"GORVANE_", "QUARNEL_", "OPENAI_", "ANTHROPIC_"};
  static constexpr std::string_view kSuffixes[] = {"_CREDENTIALS", "PASSWD", "_PASS"};
  static constexpr std::string_view kExact[] = {"SSH_AUTH_SOCK", "NODE_TEST_CONTEXT",
                                                "DATABASE_URL", "KUBECONFIG"};
  for (std::string_view part : kContains) {
    if (upper.find(part) != std::string::npos) return true;
  }
  for (std::string_view prefix : kPrefixes) {
    if (platform::StartsWith(upper, prefix)) return true;
  }
  for (std::string_view suffix : kSuffixes) {
    if (platform::EndsWith(upper, suffix)) return true;
  }
  for (std::string_view exact : kExact) {
    if (upper == exact) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> workerEnvironmentOf(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  out.reserve(environment.size() + 1);
  for (const std::string& entry : environment) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name == kSessionBusVariable) continue;
    if (!Withheld(name)) out.push_back(entry);
  }
  // The Secret Service on the session bus holds the API key and the
  // sign-in tokens. Without the variable the libraries would find the bus
  // in $XDG_RUNTIME_DIR, so workers get an address that cannot connect.
  out.push_back(std::string(kSessionBusVariable) + "=" + std::string(kUnreachableSessionBus));
  return out;
}

std::vector<std::string> workerEnvironment() {
  return workerEnvironmentOf(platform::CurrentEnvironment());
}

}  // namespace devuvovidu
