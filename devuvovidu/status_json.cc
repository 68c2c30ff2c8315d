/*
 * Writes a status as one JSON object: the state's own members first, through WriteStateMembers,
 * then what the status read adds, in a fixed order that the JSON test compares byte for byte.
 * EncodeStatus runs WriteStatus over a fresh writer.
 */
#include <algorithm>

#include "devuvovidu/status.h"

namespace devuvovidu {

using platform::JsonWriter;

void WriteStatus(JsonWriter& w, const Status& s) {
  w.BeginObject();
  WriteStateMembers(w, s);
  w.Key("stage").String(s.stage);
  w.Key("gates").BeginObject();
  for (const auto& [gate, hash] : s.gates) w.Key(gate).String(hash);
  w.EndObject();
  w.Key("errors").BeginArray();
  for (const std::string& e : s.errors) w.String(e);
  w.EndArray();
  w.Key("ready").BeginArray();
  for (const std::string& id : s.ready) w.String(id);
  w.EndArray();
  // Map members are written with their keys sorted.
  KindTable kinds = s.kinds;
  // Works on a copy because s is const. Only the kinds are reordered; the keys within each kind
  // keep their order.
  std::sort(kinds.begin(), kinds.end());
  w.Key("kinds").BeginObject();
  for (const auto& [kind, keys] : kinds) {
    w.Key(kind).BeginArray();
    for (const std::string& key : keys) w.String(key);
    w.EndArray();
  }
  w.EndObject();
  // An empty notice leaves the key out altogether.
  if (!s.apply_notice.empty()) w.Key("apply_notice").String(s.apply_notice);
  w.EndObject();
}

std::string EncodeStatus(const Status& status, int indent) {
  JsonWriter w(indent);
  WriteStatus(w, status);
  return w.Take();
}

}  // namespace devuvovidu
