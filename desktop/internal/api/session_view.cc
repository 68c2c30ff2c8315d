#include "desktop/internal/api/session_view.h"

#include <set>
#include <utility>

#include "internal/audit/arguments.h"
#include "internal/store/names.h"

namespace api {

namespace {

// Where a block sits: the message's index in the view and the block's
// index within the message.
using Position = std::pair<size_t, size_t>;

// True when `tool` is the write or edit call that changed `target`: its
// "path" argument names the same file once both are cleaned.
bool WroteTarget(const store::ReviewTool& tool, const std::string& target) {
  if (tool.name != "write" && tool.name != "edit") return false;
  platform::Result<std::string> path = audit::ReadTextArgument(tool.arguments, "path");
  if (!path.ok() || path->empty()) return false;
  return store::CleanPath(*path) == store::CleanPath(target);
}

BlockView DiffBlock(store::ReviewDiff diff) {
  BlockView block;
  block.kind = "diff";
  block.diff = std::move(diff);
  return block;
}

BlockView ToolBlock(std::string id, std::string tool, std::string arguments) {
  BlockView block;
  block.kind = "tool";
  block.id = std::move(id);
  block.tool = std::move(tool);
  block.arguments = std::move(arguments);
  return block;
}

void OptionalString(platform::JsonWriter& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

// The review record's form of a diff.
void WriteDiff(platform::JsonWriter& w, const store::ReviewDiff& diff) {
  w.BeginObject();
  OptionalString(w, "callId", diff.call_id);
  w.Key("target").String(diff.target);
  w.Key("added").Int(diff.added);
  w.Key("removed").Int(diff.removed);
  if (!diff.lines.empty()) {
    w.Key("lines").BeginArray();
    for (const store::ReviewDiffLine& line : diff.lines) {
      w.BeginObject().Key("kind").String(line.kind).Key("text").String(line.text).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

void WriteBlock(platform::JsonWriter& w, const BlockView& block) {
  w.BeginObject();
  w.Key("kind").String(block.kind);
  OptionalString(w, "id", block.id);
  if (block.diff) {
    w.Key("diff");
    WriteDiff(w, *block.diff);
  }
  OptionalString(w, "text", block.text);
  OptionalString(w, "tool", block.tool);
  OptionalString(w, "arguments", block.arguments);
  w.EndObject();
}

void WriteReviews(platform::JsonWriter& w, const std::vector<store::Review>& reviews) {
  w.BeginArray();
  for (const store::Review& review : reviews) store::WriteReview(w, review);
  w.EndArray();
}

}  // namespace

std::vector<MessageView> projectMessages(const session::Log& log,
                                         const std::map<int64_t, store::Review>& reviews) {
  std::vector<MessageView> views;
  for (session::Seq seq : log.SurfaceNodes()) {
    std::optional<session::Message> message = log.MessageAt(seq);
    if (!message || message->role == session::kRoleSystem) continue;
    MessageView view;
    view.role = message->role;
    view.seq = seq;
    if (auto filed = reviews.find(seq); filed != reviews.end()) view.review = filed->second;
    for (const session::Block& block : message->content) {
      if (block.type == session::kBlockText) {
        view.text += block.text;
        if (!view.blocks.empty() && view.blocks.back().kind == "text") {
          view.blocks.back().text += block.text;
        } else {
          BlockView text;
          text.kind = "text";
          text.text = block.text;
          view.blocks.push_back(std::move(text));
        }
      } else if (block.type == session::kBlockToolCall) {
        view.tool_calls.push_back({block.call_id, block.name, block.arguments});
        view.blocks.push_back(ToolBlock(block.call_id, block.name, block.arguments));
      } else if (block.type == session::kBlockToolResult) {
        view.tool_results.push_back(block.text);
        if (block.is_error) view.is_error = true;
      }
    }
    views.push_back(std::move(view));
  }
  return views;
}

void inlineReviewDiffs(std::vector<MessageView>& messages) {
  std::map<std::string, std::vector<Position>> tool_positions;
  for (size_t m = 0; m < messages.size(); ++m) {
    for (size_t b = 0; b < messages[m].blocks.size(); ++b) {
      const BlockView& block = messages[m].blocks[b];
      if (block.kind == "tool" && !block.id.empty()) tool_positions[block.id].push_back({m, b});
    }
  }

  std::set<Position> received;  // across the whole view
  std::map<Position, std::vector<BlockView>> placed_after;
  std::vector<std::vector<BlockView>> extra(messages.size());
  for (size_t m = 0; m < messages.size(); ++m) {
    if (!messages[m].review) continue;
    const store::Review& review = *messages[m].review;
    std::vector<bool> claimed(review.tools.size(), false);
    for (store::ReviewDiff diff : review.diffs) {
      const store::ReviewTool* tool = nullptr;
      for (size_t t = 0; t < review.tools.size(); ++t) {
        const store::ReviewTool& candidate = review.tools[t];
        if (claimed[t]) continue;
        bool made = diff.call_id.empty() ? WroteTarget(candidate, diff.target)
                                         : candidate.call_id == diff.call_id;
        if (!made) continue;
        claimed[t] = true;
        tool = &candidate;
        if (diff.call_id.empty()) diff.call_id = candidate.call_id;
        break;
      }

      std::optional<Position> place;
      if (!diff.call_id.empty()) {
        if (auto found = tool_positions.find(diff.call_id); found != tool_positions.end()) {
          for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
            if (it->first <= m && !received.contains(*it)) {
              place = *it;
              break;
            }
          }
        }
      }
      if (place) {
        received.insert(*place);
        placed_after[*place].push_back(DiffBlock(std::move(diff)));
        continue;
      }
      if (tool != nullptr)
        extra[m].push_back(ToolBlock(tool->call_id, tool->name, tool->arguments));
      extra[m].push_back(DiffBlock(std::move(diff)));
    }
  }

  for (size_t m = 0; m < messages.size(); ++m) {
    std::vector<BlockView> blocks = std::move(extra[m]);
    for (size_t b = 0; b < messages[m].blocks.size(); ++b) {
      blocks.push_back(std::move(messages[m].blocks[b]));
      if (auto after = placed_after.find({m, b}); after != placed_after.end()) {
        for (BlockView& block : after->second) blocks.push_back(std::move(block));
      }
    }
    messages[m].blocks = std::move(blocks);
  }
}

SessionView BuildSessionView(const session::Log& log, const std::vector<store::Review>& reviews,
                             const std::function<bool()>& live) {
  SessionView view;
  const std::set<session::Seq> surface(log.SurfaceNodes().begin(), log.SurfaceNodes().end());
  std::map<int64_t, store::Review> filed;
  for (store::Review review : reviews) {
    if (review.status == "running" && !live()) {
      review.status = "interrupted";
      review.stopped = true;
      review.recoverable = true;
      view.recoveries.push_back(review);
    }
    if (review.assistant_seq >= 0) {
      if (!surface.contains(review.assistant_seq)) view.unattached.push_back(review);
      filed[review.assistant_seq] = std::move(review);
    } else if (review.status != "running") {
      view.unattached.push_back(std::move(review));
    }
  }
  view.messages = projectMessages(log, filed);
  inlineReviewDiffs(view.messages);
  return view;
}

void WriteJson(platform::JsonWriter& w, const MessageView& message) {
  w.BeginObject();
  w.Key("role").String(message.role);
  w.Key("text").String(message.text);
  w.Key("seq").Int(message.seq);
  if (!message.blocks.empty()) {
    w.Key("blocks").BeginArray();
    for (const BlockView& block : message.blocks) WriteBlock(w, block);
    w.EndArray();
  }
  if (!message.tool_calls.empty()) {
    w.Key("toolCalls").BeginArray();
    for (const ToolCallView& call : message.tool_calls) {
      w.BeginObject().Key("id").String(call.id).Key("name").String(call.name);
      w.Key("arguments").String(call.arguments).EndObject();
    }
    w.EndArray();
  }
  if (!message.tool_results.empty()) {
    w.Key("toolResults").BeginArray();
    for (const std::string& result : message.tool_results) w.String(result);
    w.EndArray();
  }
  if (message.is_error) w.Key("isError").Bool(true);
  if (message.review) {
    w.Key("review");
    store::WriteReview(w, *message.review);
  }
  w.EndObject();
}

void WriteJson(platform::JsonWriter& w, const SessionView& view) {
  w.BeginObject();
  w.Key("messages");
  if (view.messages.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const MessageView& message : view.messages) WriteJson(w, message);
    w.EndArray();
  }
  w.Key("recoveries");
  WriteReviews(w, view.recoveries);
  w.Key("unattachedReviews");
  WriteReviews(w, view.unattached);
  w.EndObject();
}

}  // namespace api
