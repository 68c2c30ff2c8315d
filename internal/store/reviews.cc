// Review logs: AppendReview and Reviews of Project.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <utility>

#include "internal/store/line_appender.h"
#include "internal/store/line_reader.h"
#include "internal/store/project.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace store {

using platform::Result;
using platform::Status;

// Adds one state of a turn as a new line. Earlier states stay in the log, and Reviews picks the
// last one per turn.
Status Project::AppendReview(std::string_view session_id, const Review& review) const {
  std::string line = EncodeReview(review);
  line.push_back('\n');
  // The line feed counts towards the limit, so the JSON itself may take at most kMaxLineBytes - 1
  // bytes. Checking before the open means a refused record creates no file.
  if (line.size() > kMaxLineBytes) {
    return platform::Wrapf(platform::Errorf("a record of {} bytes does not fit the {}-byte line "
                                            "limit",
                                            line.size(), kMaxLineBytes),
                           "store: encoding review");
  }
  Result<LineAppender> file = LineAppender::Open(ReviewPath(session_id));
  if (!file.ok()) return platform::Wrapf(file.error(), "store: opening review log");
  Status s = file->Lock();
  if (!s.ok()) return platform::Wrapf(s.error(), "store: locking review log");
  // Must run under the lock: without it, another writer's unfinished line would look like a torn
  // tail and be cut off.
  s = file->RepairTail();
  if (!s.ok()) return platform::Wrapf(s.error(), "store: repairing review log");
  s = file->Write(line);
  if (!s.ok()) return platform::Wrapf(s.error(), "store: writing review");
  s = file->Sync();
  if (!s.ok()) return platform::Wrapf(s.error(), "store: syncing review log");
  return platform::OkStatus();
}

Result<std::vector<Review>> Project::Reviews(std::string_view session_id) const {
  std::string path = ReviewPath(session_id);
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    // A session without a review log simply has no reviews.
    if (err == ENOENT) return std::vector<Review>{};
    return platform::Wrapf(platform::PathError("open", path, err), "store: opening review log");
  }
  std::vector<Review> reviews;
  std::unordered_map<std::string, size_t> place;  // turn key -> index in `reviews`
  LineReader reader(fd.get());
  std::string_view line;
  while (reader.Next(&line)) {
    line = platform::TrimSpace(line);
    if (line.empty()) continue;
    Result<platform::Json> json = platform::ParseJson(line);
    // Damage ends the reading but is not an error; the reviews gathered so far are returned.
    if (!json.ok()) break;
    Result<Review> review = ReadReview(*json);
    if (!review.ok()) break;
    // For a known key emplace changes nothing and yields the old index, so a newer state
    // overwrites its turn in place and the order of first appearance holds.
    auto [it, inserted] = place.emplace(TurnKey(*review), reviews.size());
    if (inserted) {
      reviews.push_back(std::move(*review));
    } else {
      reviews[it->second] = std::move(*review);
    }
  }
  // Next also returns false on a read failure, so this separates that from the normal end.
  if (reader.error()) return platform::Wrapf(reader.error(), "store: reading review log");
  return reviews;
}

}  // namespace store
