#include "desktop/internal/api/session_view.h"

#include <algorithm>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "devuvovidu/review_prompts.h"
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
  block.diff = std::make_unique<store::ReviewDiff>(std::move(diff));
  return block;
}

BlockView ToolBlock(std::string_view id, std::string_view tool, std::string_view arguments) {
  BlockView block;
  block.kind = "tool";
  block.id = id;
  block.tool = tool;
  block.arguments = arguments;
  return block;
}

// Texts joined one after another: a single text is only viewed; a second
// one starts a copy, kept in `store`.
class TextJoin {
 public:
  explicit TextJoin(std::list<std::string>& store) : store_(store) {}

  // Adds `text` and gives the whole so far.
  std::string_view Add(std::string_view text) {
    if (++count_ == 1) {
      view_ = text;
    } else {
      if (count_ == 2) joined_ = &store_.emplace_back(view_);
      joined_->append(text);
      view_ = *joined_;
    }
    return view_;
  }

  // Starts another run.
  void Reset() {
    count_ = 0;
    view_ = {};
    joined_ = nullptr;
  }

 private:
  std::list<std::string>& store_;
  int count_ = 0;
  std::string_view view_;
  std::string* joined_ = nullptr;
};

void OptionalString(platform::JsonWriter& w, std::string_view key, std::string_view value) {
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

static_assert(std::is_nothrow_move_constructible_v<MessageView>,
              "a growing list of views must move them: their texts view their own strings");

std::vector<MessageView> projectMessages(const session::Log& log,
                                         const std::map<int64_t, store::Review>& reviews) {
  std::vector<MessageView> views;
  views.reserve(log.SurfaceNodes().size());
  const std::vector<session::Event>& events = log.Events();
  for (session::Seq seq : log.SurfaceNodes()) {
    if (seq < 0 || seq >= log.Len()) continue;
    const session::Message* message = events[static_cast<size_t>(seq)].payload.message();
    if (message == nullptr || message->role == session::kRoleSystem) continue;
    MessageView& view = views.emplace_back();
    view.role = message->role;
    view.seq = seq;
    if (auto filed = reviews.find(seq); filed != reviews.end()) view.review = &filed->second;
    view.blocks.reserve(message->content.size());
    TextJoin all_text(view.joined);
    TextJoin run(view.joined);  // the texts of the last block
    for (const session::Block& block : message->content) {
      if (block.type == session::kBlockText) {
        view.text = all_text.Add(block.text);
        if (view.blocks.empty() || view.blocks.back().kind != "text") {
          run.Reset();
          view.blocks.emplace_back().kind = "text";
        }
        view.blocks.back().text = run.Add(block.text);
      } else if (block.type == session::kBlockToolCall) {
        view.tool_calls.push_back({block.call_id, block.name, block.arguments});
        view.blocks.push_back(ToolBlock(block.call_id, block.name, block.arguments));
      } else if (block.type == session::kBlockToolResult) {
        view.tool_results.push_back(block.text);
        if (block.is_error) view.is_error = true;
      }
    }
  }
  return views;
}

void inlineReviewDiffs(std::vector<MessageView>& messages) {
  bool any_diff = false;
  for (const MessageView& message : messages) {
    if (message.review != nullptr && !message.review->diffs.empty()) {
      any_diff = true;
      break;
    }
  }
  if (!any_diff) return;

  std::unordered_map<std::string_view, std::vector<Position>> tool_positions;
  for (size_t m = 0; m < messages.size(); ++m) {
    for (size_t b = 0; b < messages[m].blocks.size(); ++b) {
      const BlockView& block = messages[m].blocks[b];
      if (block.kind == "tool" && !block.id.empty()) tool_positions[block.id].push_back({m, b});
    }
  }

  std::set<Position> received;  // across the whole view
  std::map<Position, std::vector<BlockView>> placed_after;
  std::vector<std::vector<BlockView>> extra(messages.size());
  std::vector<bool> changed(messages.size(), false);
  for (size_t m = 0; m < messages.size(); ++m) {
    if (messages[m].review == nullptr) continue;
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
        changed[place->first] = true;
        continue;
      }
      if (tool != nullptr)
        extra[m].push_back(ToolBlock(tool->call_id, tool->name, tool->arguments));
      extra[m].push_back(DiffBlock(std::move(diff)));
      changed[m] = true;
    }
  }

  for (size_t m = 0; m < messages.size(); ++m) {
    if (!changed[m]) continue;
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

SessionView BuildSessionView(const session::Log& log, std::vector<store::Review> reviews,
                             const std::function<bool()>& live) {
  SessionView view;
  // The surface's nodes sorted, made only when a review is filed.
  std::vector<session::Seq> surface;
  auto on_surface = [&](session::Seq seq) {
    if (surface.empty() && !log.SurfaceNodes().empty()) {
      surface = log.SurfaceNodes();
      std::sort(surface.begin(), surface.end());
    }
    return std::binary_search(surface.begin(), surface.end(), seq);
  };
  for (store::Review& review : reviews) {
    if (review.status == "running" && !live()) {
      review.status = "interrupted";
      review.stopped = true;
      review.recoverable = true;
      view.recoveries.push_back(review);
    }
    if (review.assistant_seq >= 0) {
      if (!on_surface(review.assistant_seq)) view.unattached.push_back(review);
      view.filed[review.assistant_seq] = std::move(review);
    } else if (review.status != "running") {
      view.unattached.push_back(std::move(review));
    }
  }
  view.messages = projectMessages(log, view.filed);
  inlineReviewDiffs(view.messages);
  return view;
}

void WriteJson(platform::JsonWriter& w, const MessageView& message) {
  w.BeginObject();
  w.Key("role").String(message.role);
  w.Key("text").String(message.text);
  w.Key("seq").Int(message.seq);
  // The team runner's own prompts, stored as user messages: the page folds
  // them as its steps.
  if (message.role == "user") {
    switch (devuvovidu::ReviewPromptKindOf(message.text)) {
      case devuvovidu::ReviewPromptKind::kExecution:
        w.Key("runnerStep").String("failure");
        break;
      case devuvovidu::ReviewPromptKind::kDirection:
        w.Key("runnerStep").String("direction");
        break;
      case devuvovidu::ReviewPromptKind::kNone:
        break;
    }
  }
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
    for (std::string_view result : message.tool_results) w.String(result);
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
