// The team pack: the workflow definition embedded in the program as
// embed/pack.json (the team's label, the artifact kinds with their required
// keys in both execution modes, the worker step limit, the approved check
// prefixes of scoped mode, the coordinator's instructions and the diagnosis
// agent's instructions).
//
// Start-up calls Init() once, before anything else of the program runs:
//
//   platform::Status s = devuvovidu::Init();
//   if (!s.ok()) { log the error; exit(1); }   // a malformed pack stops the program
//
// After a successful Init() the pack never changes and TeamPack() may be
// read from any thread.
#ifndef VARNOC_DEVUVOVIDU_PACK_H_
#define VARNOC_DEVUVOVIDU_PACK_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/embedded.h"
#include "platform/result.h"

namespace devuvovidu {

// A kind and its required content keys, in the pack's order.
using KindTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct Pack {
  int64_t worker_step_limit = 0;
  std::string recovery_instructions;
  int64_t schema_version = 0;
  std::string name;
  std::string label;
  std::string framework;
  KindTable kinds;           // scoped mode
  KindTable flexible_kinds;  // flexible mode
  std::vector<std::string> check_prefixes;
  std::vector<std::string> instructions;

  // The required keys of `kind` in the table, or null for an unknown kind.
  static const std::vector<std::string>* Required(const KindTable& table, std::string_view kind);
};

// The files embedded from embed/ (generated at build time).
std::span<const platform::EmbeddedFile> EmbeddedPackFiles();

// Decodes a pack. Unknown keys are ignored and missing keys stay empty; text
// that is not a JSON object, or a known key of the wrong type, fails with
// "team pack: <reason>".
platform::Result<Pack> ParsePack(std::string_view bytes);

// Decodes "pack.json" of `files`; a missing file decodes as empty input and
// fails like it.
platform::Result<Pack> LoadPack(std::span<const platform::EmbeddedFile> files);

// The package's start-up step: compiles the fixed patterns, loads the
// embedded pack and builds the fixed name sets. Call it once before any other
// function of the package; a second call changes nothing and answers the
// first call's result.
platform::Status Init();

// The pack loaded by Init(). Aborts when Init() has not succeeded: using the
// team pipeline without its pack is a fault of the program's start-up.
const Pack& TeamPack();

// The pack's instruction paragraphs joined by a blank line ("\n\n").
std::string Instructions();

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_PACK_H_
