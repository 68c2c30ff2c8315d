#include "internal/wire/outbound.h"

#include <optional>
#include <set>
#include <utility>

#include "internal/session/encoding.h"
#include "platform/text.h"

namespace wire {
namespace {

// One message in its chat-completions form (see Messages()).
Outbound ToOutbound(const session::Message& message) {
  std::vector<std::string> texts;
  std::vector<OutboundCall> calls;
  std::optional<session::Block> result;  // the last tool result
  for (const session::Block& block : message.content) {
    if (block.type == session::kBlockText) {
      texts.push_back(block.text);
    } else if (block.type == session::kBlockToolCall) {
      OutboundCall call;
      call.id = block.call_id;
      call.function.name = block.name;
      call.function.arguments = block.arguments;
      calls.push_back(std::move(call));
    } else if (block.type == session::kBlockToolResult) {
      result = block;
    }
  }

  Outbound out;
  if (result && calls.empty()) {
    out.role = session::kRoleTool;
    out.content = result->text;
    out.tool_call_id = result->call_id;
    return out;
  }
  out.role = message.role;
  if (calls.empty()) {
    if (message.content.size() == 1 && message.content[0].type == session::kBlockText) {
      out.content = message.content[0].text;
    } else {
      out.content = message.content;
    }
    return out;
  }
  if (texts.empty()) {
    out.content = nullptr;
  } else {
    out.content = platform::Join(texts, "\n");
  }
  out.tool_calls = std::move(calls);
  return out;
}

bool IsToolResult(const Outbound& entry) {
  return entry.role == session::kRoleTool && !entry.tool_call_id.empty();
}

// Keeps only the calls that have a result and the results that have a call;
// ids pair wherever the two stand in the list.
std::vector<Outbound> PairToolCalls(std::vector<Outbound> list) {
  std::set<std::string> answered;
  std::set<std::string> called;
  for (const Outbound& entry : list) {
    if (IsToolResult(entry)) answered.insert(entry.tool_call_id);
    for (const OutboundCall& call : entry.tool_calls) called.insert(call.id);
  }

  std::vector<Outbound> paired;
  paired.reserve(list.size());
  for (Outbound& entry : list) {
    if (IsToolResult(entry) && !called.contains(entry.tool_call_id)) continue;
    if (!entry.tool_calls.empty()) {
      std::vector<OutboundCall> kept;
      for (OutboundCall& call : entry.tool_calls) {
        if (answered.contains(call.id)) kept.push_back(std::move(call));
      }
      entry.tool_calls = std::move(kept);
      if (entry.tool_calls.empty() && std::holds_alternative<std::nullptr_t>(entry.content)) {
        continue;
      }
    }
    paired.push_back(std::move(entry));
  }
  return paired;
}

void WriteContent(platform::JsonWriter& w, const OutboundContent& content) {
  if (const std::string* text = std::get_if<std::string>(&content)) {
    w.String(*text);
  } else if (const auto* blocks = std::get_if<std::vector<session::Block>>(&content)) {
    w.BeginArray();
    for (const session::Block& block : *blocks) session::WriteBlock(w, block);
    w.EndArray();
  } else {
    w.Null();
  }
}

}  // namespace

std::vector<Outbound> Messages(const Request& request) {
  std::vector<Outbound> list;
  list.reserve(request.messages.size() + 1);
  if (!request.system.empty()) {
    Outbound system;
    system.role = session::kRoleSystem;
    system.content = request.system;
    list.push_back(std::move(system));
  }
  for (const session::Message& message : request.messages) list.push_back(ToOutbound(message));
  return PairToolCalls(std::move(list));
}

std::vector<OutboundTool> ToolDeclarations(const std::vector<ToolSchema>& schemas) {
  std::vector<OutboundTool> tools;
  tools.reserve(schemas.size());
  for (const ToolSchema& schema : schemas) {
    OutboundTool tool;
    tool.function.name = schema.name;
    tool.function.description = schema.description;
    tool.function.parameters = schema.parameters;
    tools.push_back(std::move(tool));
  }
  return tools;
}

void WriteOutbound(platform::JsonWriter& w, const Outbound& message) {
  w.BeginObject();
  w.Key("role").String(message.role);
  w.Key("content");
  WriteContent(w, message.content);
  if (!message.tool_calls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const OutboundCall& call : message.tool_calls) {
      w.BeginObject();
      w.Key("id").String(call.id);
      w.Key("type").String(call.type);
      w.Key("function").BeginObject();
      w.Key("name").String(call.function.name);
      w.Key("arguments").String(call.function.arguments);
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  if (!message.tool_call_id.empty()) w.Key("tool_call_id").String(message.tool_call_id);
  w.EndObject();
}

void WriteOutboundTool(platform::JsonWriter& w, const OutboundTool& tool) {
  w.BeginObject();
  w.Key("type").String(tool.type);
  w.Key("function").BeginObject();
  w.Key("name").String(tool.function.name);
  w.Key("description").String(tool.function.description);
  w.Key("parameters").Raw(tool.function.parameters);
  w.EndObject();
  w.EndObject();
}

std::string EncodeOutbound(const Outbound& message) {
  platform::JsonWriter w;
  WriteOutbound(w, message);
  return w.Take();
}

std::string EncodeOutboundTool(const OutboundTool& tool) {
  platform::JsonWriter w;
  WriteOutboundTool(w, tool);
  return w.Take();
}

}  // namespace wire
