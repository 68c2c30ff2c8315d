// Branches: Branch and BranchOrigin of Project.
#include "internal/store/branch.h"

#include <fmt/format.h>

#include <span>
#include <utility>

#include "internal/store/json_file.h"
#include "internal/store/project.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/time.h"

namespace store {

namespace {

bool CallsTools(const session::Message& message) {
  if (message.role != session::kRoleAssistant) return false;
  for (const session::Block& block : message.content) {
    if (block.type == session::kBlockToolCall) return true;
  }
  return false;
}

}  // namespace

session::Seq LastCompleteBoundary(const std::vector<session::Event>& events, session::Seq seq) {
  const session::Seq last = static_cast<session::Seq>(events.size()) - 1;
  if (seq < 0 || seq > last) return seq;
  for (session::Seq i = seq; i >= 0; --i) {
    const session::Message* message = events[i].payload.message();
    if (message == nullptr || !CallsTools(*message) || i == last ||
        events[i + 1].type != session::kToolResult) {
      return i;
    }
  }
  return seq;
}

std::optional<std::string> SecureRandom(size_t n) { return platform::TryRandomBytes(n); }

std::string NewBranchID(const RandomSource& random) {
  std::optional<std::string> bytes = random ? random(8) : std::nullopt;
  if (bytes && bytes->size() == 8) return "branch-" + platform::HexEncode(*bytes);
  return fmt::format("branch-{}", platform::NowUnixNanos());
}

platform::Result<std::string> Project::Branch(std::string_view session_id, session::Seq seq) const {
  return BranchWith(session_id, seq, [this] { return NewBranchID(random_); });
}

platform::Result<std::string> Project::BranchAs(std::string_view session_id, session::Seq seq,
                                                std::string branch_id) const {
  return BranchWith(session_id, seq, [&branch_id] { return std::move(branch_id); });
}

platform::Result<std::string> Project::BranchWith(
    std::string_view session_id, session::Seq seq,
    const std::function<std::string()>& make_id) const {
  platform::Result<session::Log> source = Load(session_id);
  if (!source.ok()) return source.error();
  const std::vector<session::Event>& events = source->Events();
  if (events.empty()) {
    return platform::Errorf("store: session {} has no events to branch from", session_id);
  }
  if (seq < 0 || seq >= source->Len()) {
    return platform::Errorf("store: no event {} in session {}", seq, session_id);
  }
  session::Seq boundary = LastCompleteBoundary(events, seq);
  const std::string branch_id = make_id();

  platform::Status s =
      Append(branch_id, std::span<const session::Event>(events.data(), boundary + 1));
  if (!s.ok()) return s.error();

  // Reviews and the origin record are best effort: the branch stands once
  // its events are written.
  platform::Result<std::vector<Review>> reviews = Reviews(session_id);
  if (reviews.ok()) {
    for (const Review& review : *reviews) {
      if (review.assistant_seq < 0 || review.assistant_seq > boundary) continue;
      if (!AppendReview(branch_id, review).ok()) break;
    }
  }
  Origin origin;
  origin.session_id = std::string(session_id);
  origin.at_seq = boundary;
  origin.at = platform::FormatRFC3339UTC(platform::Now());
  (void)WriteJSONFile(BranchPath(branch_id), EncodeOrigin(origin));
  return branch_id;
}

std::optional<Origin> Project::BranchOrigin(std::string_view session_id) const {
  platform::Result<platform::Json> file = ReadJSONFile(BranchPath(session_id));
  if (!file.ok()) return std::nullopt;
  platform::Result<Origin> origin = ReadOrigin(*file);
  if (!origin.ok()) return std::nullopt;
  return *origin;
}

}  // namespace store
