/*
 * Answers requests with JSON and decodes request bodies. The error and success helpers build small
 * texts that pass through writeRawJSON, while generic values are serialized first and handed to
 * writeOwnedJSON; both set the content type, then the status, then the body. Decoding runs the
 * other way: the body's first value goes to a caller-supplied reader, and either stage's failure
 * returns as one wrapped error.
 */
#include "desktop/internal/api/json_http.h"

#include <string>

namespace api {

void writeRawJSON(platform::ResponseWriter& w, int status, std::string_view json) {
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body(json);
  body += '\n';
  (void)w.Write(body);
}

void writeOwnedJSON(platform::ResponseWriter& w, int status, std::string json) {
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // The text was passed by value, so it can grow in place here.
  json += '\n';
  (void)w.Write(json);
}

void writeJSON(platform::ResponseWriter& w, int status, const platform::Json& value) {
  writeOwnedJSON(w, status, platform::WriteJson(value));
}

void writeError(platform::ResponseWriter& w, int status, std::string_view text) {
  platform::JsonWriter json;
  json.BeginObject().Key("error").String(text).EndObject();
  writeRawJSON(w, status, json.str());
}

void writeError(platform::ResponseWriter& w, int status, const platform::Error& error) {
  writeError(w, status, error.text());
}

void writeOK(platform::ResponseWriter& w) { writeRawJSON(w, 200, "{\"ok\":true}"); }

platform::Status decodeBodyWith(
    const platform::ServerRequest& r,
    const std::function<platform::Status(const platform::Json&)>& read) {
  if (!r.body.has_value()) return platform::OkStatus();
  platform::Result<platform::Json> value = platform::DecodeFirstJson(*r.body);
  platform::Status s = value.ok() ? platform::OkStatus() : platform::Status(value.error());
  // The error check comes first because a failed result holds no value to test for null.
  if (s.ok() && !value->is_null()) s = read(*value);
  if (s.ok()) return s;
  return platform::Error::Wrapping("invalid request body: " + s.error().text(), s.error());
}

}  // namespace api
