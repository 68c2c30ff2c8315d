/*
 * Turns a buffered model reply into a Response. ConsumeBufferedResponse cuts the first JSON value
 * out of the body, parses it and hands the tree to ResponseFromReply, which checks the shape of
 * each choice but builds the message from the first alone. Failures to read, parse or match the
 * expected shape are wrapped as "llm: decoding response", while errors in content or tool
 * arguments keep their own text.
 */
#include "internal/llm/reply.h"

#include <utility>
#include <vector>

#include "internal/llm/errors.h"
#include "internal/llm/json_fields.h"
#include "platform/text.h"

namespace llm {

using platform::Error;
using platform::Json;
using platform::Result;

namespace {

Error DecodeFailure(const Error& cause) { return platform::Wrapf(cause, "llm: decoding response"); }

struct ReplyCall {
  std::string id;
  std::string name;
  std::string arguments;
};

struct ReplyChoice {
  // Borrowed from the parsed reply, which must outlive this record.
  const Json* content = nullptr;
  std::vector<ReplyCall> tool_calls;
  std::string finish_reason;
};

// Reads the first choice strictly; every choice is checked for its shape.
Error ReadChoices(const Json& choices, bool* found, ReplyChoice* first) {
  *found = false;
  for (size_t i = 0; i < choices.size(); i++) {
    const Json& choice = choices[i];
    if (Error err = CheckRecord(choice, "choices"); err) return err;
    ReplyChoice c;
    if (Error err = ReadString(choice, "finish_reason", &c.finish_reason); err) return err;
    if (const Json* message = Member(choice, "message")) {
      if (Error err = CheckRecord(*message, "message"); err) return err;
      // Kept undecoded: DecodeContentValue judges its type later, and only for the first choice.
      c.content = Member(*message, "content");
      const Json* calls = nullptr;
      if (Error err = ReadArray(*message, "tool_calls", &calls); err) return err;
      if (calls != nullptr) {
        for (const Json& call : *calls) {
          if (Error err = CheckRecord(call, "tool_calls"); err) return err;
          ReplyCall rc;
          std::string type;
          if (Error err = ReadString(call, "id", &rc.id); err) return err;
          // Read only so that a type that is not a string is refused; the value itself is not
          // used.
          if (Error err = ReadString(call, "type", &type); err) return err;
          if (const Json* function = Member(call, "function")) {
            if (Error err = CheckRecord(*function, "function"); err) return err;
            if (Error err = ReadString(*function, "name", &rc.name); err) return err;
            if (Error err = ReadString(*function, "arguments", &rc.arguments); err) return err;
          }
          c.tool_calls.push_back(std::move(rc));
        }
      }
    }
    if (i == 0) {
      *found = true;
      *first = std::move(c);
    }
  }
  return Error();
}

}  // namespace

// Blank arguments become "{}", the call without parameters. Other text is checked but not
// rewritten, so key order and number spelling stay as the model sent them; only the surrounding
// space goes.
Result<std::string> ToolArguments(std::string_view name, std::string_view arguments) {
  std::string_view trimmed = platform::TrimSpace(arguments);
  if (trimmed.empty()) return std::string("{}");
  if (!platform::IsValidJson(trimmed)) {
    return platform::Errorf("llm: tool call {} carried invalid argument JSON",
                            platform::Quote(name));
  }
  return std::string(trimmed);
}

// Absent or null content is an empty text, not an error, since a reply may hold tool calls alone.
// The text parts of a list are joined with nothing between them: "Hel" and "lo" give "Hello".
// Parts of other types add nothing, yet their shape is still checked.
Result<std::string> DecodeContentValue(const Json* content) {
  if (content == nullptr || content->is_null()) return std::string();
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string text;
    for (const Json& part : *content) {
      std::string type, part_text;
      Error err = CheckRecord(part, "content");
      // Each step runs only while err is empty, so the first failure is the one reported.
      if (!err) err = ReadString(part, "type", &type);
      if (!err) err = ReadString(part, "text", &part_text);
      if (err) return platform::Wrapf(err, "llm: unrecognised message content");
      if (type == "text" && !part_text.empty()) text += part_text;
    }
    return text;
  }
  return platform::Wrapf(WrongType("content", *content, "string or list of parts"),
                         "llm: unrecognised message content");
}

Result<std::string> DecodeContent(std::string_view raw) {
  std::string_view trimmed = platform::TrimSpace(raw);
  if (trimmed.empty() || trimmed == "null") return std::string();
  Result<Json> parsed = platform::ParseJson(trimmed);
  if (!parsed.ok()) return platform::Wrapf(parsed.error(), "llm: unrecognised message content");
  return DecodeContentValue(&*parsed);
}

Result<Response> ResponseFromReply(const Json& reply) {
  if (Error err = CheckRecord(reply, "response"); err) return DecodeFailure(err);
  const Json* choices = nullptr;
  if (Error err = ReadArray(reply, "choices", &choices); err) return DecodeFailure(err);
  const Json* usage = Member(reply, "usage");
  if (usage != nullptr && !usage->is_object()) {
    return DecodeFailure(WrongType("usage", *usage, "object"));
  }
  bool found = false;
  ReplyChoice first;
  if (choices != nullptr) {
    if (Error err = ReadChoices(*choices, &found, &first); err) return DecodeFailure(err);
  }
  if (!found) {
    if (const Json* error = Member(reply, "error")) {
      // Looked at only when there is no choice. The member is wrapped in an object again to give
      // EventError a whole error record; if that yields no error, the general message below is
      // returned.
      Error classified = EventError("{\"error\":" + platform::WriteJson(*error) + "}");
      if (classified) return classified;
    }
    return Error::New("llm: response contained no choices");
  }

  Result<std::string> text = DecodeContentValue(first.content);
  if (!text.ok()) return text.error();

  Response response;
  response.message.role = std::string(session::kRoleAssistant);
  response.message.content.reserve(1 + first.tool_calls.size());
  if (!text->empty()) response.message.content.push_back(session::Text(std::move(*text)));
  for (ReplyCall& call : first.tool_calls) {
    // Dropped before its arguments are checked, so broken arguments of a nameless call do not fail
    // the reply.
    if (call.name.empty()) continue;
    Result<std::string> arguments = ToolArguments(call.name, call.arguments);
    if (!arguments.ok()) return arguments.error();
    response.message.content.push_back(
        session::ToolCall(std::move(call.id), std::move(call.name), std::move(*arguments)));
  }
  response.usage = ParseUsage(usage != nullptr ? *usage : Json());
  // Reached with empty text and no named call, so a returned Response has at least one block.
  // Usage is parsed first because the message reports the output tokens.
  if (response.message.content.empty()) {
    return platform::Errorf(
        "llm: the response contained neither text nor a tool call (finish_reason={}, "
        "output_tokens={})",
        platform::Quote(first.finish_reason), response.usage.output_tokens);
  }
  return response;
}

// Returns as soon as one value is complete, or at the end of the body with whatever came, which
// the caller's parser then judges.
Result<std::string> ReadFirstJsonValue(platform::BodyReader& body, size_t max_bytes) {
  std::string text;
  platform::FirstJsonValueScanner scanner;
  char chunk[64 << 10];
  for (;;) {
    Result<size_t> n = body.Read(chunk, sizeof(chunk));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    text.append(chunk, *n);
    // A peer may keep the connection open after a complete value: what
    // follows it is never waited for.
    size_t end = scanner.Scan(text);
    // The limit applies to the value, not to what trails it: with a limit of 10, an 8-byte value
    // in a 14-byte read is cut to 8 and accepted. Testing the total size first would refuse it.
    if (end != std::string_view::npos && end <= max_bytes) {
      text.resize(end);
      return text;
    }
    if (text.size() > max_bytes) {
      return platform::Errorf("the reply is larger than {} bytes", max_bytes);
    }
  }
  return text;
}

Result<Response> ConsumeBufferedResponse(platform::BodyReader& body) {
  Result<std::string> text = ReadFirstJsonValue(body, kMaxReplyBytes);
  if (!text.ok()) return DecodeFailure(text.error());
  Result<Json> reply = platform::DecodeFirstJson(*text);
  if (!reply.ok()) return DecodeFailure(reply.error());
  return ResponseFromReply(*reply);
}

}  // namespace llm
