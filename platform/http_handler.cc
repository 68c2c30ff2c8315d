/*
 * Helpers for request handlers: path values looked up by linear search, an error answer sent in
 * one go, and a one-pass percent decoder.
 */
#include "platform/http_handler.h"

#include "platform/text.h"

namespace platform {

std::string ServerRequest::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values_) {
    if (key == name) return value;
  }
  return "";
}

void ServerRequest::SetPathValue(std::string name, std::string value) {
  // Overwriting in place keeps names unique, so PathValue's first match is the only one.
  for (auto& [key, old] : path_values_) {
    if (key == name) {
      old = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

void WriteHttpError(ResponseWriter& w, int status, std::string_view text) {
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

std::string UnescapePath(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    // Both digits must lie inside the text: in "%41" 0 + 2 < 3 holds and gives 4 * 16 + 1 = 65,
    // "A", while "%4" stays as written.
    if (escaped[i] == '%' && i + 2 < escaped.size()) {
      int hi = HexDigitValue(escaped[i + 1]);
      int lo = HexDigitValue(escaped[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the digits, so decoded output is not decoded again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out += escaped[i];
  }
  return out;
}

}  // namespace platform
