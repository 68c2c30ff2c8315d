/*
 * Turns the embedded JSON definition into a Pack and keeps one result of that for the whole
 * process. ParsePack runs a reader for each known key, which leaves the field's default in place
 * when the key is absent. Init does the load inside a call_once and stores either an error or the
 * pack in a single Loaded object. TeamPack, and Instructions through it, read that object without
 * a lock, so they must run after Init has returned.
 */
#include "devuvovidu/pack.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "devuvovidu/patterns.h"
#include "platform/json.h"

namespace devuvovidu {
namespace {

using platform::Error;
using platform::Json;

Error PackError(std::string_view reason) { return Error::New("team pack: " + std::string(reason)); }

// Each reader leaves `out` alone for a missing or null member and fails for a
// member of another type.
platform::Status ReadInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return platform::OkStatus();
  if (!it->is_number_integer()) return PackError(std::string(key) + " must be an integer");
  out = it->get<int64_t>();
  return platform::OkStatus();
}

platform::Status ReadText(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return platform::OkStatus();
  if (!it->is_string()) return PackError(std::string(key) + " must be a string");
  out = it->get<std::string>();
  return platform::OkStatus();
}

platform::Status ReadTexts(const Json& value, const std::string& what,
                           std::vector<std::string>& out) {
  if (value.is_null()) return platform::OkStatus();
  if (!value.is_array()) return PackError(what + " must be an array of strings");
  // Clearing after the type check lets a pack's list replace what `out` held, while a value that
  // is not an array leaves `out` as it was. A bad item met in the loop leaves the items read
  // before it.
  out.clear();
  for (const Json& item : value) {
    if (!item.is_string()) return PackError(what + " must be an array of strings");
    out.push_back(item.get<std::string>());
  }
  return platform::OkStatus();
}

platform::Status ReadTextList(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  // Null needs no test here because ReadTexts answers it.
  if (it == obj.end()) return platform::OkStatus();
  return ReadTexts(*it, key, out);
}

platform::Status ReadKinds(const Json& obj, const char* key, KindTable& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return platform::OkStatus();
  if (!it->is_object()) return PackError(std::string(key) + " must be an object");
  out.clear();
  for (const auto& [kind, keys] : it->items()) {
    std::vector<std::string> list;
    // The path built here puts the kind into the error text: {"kinds": {"brief": "summary"}} fails
    // with "kinds.brief must be an array of strings". A kind whose value is null passes with an
    // empty list, so Required later gives a pointer to an empty list for it, not null.
    if (platform::Status s = ReadTexts(keys, std::string(key) + "." + kind, list); !s.ok()) {
      return s;
    }
    out.emplace_back(kind, std::move(list));
  }
  return platform::OkStatus();
}

struct Loaded {
  platform::Status status;
  std::optional<Pack> pack;
};

Loaded& LoadedPack() {
  static Loaded loaded;
  return loaded;
}

}  // namespace

// The first entry with the name wins. The pointer leads into `table`, so it must not outlive the
// table or a change to it.
const std::vector<std::string>* Pack::Required(const KindTable& table, std::string_view kind) {
  for (const auto& [name, keys] : table) {
    if (name == kind) return &keys;
  }
  return nullptr;
}

platform::Result<Pack> ParsePack(std::string_view bytes) {
  platform::Result<Json> parsed = platform::ParseJson(bytes);
  if (!parsed.ok()) return platform::Wrapf(parsed.error(), "team pack");
  const Json& obj = *parsed;
  if (!obj.is_object()) return PackError("the pack must be a JSON object");
  Pack pack;
  // The braces run the readers from top to bottom, all of them, even after a failure. The loop
  // below then reports the first failure in this order: with both worker_step_limit and label
  // wrong, the error names worker_step_limit.
  platform::Status steps[] = {
      ReadInt(obj, "worker_step_limit", pack.worker_step_limit),
      ReadText(obj, "recovery_instructions", pack.recovery_instructions),
      ReadInt(obj, "schema_version", pack.schema_version),
      ReadText(obj, "name", pack.name),
      ReadText(obj, "label", pack.label),
      ReadText(obj, "framework", pack.framework),
      ReadKinds(obj, "kinds", pack.kinds),
      ReadKinds(obj, "flexible_kinds", pack.flexible_kinds),
      ReadTextList(obj, "check_prefixes", pack.check_prefixes),
      ReadTextList(obj, "instructions", pack.instructions),
  };
  for (const platform::Status& s : steps) {
    if (!s.ok()) return s.error();
  }
  return pack;
}

platform::Result<Pack> LoadPack(std::span<const platform::EmbeddedFile> files) {
  const platform::EmbeddedFile* file = platform::FindEmbedded(files, "pack.json");
  return ParsePack(file == nullptr ? std::string_view() : file->bytes);
}

platform::Status Init() {
  static std::once_flag once;
  // Callers that arrive during the first run wait for it to end. A failed load also ends the
  // lambda normally, so it counts as done and is not tried again.
  std::call_once(once, [] {
    // The order of the package's start-up: patterns the pack does not need
    // first, then the pack, then the rest of the fixed values.
    CompileFixedPatterns();
    platform::Result<Pack> pack = LoadPack(EmbeddedPackFiles());
    Loaded& loaded = LoadedPack();
    if (!pack.ok()) {
      // Returning here leaves the optional empty, which is what TeamPack tests, and skips the name
      // sets.
      loaded.status = pack.error();
      return;
    }
    loaded.pack = std::move(*pack);
    BuildFixedNameSets();
  });
  return LoadedPack().status;
}

const Pack& TeamPack() {
  const Loaded& loaded = LoadedPack();
  if (!loaded.pack) {
    std::fputs("devuvovidu: the team pack was used before devuvovidu::Init() succeeded\n", stderr);
    std::abort();
  }
  return *loaded.pack;
}

std::string Instructions() {
  std::string out;
  bool first = true;
  for (const std::string& paragraph : TeamPack().instructions) {
    // The flag, unlike a test for empty output, keeps the separator even after an empty first
    // paragraph. "a" and "b" give "a\n\nb", and an empty list gives "".
    if (!first) out += "\n\n";
    first = false;
    out += paragraph;
  }
  return out;
}

}  // namespace devuvovidu
