/*
 * Creates a temporary home folder, points HOME in its own env map at it and removes the folder on
 * destruction. Sources copies env as it stands, so variables must be set before that call.
 */
#include "desktop/desktop_testing.h"

#include <stdlib.h>

#include "platform/files.h"

namespace desktop {

TestHome::TestHome() {
  platform::Result<std::string> dir = platform::MakeTempDir("desktop-home-");
  if (!dir.ok()) abort();
  home_ = *dir;
  env["HOME"] = home_;
}

TestHome::~TestHome() { (void)platform::RemoveAll(home_); }

std::string TestHome::config_path() const {
  return platform::JoinPath(platform::JoinPath(home_, ".ulmor"), "config.json");
}

void TestHome::WriteConfig(const std::string& text) const {
  if (!platform::MakeDirs(platform::DirName(config_path()), 0700).ok()) abort();
  if (!platform::WriteFile(config_path(), text, 0600).ok()) abort();
}

std::string TestHome::ReadConfig() const {
  return platform::ReadFile(config_path()).value_or("<missing>");
}

EnvLookup TestHome::Lookup() const {
  // An unset name and an empty value both read as empty.
  return [env = env](std::string_view name) -> std::string {
    auto it = env.find(std::string(name));
    return it == env.end() ? "" : it->second;
  };
}

LogFunc TestHome::Logger() {
  // Holds this, so the logger must not outlive the TestHome.
  return [this](std::string_view line) { log.emplace_back(line); };
}

ConfigSources TestHome::Sources(std::string stored_api_key) {
  return ConfigSources{Lookup(), std::move(stored_api_key), Logger()};
}

}  // namespace desktop
