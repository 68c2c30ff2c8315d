// The JSON conventions every route of the local API follows.
//
//   TurnRequest body;
//   if (platform::Status s = decodeBody(r, &body); !s.ok()) {
//     writeError(w, 400, s.error());
//     return;
//   }
//   writeJSON(w, 200, result);  // any T with WriteJson(JsonWriter&, const T&)
//
// Answers are "Content-Type: application/json", the status, then the value
// as compact JSON and one line break; "<", ">" and "&" inside strings are
// written as \u003c, \u003e and \u0026. Write failures are ignored (the page
// is gone). Every error a route reports itself is {"error": text}; a plain
// success is {"ok":true}.
#ifndef VARNOC_DESKTOP_INTERNAL_API_JSON_HTTP_H_
#define VARNOC_DESKTOP_INTERNAL_API_JSON_HTTP_H_

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http_handler.h"
#include "platform/json.h"
#include "platform/result.h"

namespace api {

// Writes `json`, which must be one compact JSON value.
void writeRawJSON(platform::ResponseWriter& w, int status, std::string_view json);
// The same, adding the line break to `json` itself: a long answer is not
// copied once more.
void writeOwnedJSON(platform::ResponseWriter& w, int status, std::string json);

// A generic value (object keys sorted).
void writeJSON(platform::ResponseWriter& w, int status, const platform::Json& value);

// A record written by its WriteJson function.
template <typename T>
void writeJSON(platform::ResponseWriter& w, int status, const T& record) {
  platform::JsonWriter json;
  WriteJson(json, record);
  writeOwnedJSON(w, status, json.Take());
}

// {"error": text}.
void writeError(platform::ResponseWriter& w, int status, std::string_view text);
void writeError(platform::ResponseWriter& w, int status, const platform::Error& error);

// {"ok":true} with status 200.
void writeOK(platform::ResponseWriter& w);

// Reads the request's body into a target through `read`: a request that
// carries no body leaves the target untouched and succeeds; otherwise the
// first JSON value of the body is handed to `read` (a null value is not).
// Failures read "invalid request body: <cause>"; an empty body fails with
// "invalid request body: unexpected end of JSON input".
platform::Status decodeBodyWith(const platform::ServerRequest& r,
                                const std::function<platform::Status(const platform::Json&)>& read);

// decodeBodyWith with the target's ReadJson(const Json&, T*) function,
// which ignores keys the target lacks.
template <typename T>
platform::Status decodeBody(const platform::ServerRequest& r, T* target) {
  return decodeBodyWith(r,
                        [target](const platform::Json& value) { return ReadJson(value, target); });
}

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_JSON_HTTP_H_
