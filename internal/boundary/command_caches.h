// The package caches of commands that run without asking.
//
// What such a command writes outside its root is read only by such
// commands: the person's own caches, which the person's tools run from
// later outside any boundary (what `npx X` runs, cargo's build scripts, the
// test browsers), are never writable for them. A command gets caches of its
// own instead, kept in the program's folder $XDG_CACHE_HOME/varnoc/commands
// (or ~/.cache/varnoc/commands) from one turn to the next, so that an
// install does not download again each turn:
//   - named through the tool's own cache variable where the tool has one
//     that moves nothing but the cache (npm_config_cache, YARN_CACHE_FOLDER,
//     pnpm's npm_config_store_dir and npm_config_cache_dir,
//     BUN_INSTALL_CACHE_DIR, PIP_CACHE_DIR, POETRY_CACHE_DIR, UV_CACHE_DIR,
//     COMPOSER_CACHE_DIR, GOMODCACHE, GOCACHE, GEM_SPEC_CACHE);
//   - where it has none, a folder of the program's (CommandBindRoot, which
//     no command can write) bound over the person's cache folder (cargo's registry and git
//     checkouts, Maven's repository, Gradle's caches): never a moved tool home (CARGO_HOME,
//     GRADLE_USER_HOME), which would hide the person's mirrors and registry
//     settings.
// The person's caches that tools only read from (the test browsers of
// Playwright, node-gyp's headers, user-installed gems) are shown read-only.
// No program outside the boundary runs from the program's folder: only the
// variables and binds of confined commands name it.
#ifndef VARNOC_INTERNAL_BOUNDARY_COMMAND_CACHES_H_
#define VARNOC_INTERNAL_BOUNDARY_COMMAND_CACHES_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/confine.h"

namespace boundary {

// One cache of the table.
struct CommandCache {
  // The person's cache, relative to the home folder (or to the tool home
  // `home_variable` names, when that is set).
  std::string_view person;
  // The tool's cache variable pointing at the commands' own folder; empty:
  // the own folder is bound over `person`; "-": `person` is shown read-only.
  std::string_view variable;
  // The commands' own folder, relative to the program's cache folder.
  std::string_view own;
  // The variable of the tool home `person` lies in ("CARGO_HOME"), or empty.
  std::string_view home_variable = {};
};

// The table, in order.
const std::vector<CommandCache>& CommandCaches();

// The program's folder for the commands' caches, for the home `home` and
// `env` (NAME=value entries): $XDG_CACHE_HOME/varnoc/commands when that is
// absolute, else `home`/.cache/varnoc/commands; empty without a home.
std::string CommandCacheRoot(const std::string& home, const std::vector<std::string>& env);

// The program's folder for the own folders bound over the person's caches:
// beside CommandCacheRoot, and never writable for a command, so that none
// can replace a folder the next sandbox binds (beneath.h); empty
// without a home.
std::string CommandBindRoot(const std::string& home, const std::vector<std::string>& env);

// What a confinement does for the caches.
struct CommandCachePlan {
  // The program's folder bound writable at its own place (the variables
  // name folders in it), the own folders bound over the person's caches,
  // and the person's read-only caches; in that order.
  std::vector<platform::ConfineMount> mounts;
  // The cache variables, NAME=value, replacing any the person set.
  std::vector<std::string> env;
};

// The plan for the home `home` (absolute, links resolved) and `env` as the
// commands' environment. Makes the own folders (mode 0700 for the root); a
// folder that cannot be made is left out, and with it the cache it stands
// for. An own folder is bound over a person's cache only where the person
// has one.
CommandCachePlan PlanCommandCaches(const std::string& home, const std::vector<std::string>& env);

// True when `name` is one of the table's cache variables.
bool IsCommandCacheVariable(std::string_view name);

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_COMMAND_CACHES_H_
