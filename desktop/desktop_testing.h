// Test fixtures of the desktop package: a private home folder and an
// environment of the test's own.
#ifndef VARNOC_DESKTOP_DESKTOP_TESTING_H_
#define VARNOC_DESKTOP_DESKTOP_TESTING_H_

#include <map>
#include <string>
#include <vector>

#include "desktop/config.h"

namespace desktop {

class TestHome {
 public:
  TestHome();
  ~TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::string& home() const { return home_; }
  // $HOME/.ulmor/config.json
  std::string config_path() const;
  void WriteConfig(const std::string& text) const;
  std::string ReadConfig() const;

  // The environment: HOME and whatever the test sets.
  std::map<std::string, std::string> env;
  EnvLookup Lookup() const;

  // The log lines written so far.
  std::vector<std::string> log;
  LogFunc Logger();

  ConfigSources Sources(std::string stored_api_key = "");

 private:
  std::string home_;
};

}  // namespace desktop

#endif  // VARNOC_DESKTOP_DESKTOP_TESTING_H_
