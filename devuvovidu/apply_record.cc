/*
 * Works out which paths a release changes and turns the record of that apply into JSON text and
 * back. ChangedPaths fills only path and kind; the apply adds the target and staging names by
 * index before EncodeApplyRecord writes the record out. DecodeApplyRecord reads such text back and
 * refuses a wrong shape with one shared error. Nothing here touches the disk or checks the seal,
 * so those steps belong to the callers.
 */
#include "devuvovidu/apply_record.h"

#include <algorithm>

#include "platform/json.h"

namespace devuvovidu {

// Walks both sorted maps side by side, so the result comes out in path order without a sort.
// Store::ApplyExecution builds its own list by the same walk and pairs the two by index after
// comparing only their sizes, so a change in order or selection here must be made there too.
std::vector<ApplyChange> ChangedPaths(const SourceMap& base, const SourceMap& built) {
  std::vector<ApplyChange> changes;
  auto add = [&](const std::string& path, std::string_view kind) {
    ApplyChange c;
    c.path = path;
    c.kind = std::string(kind);
    changes.push_back(std::move(c));
  };
  auto b = base.begin();
  auto w = built.begin();
  while (b != base.end() || w != built.end()) {
    // With base {a:1, b:2, c:3} and built {b:9, c:3, d:4}, a is a delete, b a change, c is skipped
    // as equal and d is an add. The end tests come first so that neither iterator is read past its
    // map.
    if (w == built.end() || (b != base.end() && b->first < w->first)) {
      add(b->first, kChangeDelete);
      ++b;
    } else if (b == base.end() || w->first < b->first) {
      add(w->first, kChangeAdd);
      ++w;
    } else {
      if (b->second != w->second) add(w->first, kChangeModify);
      ++b;
      ++w;
    }
  }
  return changes;
}

// Paths that share a prefix stand together in the sorted map, so looking at the first one not
// below "key/" is enough. The slash keeps "src2/x" from counting as below "src".
bool ListsBelow(const SourceMap& listing, const std::string& key) {
  const std::string prefix = key + "/";
  auto it = listing.lower_bound(prefix);
  return it != listing.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

bool IsStagingName(std::string_view name) {
  // The bare prefix is refused here, since all_of over no digits would return true.
  if (name.size() <= kStagingPrefix.size() ||
      name.substr(0, kStagingPrefix.size()) != kStagingPrefix) {
    return false;
  }
  std::string_view digits = name.substr(kStagingPrefix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Optional texts are left out when empty, and decoding leaves them empty again. The seal is taken
// over this text, so a change to member names or layout also changes what is sealed.
std::string EncodeApplyRecord(const ApplyRecord& r) {
  platform::Json j = platform::Json::object();
  j["stage"] = r.stage;
  j["commit"] = r.commit;
  if (!r.approving.empty()) j["approving"] = r.approving;
  platform::Json changes = platform::Json::array();
  for (const ApplyChange& c : r.changes) {
    platform::Json e = platform::Json::object();
    e["path"] = c.path;
    e["kind"] = c.kind;
    e["target"] = c.target;
    if (!c.aside.empty()) e["aside"] = c.aside;
    if (!c.staged.empty()) e["staged"] = c.staged;
    changes.push_back(std::move(e));
  }
  j["changes"] = std::move(changes);
  j["made_folders"] = r.made_folders;
  platform::Json removed = platform::Json::array();
  for (const RemovedFolder& f : r.removed_folders) {
    // The mode becomes a plain decimal number: 0755 is written as 493.
    removed.push_back({{"path", f.path}, {"mode", static_cast<int>(f.mode)}});
  }
  j["removed_folders"] = std::move(removed);
  // A failure alone also brings in the counts and kept paths, because a recovery that stopped
  // midway may already have done part of the work.
  if (!r.outcome.empty() || !r.failure.empty()) {
    if (!r.outcome.empty()) j["outcome"] = r.outcome;
    j["removed"] = r.removed;
    j["restored"] = r.restored;
    j["kept"] = r.kept;
  }
  if (!r.failure.empty()) j["failure"] = r.failure;
  if (!r.seal.empty()) j["seal"] = r.seal;
  return j.dump(2) + "\n";
}

namespace {

const platform::Error& ErrBadApplyRecord() {
  static const platform::Error* e =
      new platform::Error(platform::Error::New("release apply record is not valid"));
  return *e;
}

// A missing member passes only when it is optional, and `out` then keeps its value. A member of
// another type fails even when optional; an empty string passes even when required.
bool RecordText(const platform::Json& j, const char* key, std::string& out, bool required) {
  auto it = j.find(key);
  if (it == j.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// Checks shape only: the stage name, the kinds and the seal are taken as found, which is why
// ApplyExecution runs IsStagingName on the stage before using it. Members it does not know are
// ignored.
platform::Result<ApplyRecord> DecodeApplyRecord(std::string_view text) {
  platform::Result<platform::Json> parsed = platform::ParseJson(text);
  if (!parsed.ok()) return platform::Wrapf(parsed.error(), "release apply record");
  const platform::Json& j = *parsed;
  if (!j.is_object()) return ErrBadApplyRecord();
  ApplyRecord r;
  if (!RecordText(j, "stage", r.stage, true) || !RecordText(j, "commit", r.commit, true) ||
      !RecordText(j, "approving", r.approving, false) ||
      !RecordText(j, "outcome", r.outcome, false) || !RecordText(j, "failure", r.failure, false) ||
      !RecordText(j, "seal", r.seal, false)) {
    return ErrBadApplyRecord();
  }
  auto changes = j.find("changes");
  if (changes == j.end() || !changes->is_array()) return ErrBadApplyRecord();
  for (const platform::Json& e : *changes) {
    if (!e.is_object()) return ErrBadApplyRecord();
    ApplyChange c;
    if (!RecordText(e, "path", c.path, true) || !RecordText(e, "kind", c.kind, true) ||
        !RecordText(e, "target", c.target, true) || !RecordText(e, "aside", c.aside, false) ||
        !RecordText(e, "staged", c.staged, false)) {
      return ErrBadApplyRecord();
    }
    r.changes.push_back(std::move(c));
  }
  // An absent list counts as empty. A list that fails halfway may leave entries in `out`, but the
  // whole record is then dropped.
  auto texts = [&](const char* key, std::vector<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_array()) return false;
    for (const platform::Json& e : *it) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  };
  if (!texts("made_folders", r.made_folders) || !texts("kept", r.kept)) {
    return ErrBadApplyRecord();
  }
  auto removed = j.find("removed_folders");
  if (removed != j.end()) {
    if (!removed->is_array()) return ErrBadApplyRecord();
    for (const platform::Json& e : *removed) {
      if (!e.is_object() || !e.contains("path") || !e["path"].is_string() || !e.contains("mode") ||
          !e["mode"].is_number_integer()) {
        return ErrBadApplyRecord();
      }
      // The mask keeps the permission, set-id and sticky bits and drops the rest, so 040755 would
      // become 0755.
      r.removed_folders.push_back(
          {e["path"].get<std::string>(), static_cast<mode_t>(e["mode"].get<int>() & 07777)});
    }
  }
  // An absent count stays 0, as in a record written while the apply still runs.
  for (const char* key : {"removed", "restored"}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_number_integer()) return ErrBadApplyRecord();
    (std::string_view(key) == "removed" ? r.removed : r.restored) = it->get<int>();
  }
  return r;
}

}  // namespace devuvovidu
