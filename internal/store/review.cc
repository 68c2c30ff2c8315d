/*
 * Writes review records as JSON objects and reads them back. The writers share one JsonWriter and
 * emit keys in the order of their calls, leaving out many empty or false values, which come back
 * on reading as the fields' defaults. The readers fill a struct of the caller and hand a Status
 * along: after the first failure the remaining steps are skipped, and ReadReview and
 * ReadQuotaPause return that error in place of a record. ReadList and ReadNested take the
 * element's reader as a parameter, so that the nested parts treat absent values alike.
 */
#include "internal/store/review.h"

#include <string_view>

#include "platform/json_fields.h"

namespace store {

using platform::JsonKind;
using platform::Member;
using platform::ReadBool;
using platform::ReadInt;
using platform::ReadString;
using platform::RequireObject;

namespace {

using platform::Json;
using platform::JsonWriter;
using platform::Result;
using platform::Status;

void OptionalString(JsonWriter& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

// A false value is shown by the absence of its key; the reader then leaves the field at its
// default of false.
void OptionalTrue(JsonWriter& w, std::string_view key, bool value) {
  if (value) w.Key(key).Bool(true);
}

void WriteTool(JsonWriter& w, const ReviewTool& tool) {
  w.BeginObject();
  OptionalString(w, "callId", tool.call_id);
  w.Key("name").String(tool.name);
  OptionalString(w, "arguments", tool.arguments);
  OptionalString(w, "output", tool.output);
  OptionalTrue(w, "isError", tool.is_error);
  w.EndObject();
}

void WriteDiff(JsonWriter& w, const ReviewDiff& diff) {
  w.BeginObject();
  OptionalString(w, "callId", diff.call_id);
  w.Key("target").String(diff.target);
  w.Key("added").Int(diff.added);
  w.Key("removed").Int(diff.removed);
  // An empty list needs no key, since ReadList leaves the vector as it was, which is empty in a
  // fresh ReviewDiff.
  if (!diff.lines.empty()) {
    w.Key("lines").BeginArray();
    for (const ReviewDiffLine& line : diff.lines) {
      w.BeginObject();
      w.Key("kind").String(line.kind);
      w.Key("text").String(line.text);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// Reads the list under `key` with `read` for each element; null elements
// give default values.
template <typename T, typename ReadFn>
Status ReadList(const Json& object, std::string_view key, std::vector<T>* out, ReadFn read) {
  // An absent list is no error: the caller's vector keeps what it held.
  const Json* v = Member(object, key);
  if (v == nullptr) return platform::OkStatus();
  if (!v->is_array()) {
    return platform::Errorf("json: cannot read {} \"{}\" as an array", JsonKind(*v), key);
  }
  // Elements are gathered here and moved to the caller only at the end, so a bad element leaves
  // the caller's vector untouched. A null element keeps its place: for diff lines, [null,
  // {"kind":"add"}] gives two entries, the first with empty kind and text.
  std::vector<T> items;
  items.reserve(v->size());
  for (const Json& element : *v) {
    T item{};
    if (!element.is_null()) {
      Status s = read(element, &item);
      if (!s.ok()) return s;
    }
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return platform::OkStatus();
}

// Reads the object under `key` with `read`; absent or null leaves `out`.
template <typename T, typename ReadFn>
Status ReadNested(const Json& object, std::string_view key, T* out, ReadFn read) {
  const Json* v = Member(object, key);
  if (v == nullptr) return platform::OkStatus();
  return read(*v, out);
}

Status ReadVerification(const Json& v, ReviewVerification* out) {
  Status s = RequireObject(v, "a verification");
  if (s.ok()) s = ReadString(v, "status", &out->status);
  if (s.ok()) s = ReadString(v, "output", &out->output);
  return s;
}

Status ReadSummary(const Json& v, ReviewSummary* out) {
  Status s = RequireObject(v, "a summary");
  if (s.ok()) s = ReadInt(v, "steps", &out->steps);
  if (s.ok()) s = ReadInt(v, "toolCalls", &out->tool_calls);
  if (s.ok()) s = ReadInt(v, "filesChanged", &out->files_changed);
  if (s.ok()) s = ReadInt(v, "linesAdded", &out->lines_added);
  if (s.ok()) s = ReadInt(v, "linesRemoved", &out->lines_removed);
  return s;
}

Status ReadTool(const Json& v, ReviewTool* out) {
  Status s = RequireObject(v, "a tool");
  if (s.ok()) s = ReadString(v, "callId", &out->call_id);
  if (s.ok()) s = ReadString(v, "name", &out->name);
  if (s.ok()) s = ReadString(v, "arguments", &out->arguments);
  if (s.ok()) s = ReadString(v, "output", &out->output);
  if (s.ok()) s = ReadBool(v, "isError", &out->is_error);
  return s;
}

Status ReadDiffLine(const Json& v, ReviewDiffLine* out) {
  Status s = RequireObject(v, "a diff line");
  if (s.ok()) s = ReadString(v, "kind", &out->kind);
  if (s.ok()) s = ReadString(v, "text", &out->text);
  return s;
}

Status ReadDiff(const Json& v, ReviewDiff* out) {
  Status s = RequireObject(v, "a diff");
  if (s.ok()) s = ReadString(v, "callId", &out->call_id);
  if (s.ok()) s = ReadString(v, "target", &out->target);
  if (s.ok()) s = ReadInt(v, "added", &out->added);
  if (s.ok()) s = ReadInt(v, "removed", &out->removed);
  // A failure inside one diff line travels up through this list, the diff and the list of diffs,
  // and so fails the whole review.
  if (s.ok()) s = ReadList(v, "lines", &out->lines, ReadDiffLine);
  return s;
}

// Has the same shape as the object readers so that ReadList can call it for each element. A null
// never arrives here from ReadList, which has already turned it into an empty string.
Status ReadWarning(const Json& v, std::string* out) {
  if (!v.is_string()) {
    return platform::Errorf("json: cannot read {} \"warnings\" element as a string", JsonKind(v));
  }
  *out = v.get<std::string>();
  return platform::OkStatus();
}

// Fills a struct in place so that ReadQuotaPause and ReadReview can share it.
Status ReadPauseInto(const Json& v, QuotaPause* out) {
  Status s = RequireObject(v, "a quota pause");
  if (s.ok()) s = ReadString(v, "reason", &out->reason);
  if (s.ok()) s = ReadString(v, "window", &out->window);
  if (s.ok()) s = ReadString(v, "resetsAt", &out->resets_at);
  if (s.ok()) s = ReadBool(v, "teamMode", &out->team_mode);
  if (s.ok()) s = ReadBool(v, "teamExecute", &out->team_execute);
  return s;
}

}  // namespace

// Writes the object alone and no key, so a caller can use it as a whole document or, as
// WriteReview does, after a key of its own. A pause with nothing set gives "{}".
void WriteQuotaPause(JsonWriter& w, const QuotaPause& pause) {
  w.BeginObject();
  OptionalString(w, "reason", pause.reason);
  OptionalString(w, "window", pause.window);
  OptionalString(w, "resetsAt", pause.resets_at);
  OptionalTrue(w, "teamMode", pause.team_mode);
  OptionalTrue(w, "teamExecute", pause.team_execute);
  w.EndObject();
}

void WriteReview(JsonWriter& w, const Review& review) {
  w.BeginObject();
  // Presence counts here, not content: a pause that is set but has only default values is still
  // written as an empty object and reads back as a set pause, while an unset one leaves no key.
  if (review.pause) {
    w.Key("pause");
    WriteQuotaPause(w, *review.pause);
  }
  OptionalString(w, "turnId", review.turn_id);
  w.Key("assistantSeq").Int(review.assistant_seq);
  // The test is on the sign and not on zero: 0 is written, while -1 is left out and comes back as
  // -1 from the field's default.
  if (review.first_seq >= 0) w.Key("firstSeq").Int(review.first_seq);
  w.Key("status").String(review.status);
  OptionalTrue(w, "stopped", review.stopped);
  OptionalTrue(w, "recoverable", review.recoverable);
  OptionalString(w, "error", review.error);
  if (!review.warnings.empty()) {
    w.Key("warnings").BeginArray();
    for (const std::string& warning : review.warnings) w.String(warning);
    w.EndArray();
  }
  w.Key("verification").BeginObject();
  w.Key("status").String(review.verification.status);
  OptionalString(w, "output", review.verification.output);
  w.EndObject();
  const ReviewSummary& sum = review.summary;
  w.Key("summary").BeginObject();
  w.Key("steps").Int(sum.steps);
  w.Key("toolCalls").Int(sum.tool_calls);
  w.Key("filesChanged").Int(sum.files_changed);
  w.Key("linesAdded").Int(sum.lines_added);
  w.Key("linesRemoved").Int(sum.lines_removed);
  w.EndObject();
  if (!review.tools.empty()) {
    w.Key("tools").BeginArray();
    for (const ReviewTool& tool : review.tools) WriteTool(w, tool);
    w.EndArray();
  }
  if (!review.diffs.empty()) {
    w.Key("diffs").BeginArray();
    for (const ReviewDiff& diff : review.diffs) WriteDiff(w, diff);
    w.EndArray();
  }
  OptionalString(w, "partialReply", review.partial_reply);
  w.EndObject();
}

// The writer is made without an indent, which gives the one-line form that a log with one record
// per line depends on.
std::string EncodeReview(const Review& review) {
  JsonWriter w;
  WriteReview(w, review);
  return w.Take();
}

Result<QuotaPause> ReadQuotaPause(const Json& value) {
  QuotaPause pause;
  Status s = ReadPauseInto(value, &pause);
  if (!s.ok()) return s.error();
  return pause;
}

Result<Review> ReadReview(const Json& v) {
  Review r;
  Status s = RequireObject(v, "a review");
  if (s.ok()) {
    if (const Json* pause = Member(v, "pause")) {
      // Read into a local value first, so the review's pause is set only when the whole object
      // could be read.
      QuotaPause p;
      s = ReadPauseInto(*pause, &p);
      if (s.ok()) r.pause = std::move(p);
    }
  }
  // Fields are looked up by key, so the order of these steps does not have to match the order in
  // the text; it only decides which error is reported when several values are bad.
  if (s.ok()) s = ReadString(v, "turnId", &r.turn_id);
  if (s.ok()) s = ReadInt(v, "assistantSeq", &r.assistant_seq);
  if (s.ok()) s = ReadInt(v, "firstSeq", &r.first_seq);
  if (s.ok()) s = ReadString(v, "status", &r.status);
  if (s.ok()) s = ReadBool(v, "stopped", &r.stopped);
  if (s.ok()) s = ReadBool(v, "recoverable", &r.recoverable);
  if (s.ok()) s = ReadString(v, "error", &r.error);
  if (s.ok()) s = ReadList(v, "warnings", &r.warnings, ReadWarning);
  if (s.ok()) s = ReadNested(v, "verification", &r.verification, ReadVerification);
  if (s.ok()) s = ReadNested(v, "summary", &r.summary, ReadSummary);
  if (s.ok()) s = ReadList(v, "tools", &r.tools, ReadTool);
  if (s.ok()) s = ReadList(v, "diffs", &r.diffs, ReadDiff);
  if (s.ok()) s = ReadString(v, "partialReply", &r.partial_reply);
  if (!s.ok()) return s.error();
  return r;
}

// With an empty turn id and assistant_seq 7 the key is "assistant-7". A negative number keeps its
// sign, so -1 gives "assistant--1".
std::string TurnKey(const Review& review) {
  if (!review.turn_id.empty()) return review.turn_id;
  return "assistant-" + std::to_string(review.assistant_seq);
}

}  // namespace store
