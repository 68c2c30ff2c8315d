/*
 * Converts an origin record to two-space indented JSON and back under the same three keys, where
 * reading skips its remaining steps after the first failure and returns that error instead of a
 * partly filled record.
 */
#include "internal/store/origin.h"

#include "platform/json_fields.h"

namespace store {

using platform::ReadInt;
using platform::ReadString;
using platform::RequireObject;

std::string EncodeOrigin(const Origin& origin) {
  platform::JsonWriter w(2);
  w.BeginObject();
  w.Key("session_id").String(origin.session_id);
  w.Key("at_seq").Int(origin.at_seq);
  w.Key("at").String(origin.at);
  w.EndObject();
  return w.Take();
}

platform::Result<Origin> ReadOrigin(const platform::Json& value) {
  Origin origin;
  platform::Status s = RequireObject(value, "an origin");
  if (s.ok()) s = ReadString(value, "session_id", &origin.session_id);
  if (s.ok()) s = ReadInt(value, "at_seq", &origin.at_seq);
  if (s.ok()) s = ReadString(value, "at", &origin.at);
  if (!s.ok()) return s.error();
  return origin;
}

}  // namespace store
