/*
 * Gathers a streamed reply line by line and turns it into one Response. ConsumeStream feeds the
 * non-empty lines to StreamState::Line, which tries the padded frame decoder first and falls back
 * to a general JSON parse for errors, full messages and the remaining frames. Both paths meet in
 * Apply, which adds to the shared text, calls and finish reason and reports the increments. Finish
 * comes once, after the last line, because it moves the gathered parts out.
 */
#include "internal/llm/stream_reader.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/llm/delta_frame.h"
#include "internal/llm/errors.h"
#include "internal/llm/json_fields.h"
#include "internal/llm/reply.h"
#include "internal/llm/service_error.h"
#include "platform/json.h"
#include "platform/text.h"

namespace llm {

using platform::Error;
using platform::Json;
using platform::Result;

namespace {

struct Fragment {
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};

struct ChunkChoice {
  std::string content;
  std::string reasoning;
  std::string reasoning_content;
  std::string finish_reason;
  std::vector<Fragment> fragments;
};

// Decodes a delta frame strictly: false when any member has the wrong type,
// so that a malformed frame is skipped whole.
bool DecodeChunk(const Json& payload, std::vector<ChunkChoice>* choices, const Json** usage) {
  *usage = nullptr;
  // The helpers return an error, so a true condition means a wrong type. Null passes as an empty
  // record, which is why a null payload still counts as a frame.
  if (CheckRecord(payload, "frame")) return false;
  const Json* list = nullptr;
  if (ReadArray(payload, "choices", &list)) return false;
  if (const Json* u = Member(payload, "usage")) {
    if (!u->is_object()) return false;
    *usage = u;
  }
  if (list == nullptr) return true;
  choices->reserve(list->size());
  for (const Json& entry : *list) {
    if (CheckRecord(entry, "choices")) return false;
    ChunkChoice c;
    if (ReadString(entry, "finish_reason", &c.finish_reason)) return false;
    if (const Json* delta = Member(entry, "delta")) {
      if (CheckRecord(*delta, "delta")) return false;
      if (ReadString(*delta, "content", &c.content) ||
          ReadString(*delta, "reasoning", &c.reasoning) ||
          ReadString(*delta, "reasoning_content", &c.reasoning_content)) {
        return false;
      }
      const Json* calls = nullptr;
      if (ReadArray(*delta, "tool_calls", &calls)) return false;
      if (calls != nullptr) {
        for (const Json& call : *calls) {
          if (CheckRecord(call, "tool_calls")) return false;
          Fragment f;
          // Read for the type check alone: a "type" that is not a string rejects the frame, but
          // the value is not kept.
          std::string type;
          if (ReadInt(call, "index", &f.index) || ReadString(call, "id", &f.id) ||
              ReadString(call, "type", &type)) {
            return false;
          }
          if (const Json* function = Member(call, "function")) {
            if (CheckRecord(*function, "function") || ReadString(*function, "name", &f.name) ||
                ReadString(*function, "arguments", &f.arguments)) {
              return false;
            }
          }
          c.fragments.push_back(std::move(f));
        }
      }
    }
    choices->push_back(std::move(c));
  }
  return true;
}

// True for {"choices": [{"message": <not null>}, ...]}.
bool IsFullMessage(const Json& payload) {
  const Json* list = Member(payload, "choices");
  if (list == nullptr || !list->is_array() || list->empty()) return false;
  for (const Json& entry : *list) {
    if (!entry.is_object() && !entry.is_null()) return false;
  }
  return Member((*list)[0], "message") != nullptr;
}

Error ConflictingData() { return NewServiceError(kCodeInvalidResponse).ToError(); }

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// platform::TrimSpace, with the ASCII white space at both ends taken off
// here, and without its call when what remains begins and ends in ASCII.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsAsciiSpace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  // Non-ASCII white space, such as U+3000, starts and ends with bytes of 0x80 or more in UTF-8, so
  // ASCII at both ends leaves nothing more to trim.
  if (text.empty() || (static_cast<unsigned char>(text.front()) < 0x80 &&
                       static_cast<unsigned char>(text.back()) < 0x80)) {
    return text;
  }
  return platform::TrimSpace(text);
}

// The gathered fragments of one tool call.
struct AccumulatingCall {
  std::string id;
  std::string name;
  std::string args;
};

// The state of one stream: Line for the lines in order, then Finish once. The callback is held by
// reference and has to outlive the object.
class StreamState {
 public:
  explicit StreamState(const DeltaFunc& on_delta) : on_delta_(on_delta) {}

  // Handles one line, which is followed in memory by kFramePadding readable
  // bytes; a non-empty error ends the stream, and `*done` is set at
  // "[DONE]".
  Error Line(std::string_view raw, bool* done) {
    std::string_view line = Trim(raw);
    if (line.starts_with("event:")) {
      // Copied, because it is needed when a later line is read; a blank line in between does not
      // clear it.
      event_ = std::string(platform::TrimSpace(line.substr(6)));
      return Error();
    }
    if (!line.starts_with("data:")) return Error();
    std::string_view payload = Trim(line.substr(5));
    // Tested before the event name, so "event: error" followed by [DONE] ends the stream without
    // an error.
    if (payload == "[DONE]") {
      *done = true;
      return Error();
    }

    // An error object ends the stream; the event name lasts for one payload.
    bool named_error = event_ == "error";
    event_.clear();
    // The common frame straight from simdjson; everything else below.
    if (!named_error && decoder_.DecodePadded(payload, &frame_)) {
      Apply(frame_);
      usable_ = true;
      return Error();
    }

    Result<Json> parsed = platform::ParseJson(payload);
    if (named_error) {
      // The payload of an error event is the error itself: {"code":"x"} becomes
      // {"error":{"code":"x"}}, the form of an error object. A null payload gives no error and
      // goes on below.
      std::string wrapped = "{\"error\":";
      wrapped += payload;
      wrapped += "}";
      if (Error err = EventError(wrapped); err) return err;
    } else if (parsed.ok() && Member(*parsed, "error") != nullptr) {
      if (Error err = EventError(payload); err) return err;
    }
    if (!parsed.ok()) return Error();

    // Has to come before DecodeChunk, which ignores "message" and would accept the payload as an
    // empty frame, losing its text.
    if (IsFullMessage(*parsed)) return FullMessage(*parsed);

    std::vector<ChunkChoice> choices;
    const Json* usage = nullptr;
    if (!DecodeChunk(*parsed, &choices, &usage)) return Error();
    DeltaFrame frame;
    // The views point into the strings of `choices`, which therefore has to stay unchanged until
    // Apply returns. Fragments lie in one flat list: choices with 2 and 1 fragments get
    // first_fragment 0 and 2.
    for (const ChunkChoice& c : choices) {
      FrameChoice view{.finish_reason = c.finish_reason,
                       .content = c.content,
                       .reasoning = c.reasoning,
                       .reasoning_content = c.reasoning_content,
                       .first_fragment = frame.fragments.size(),
                       .fragments = c.fragments.size()};
      for (const Fragment& f : c.fragments) {
        frame.fragments.push_back(
            FrameFragment{.index = f.index, .id = f.id, .name = f.name, .arguments = f.arguments});
      }
      frame.choices.push_back(view);
    }
    Apply(frame);
    if (usage != nullptr) {
      // Apply does not handle usage, so a frame that carries it has to come by this path. The
      // latest object replaces the earlier one.
      last_usage_ = *usage;
      have_usage_ = true;
    }
    usable_ = true;
    return Error();
  }

  // Whether a finish reason or a whole message came.
  bool Finished() const { return full_.has_value() || !finish_reason_.empty(); }

  Result<Response> Finish() {
    if (!usable_) return Error::New("llm: the stream contained no usable frames");
    if (full_) {
      // Deltas that followed a full message are noticed here, after they were reported;
      // FullMessage catches the opposite order.
      if (!text_.empty() || !calls_.empty()) return ConflictingData();
      Response reply = std::move(*full_);
      if (have_usage_) reply.usage = ParseUsage(last_usage_);
      return reply;
    }
    Response reply;
    reply.message.role = std::string(session::kRoleAssistant);
    reply.message.content.reserve(1 + calls_.size());
    if (!text_.empty()) reply.message.content.push_back(session::Text(std::move(text_)));
    for (AccumulatingCall& call : calls_) {
      // Skipped before the arguments are looked at, so a nameless call with broken arguments does
      // not fail the reply.
      if (call.name.empty()) continue;
      // Validated only now, since a single fragment may be a mere piece of JSON.
      Result<std::string> arguments = ToolArguments(call.name, call.args);
      if (!arguments.ok()) return arguments.error();
      reply.message.content.push_back(
          session::ToolCall(std::move(call.id), std::move(call.name), std::move(*arguments)));
    }
    if (reply.message.content.empty()) {
      return platform::Errorf(
          "llm: the stream contained neither text nor a tool call (finish_reason={})",
          platform::Quote(finish_reason_));
    }
    reply.usage = ParseUsage(have_usage_ ? last_usage_ : Json());
    return reply;
  }

 private:
  Error FullMessage(const Json& payload) {
    // Earlier reasoning, usage or a finish reason does not conflict; text or a tool fragment does,
    // even a nameless one.
    if (full_ || !text_.empty() || !calls_.empty()) return ConflictingData();
    Result<Response> reply = ResponseFromReply(payload);
    if (!reply.ok()) return reply.error();
    full_ = std::move(*reply);
    for (const session::Block& block : full_->message.content) {
      if (block.type == session::kBlockText && !block.text.empty()) {
        Report(Delta{.text = block.text, .reasoning = ""});
      }
    }
    usable_ = true;
    return Error();
  }

  // The increments of one delta frame, in order.
  void Apply(const DeltaFrame& frame) {
    for (const FrameChoice& c : frame.choices) {
      // Later non-empty values win. The content of all choices in a frame goes into the same
      // text_.
      if (!c.finish_reason.empty()) finish_reason_ = c.finish_reason;
      // One of the two is reported, `reasoning` by preference: "r" and "rc" together give "r".
      std::string_view reasoning = c.reasoning.empty() ? c.reasoning_content : c.reasoning;
      if (!reasoning.empty()) ReportPiece("", reasoning);
      if (!c.content.empty()) {
        text_ += c.content;
        ReportPiece(c.content, "");
      }
      for (size_t i = 0; i < c.fragments; ++i) {
        const FrameFragment& f = frame.fragments[c.first_fragment + i];
        AccumulatingCall& call = CallAt(f.index);
        // Id and name are replaced by later non-empty values, while arguments are appended: the
        // pieces {"pattern" and :"x" and } join to {"pattern":"x"}.
        if (!f.id.empty()) call.id = f.id;
        if (!f.name.empty()) call.name = f.name;
        call.args += f.arguments;
      }
    }
  }

  AccumulatingCall& CallAt(int64_t index) {
    // A new index gets the next position: indices 1, 0, 1 map to positions 0, 1, 0. The returned
    // reference lasts until another call is added, since calls_ may then move its elements.
    auto [it, added] = index_.try_emplace(index, calls_.size());
    if (added) calls_.emplace_back();
    return calls_[it->second];
  }

  void Report(const Delta& delta) {
    if (on_delta_) on_delta_(delta);
  }

  // Report through one Delta kept for the purpose, whose texts keep their
  // room from one increment to the next.
  void ReportPiece(std::string_view text, std::string_view reasoning) {
    if (!on_delta_) return;
    SetText(&piece_.text, text);
    SetText(&piece_.reasoning, reasoning);
    // The next piece overwrites this Delta, so a callback has to copy what it wants to keep.
    on_delta_(piece_);
  }

  static void SetText(std::string* to, std::string_view text) {
    if (text.empty()) {
      to->clear();
    } else {
      to->assign(text);
    }
  }

  const DeltaFunc& on_delta_;
  DeltaFrameDecoder decoder_;
  DeltaFrame frame_;
  Delta piece_;
  std::string event_;
  std::string text_;
  std::vector<AccumulatingCall> calls_;        // in first-seen order
  std::unordered_map<int64_t, size_t> index_;  // "index" -> position in calls_
  std::string finish_reason_;
  Json last_usage_;
  bool have_usage_ = false;
  std::optional<Response> full_;
  bool usable_ = false;
};

}  // namespace

Result<Response> ConsumeStream(platform::BodyReader& body, const DeltaFunc& on_delta) {
  StreamState state(on_delta);
  // The padding lets simdjson read a payload where it lies.
  platform::LineReader lines(&body, kStreamInitialLineBytes, kStreamMaxLineBytes, kFramePadding);
  bool done = false;
  while (!done && lines.Next()) {
    if (lines.line().empty()) continue;  // the usual end of an event
    if (Error err = state.Line(lines.line(), &done); err) return err;
  }
  // After [DONE] a read error no longer matters. Before it the gathered text is given up, even if
  // a finish reason came.
  if (!done && lines.error()) return platform::Wrapf(lines.error(), "llm: reading the stream");
  Result<Response> reply = state.Finish();
  if (reply.ok() && !done && !state.Finished()) reply->ended_early = true;
  return reply;
}

}  // namespace llm
