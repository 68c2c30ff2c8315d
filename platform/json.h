// JSON: reading with nlohmann-json, writing with our own writer.
//
// The writer produces the one form every stored record and wire request
// uses: keys of generic maps sorted, record fields in the order the caller
// writes them, "<", ">", "&", U+2028 and U+2029 escaped as \u003c and so on,
// numbers in their shortest form (1 not 1.0, 0.00001 not 1e-05), and every
// invalid UTF-8 sequence written as \ufffd. Writing never fails and never
// throws. Raw JSON values (a model's tool arguments, schemas, payloads passed
// through) are re-written compact with their members in the order they came,
// so one record is one line and a value read back writes the same bytes.
//
// Reading is lenient where peers are careless: a lone surrogate escape such
// as "\ud800" and invalid UTF-8 inside the text read as U+FFFD, and a number
// beyond a double's range (1e400, valid JSON) reads as the largest double of
// its sign rather than failing the whole text.
#ifndef VARNOC_PLATFORM_JSON_H_
#define VARNOC_PLATFORM_JSON_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

// Objects keep their members in the order they were read or inserted; the
// writer's Value() writes them sorted by key, Raw() and WriteJsonInOrder()
// as they stand.
using Json = nlohmann::ordered_json;

// Parses a whole JSON text (surrounding white space allowed). Nesting deeper
// than 1,000 levels is refused with "exceeded max depth". A syntax error
// names the place and the kind of fault, never the text it read (the text
// may be a secret): "parse error at line 2, column 14 (member
// \"accounts.a.access_token\"): syntax error while parsing value - invalid
// string: missing closing quote".
Result<Json> ParseJson(std::string_view text);

// ParseJson, except that the value of a member named in `keys` that is a
// number but not an integer of 64 bits (a fraction, an exponent, more
// digits than 64 bits hold) reads as a string holding its text as written:
// "1e2" stays "1e2", "1.50" stays "1.50". For identifiers that a peer sends
// as numbers. Any number beyond a double's range reads as its text too.
Result<Json> ParseJsonKeepingNumberText(std::string_view text,
                                        const std::vector<std::string_view>& keys);

// Parses the first JSON value at the start of `text` (after white space) and
// leaves the rest unread; `*consumed`, when given, receives the offset just
// past the value. With `number_text_keys`, numbers are read as
// ParseJsonKeepingNumberText reads them.
Result<Json> DecodeFirstJson(std::string_view text, size_t* consumed = nullptr,
                             const std::vector<std::string_view>* number_text_keys = nullptr);

// True when `text` is one valid JSON value (after the lenient repairs above).
bool IsValidJson(std::string_view text);

// Finds the end of the first JSON value of a text that arrives piece by
// piece, without parsing it: brackets and strings are followed, so an object,
// an array or a string is known complete at its last byte; a bare value (a
// number, a literal) ends at the first byte that cannot belong to it, or at
// the end of the text. Each call passes the whole text so far (a growing
// buffer); scanning resumes where the last call stopped.
class FirstJsonValueScanner {
 public:
  // The offset just past the first value once it is complete, else npos.
  size_t Scan(std::string_view text);
  // Scan at the end of the text: a bare value then ends with it. npos when
  // the text holds no value or one still open.
  size_t Finish(std::string_view text);

 private:
  enum class Kind { kContainer, kString, kBare };
  size_t pos_ = 0;
  size_t end_ = std::string_view::npos;
  bool started_ = false;
  Kind kind_ = Kind::kBare;
  int64_t depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
};

class JsonWriter {
 public:
  // `indent` > 0 writes each member and element on a line of its own,
  // indented by that many spaces per level, with ": " after keys.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next member of the open object.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A number as written in a JSON text, passed through verbatim (1.50, a
  // 30-digit integer and 1e400 stay as they are); the caller vouches that
  // `text` is one JSON number.
  JsonWriter& NumberText(std::string_view text);
  // A generic value; object keys come out sorted.
  JsonWriter& Value(const Json& value);
  // A raw JSON text, re-written compact through this writer with its object
  // members in their order. An empty text writes null; a text that is not
  // JSON, or holds a number beyond a double's range, is written as a JSON
  // string so that nothing is lost and the record stays one line.
  JsonWriter& Raw(std::string_view raw_json);
  // A generic value with its object members in their stored order.
  JsonWriter& ValueInOrder(const Json& value);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline();
  JsonWriter& WriteValue(const Json& value, bool sort_keys);

  struct Level {
    bool is_object;
    bool empty;
  };
  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// A generic value in the writer's compact form.
std::string WriteJson(const Json& value);
// A generic value in compact form with object members in their stored order
// (the form Raw() gives a parsed value).
std::string WriteJsonInOrder(const Json& value);
// A generic value indented by `indent` spaces per level.
std::string WriteJsonIndented(const Json& value, int indent);
// A raw JSON text in the writer's compact form (see JsonWriter::Raw).
std::string CompactJson(std::string_view raw_json);
// The compact form Raw() writes for a text that is one JSON value; nullopt
// when Raw() would write it as a string instead (not JSON, or holding a
// number beyond a double's range).
std::optional<std::string> CompactJsonValue(std::string_view raw_json);
// A quoted JSON string.
std::string JsonString(std::string_view value);
// The shortest number form the writer uses ("1", "0.00001", "1e+21").
std::string FormatJsonNumber(double value);

// The text with lone surrogate escapes and invalid UTF-8 replaced by U+FFFD
// and numbers beyond a double's range by the largest double of their sign,
// ready for nlohmann's strict parser.
std::string RepairJsonText(std::string_view text);

}  // namespace platform

#endif  // VARNOC_PLATFORM_JSON_H_
