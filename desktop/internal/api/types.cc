/*
 * Moves the turn records between C++ and JSON. A request is decoded into a working copy that
 * replaces the caller's record only when the whole read succeeded. Results and model entries go
 * the other way, each call adding one complete object to the writer it is given.
 */
#include "desktop/internal/api/types.h"

#include <limits>

#include "platform/json_fields.h"

namespace api {

platform::Status ReadJson(const platform::Json& value, TurnRequest* out) {
  if (value.is_null()) return platform::OkStatus();
  platform::Status s = platform::RequireObject(value, "a turn request");
  // The copy starts from *out, not from defaults, so fields that no key below names, such as
  // steering and the scheduled_* ones, come through the final move unchanged.
  TurnRequest r = *out;
  using platform::ReadBool;
  using platform::ReadString;
  // Each read runs only while s is still ok. The first failure, a value that is no object
  // included, skips the rest and is the error returned.
  if (s.ok()) s = ReadString(value, "cloudProjectId", &r.cloud_project_id);
  if (s.ok()) s = ReadString(value, "cloudAccountId", &r.cloud_account_id);
  if (s.ok()) s = platform::ReadStringList(value, "mcpConnectionIds", &r.mcp_connection_ids);
  if (s.ok()) s = ReadBool(value, "useProjectFiles", &r.use_project_files);
  if (s.ok()) s = ReadString(value, "workspace", &r.workspace);
  if (s.ok()) s = ReadString(value, "sessionId", &r.session_id);
  if (s.ok()) s = ReadString(value, "prompt", &r.prompt);
  if (s.ok()) s = ReadBool(value, "planMode", &r.plan_mode);
  if (s.ok()) s = ReadBool(value, "teamExecute", &r.team_execute);
  if (s.ok()) s = ReadBool(value, "teamMode", &r.team_mode);
  if (s.ok()) s = ReadString(value, "workerModel", &r.worker_model);
  if (s.ok()) s = ReadBool(value, "auto", &r.auto_mode);
  if (s.ok()) s = ReadString(value, "thinking", &r.thinking);
  if (s.ok()) s = ReadString(value, "model", &r.model);
  if (s.ok()) s = ReadString(value, "webSearch", &r.web_search);
  if (s.ok()) s = platform::ReadInt(value, "webSearchUses", &r.web_search_uses);
  // The card's address never refuses a turn: one the commands cannot be
  // let reach is left out of it, and the turn says why (app::Runner).
  if (s.ok()) s = ReadString(value, "appUrl", &r.app_url);
  if (!s.ok()) return s;
  *out = std::move(r);
  return platform::OkStatus();
}

void WriteJson(platform::JsonWriter& w, const TurnResult& result) {
  w.BeginObject();
  // Presence decides, not content: a pause that is set but has empty fields is still written, as
  // an empty object.
  if (result.pause) {
    w.Key("pause");
    store::WriteQuotaPause(w, *result.pause);
  }
  w.Key("text").String(result.text);
  w.Key("steps").Int(result.steps);
  w.Key("toolCalls").Int(result.tool_calls);
  w.Key("cacheHit").Double(result.cache_hit);
  w.Key("stopped").Bool(result.stopped);
  // The key depends on the text alone, so a stopped turn without an error text has "stopped":true
  // and no "error".
  if (!result.error.empty()) w.Key("error").String(result.error);
  if (!result.warnings.empty()) {
    w.Key("warnings").BeginArray();
    for (const std::string& warning : result.warnings) w.String(warning);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(platform::JsonWriter& w, const Model& model) {
  w.BeginObject();
  w.Key("id").String(model.id);
  w.Key("description").String(model.description);
  w.Key("reasoning").Bool(model.reasoning);
  w.EndObject();
}

}  // namespace api
