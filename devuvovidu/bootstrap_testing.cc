/*
 * Writes one shell script under three tool names into a temporary folder, and the script reads its
 * own name from $0 to know which tool it plays. The C++ side and the script talk only through
 * files in that folder: SetComposer() leaves the mode there for the script to read, and each run
 * appends a line to the log that Calls() reads back. PATH belongs to the whole process, so objects
 * whose lifetimes overlap must end in reverse order of their creation.
 */
#include "devuvovidu/bootstrap_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/files.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

// Shared by the three tools; $0's name tells which one runs.
constexpr std::string_view kScript = R"SH(#!/bin/sh
bin=$(dirname "$0")
tool=$(basename "$0")
echo "$tool $*" >> "$bin/calls.log"
if [ "$tool" = composer ] && [ "$1" = create-project ]; then
  mode=$(cat "$bin/composer.mode" 2>/dev/null || echo full)
  dir=$3
  if [ "$mode" = fail ]; then mkdir -p "$dir"; echo x > "$dir/partial"; echo "composer: could not reach packagist"; exit 1; fi
  mkdir -p "$dir/bootstrap" "$dir/app/Models" "$dir/database" "$dir/.git" "$dir/.quarnel"
  echo '{"name":"laravel/laravel","version":"'"$4"'"}' > "$dir/composer.json"
  if [ "$mode" != partial ]; then echo '#!/usr/bin/env php' > "$dir/artisan"; fi
  echo '<?php return 1;' > "$dir/bootstrap/app.php"
  echo '<?php class User {}' > "$dir/app/Models/User.php"
  echo 'scaffold readme' > "$dir/README.md"
  printf 'APP_NAME=Laravel\nAPP_KEY=\nAPP_DEBUG=true\n# APP_KEY= stays a comment\nDB_CONNECTION=sqlite\n' > "$dir/.env.example"
  echo 'APP_KEY=scaffold-secret' > "$dir/.env"
  echo 'APP_ENV=testing' > "$dir/.env.testing"
  echo '[core]' > "$dir/.git/config"
  echo 'x' > "$dir/.quarnel/state"
  ln -s composer.json "$dir/link.json"
  echo "Created project in $dir"
  exit 0
fi
case "$*" in
  *big*) i=0; while [ $i -lt 60 ]; do printf '%s' "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"; i=$((i+1)); done
         case "$*" in *fail*) exit 1;; esac; exit 0;;
  *fail*) echo "FAILED $*"; exit 1;;
esac
echo "OK $*"
)SH";

}  // namespace

FakeToolchain::FakeToolchain() {
  platform::Result<std::string> dir = platform::MakeTempDir("varnoc-fake-bin-");
  if (!dir.ok()) {
    ADD_FAILURE() << dir.error().text();
    return;
  }
  bin_ = *dir;
  for (const char* tool : {"composer", "php", "npm"}) {
    const std::string path = platform::JoinPath(bin_, tool);
    EXPECT_TRUE(platform::WriteFile(path, kScript, 0755).ok());
    ::chmod(path.c_str(), 0755);
  }
  const char* old = std::getenv("PATH");
  // Copied into a string because setenv may invalidate what getenv returned. The old folders stay
  // behind bin_ on PATH, since the script itself needs dirname, cat, mkdir and others from them.
  old_path_ = old != nullptr ? old : "/usr/bin:/bin";
  ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
}

FakeToolchain::~FakeToolchain() {
  ::setenv("PATH", old_path_.c_str(), 1);
  if (!bin_.empty()) (void)platform::RemoveAll(bin_);
}

// The script reads the mode again at each create-project, so it can change between calls; a word
// other than "fail" or "partial" acts as "full".
void FakeToolchain::SetComposer(std::string_view mode) const {
  EXPECT_TRUE(platform::WriteFile(platform::JoinPath(bin_, "composer.mode"), mode, 0644).ok());
}

// Splits the log at newlines: "php -v\nnpm ci\n" gives two entries and no empty third one. A log
// that cannot be read, as before the first call, gives an empty list.
std::vector<std::string> FakeToolchain::Calls() const {
  platform::Result<std::string> log = platform::ReadFile(platform::JoinPath(bin_, "calls.log"));
  std::vector<std::string> out;
  if (!log.ok()) return out;
  std::string_view rest = *log;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    out.emplace_back(rest.substr(0, nl));
    // npos + 1 wraps to 0, so without this break a last line with no newline would be added
    // forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace devuvovidu
