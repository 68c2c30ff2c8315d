// Project: the sessions, reviews and branches of one workspace.
//
// A project folder (under the store root's "projects", named by the project
// id) holds "project.json", the folder "sessions" and the branch origin files
// ("<branch id>.branch.json"). In "sessions" each session has its event log
// "<session name>.jsonl" and its review log "<session name>.review.jsonl",
// where the session name is SessionName(session id).
//
// A Project is a plain value that holds no open file: every call opens what
// it needs and closes it on every exit. Writers of a log serialise on an OFD
// lock of the file (see LineAppender); readers take none and skip a last line
// still being written.
//
// Event log lines are compact JSON objects with the keys, in this order,
// "seq", "type", "time", "payload" (left out when absent), "surface" ("Kind",
// "Start", "End"; left out when absent) and "sources" (left out when empty).
#ifndef VARNOC_INTERNAL_STORE_PROJECT_H_
#define VARNOC_INTERNAL_STORE_PROJECT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/session/event.h"
#include "internal/session/log.h"
#include "internal/store/branch.h"
#include "internal/store/origin.h"
#include "internal/store/review.h"
#include "platform/result.h"
#include "platform/time.h"

namespace store {

// One entry of a session listing.
struct Info {
  std::string id;             // the session name
  platform::SysTime updated;  // modification time of the event log
  int64_t events = 0;         // leading lines that decode as event records
  std::string preview;        // from the first user message with text
};

class Project {
 public:
  Project() = default;

  // The resolved workspace path.
  const std::string& workspace() const { return workspace_; }
  // The project id: the first 8 bytes of SHA-256 of workspace(), in hex.
  const std::string& id() const { return id_; }

  // Appends the events' records to the session's event log and syncs it:
  // every event is on disk once this returns without error. No events: no
  // file is touched. A torn last line left by a crash is cut off first.
  // Errors: "store: opening <path>: ...", "store: locking <path>: ...",
  // "store: repairing <path>: ...", "store: encoding event <seq>: ..." (a
  // line the reader could not read back; nothing of the call is written),
  // "store: writing event <seq>: ...", "store: syncing <path>: ...".
  platform::Status Append(std::string_view session_id,
                          std::span<const session::Event> events) const;
  platform::Status Append(std::string_view session_id, const session::Event& event) const;

  // Replays the session's event log into a new log (system clock, no
  // observer). Events are numbered by position and stamped with the time of
  // loading; stored "seq", "time" and "sources" are not carried over. Ends
  // quietly at the first line that is not an event record, and skips blank
  // lines and an incomplete last line. Errors: "store: opening <path>: ..."
  // (a missing session too), "store: reading <path>: ..." (a line over 8 MiB
  // included), "store: decoding the payload of <type>: ...", "store:
  // replaying event <seq>: ...".
  //
  // When `stopped_early` is given, it is set to whether the reading ended at
  // a complete line that is not an event record, so that lines after it were
  // left unread (an incomplete last line does not count). A writer must not
  // append to such a log: what it adds could never be read back.
  platform::Result<session::Log> Load(std::string_view session_id,
                                      bool* stopped_early = nullptr) const;

  // The sessions, newest first. A missing "sessions" folder gives none;
  // another listing failure "store: reading <folder>: ...".
  platform::Result<std::vector<Info>> Sessions() const;

  // Removes the session's event log and review log (a missing one is fine;
  // the branch origin file stays). Errors: "store: removing session <id>:
  // ...", "store: removing review log for session <id>: ...".
  platform::Status Delete(std::string_view session_id) const;

  // Appends one review record and syncs the review log. Errors: "store:
  // opening review log: ...", "store: locking review log: ...", "store:
  // repairing review log: ...", "store: encoding review: ...", "store:
  // writing review: ...", "store: syncing review log: ...".
  platform::Status AppendReview(std::string_view session_id, const Review& review) const;

  // The latest record of every turn (by TurnKey), in the order in which the
  // turns first appear. Ends quietly at the first line that does not decode.
  // A missing log gives none. Errors: "store: opening review log: ...",
  // "store: reading review log: ...".
  platform::Result<std::vector<Review>> Reviews(std::string_view session_id) const;

  // Copies the session up to the last complete boundary at or before `seq`
  // (see LastCompleteBoundary) into a new session named by a new branch id,
  // with the reviews of the copied turns, and writes the branch's origin
  // file. Gives the new id. Errors: those of Load, "store: session <id> has
  // no events to branch from", "store: no event <seq> in session <id>" and
  // those of Append; copying reviews and writing the origin are best effort.
  platform::Result<std::string> Branch(std::string_view session_id, session::Seq seq) const;
  // Branch with a branch id of the caller's choosing (a fresh one: an
  // existing session of that id would be appended to).
  platform::Result<std::string> BranchAs(std::string_view session_id, session::Seq seq,
                                         std::string branch_id) const;
  // The random source Branch draws its ids from (see NewBranchID); the
  // system's secure source unless set.
  void SetRandomSource(RandomSource random) { random_ = std::move(random); }

  // The origin of a branch, or nullopt when its file is missing or broken.
  std::optional<Origin> BranchOrigin(std::string_view session_id) const;

  // The paths of a session's files.
  std::string SessionPath(std::string_view session_id) const;
  std::string ReviewPath(std::string_view session_id) const;
  std::string BranchPath(std::string_view session_id) const;

 private:
  friend class Store;
  Project(std::string dir, std::string workspace, std::string id)
      : dir_(std::move(dir)), workspace_(std::move(workspace)), id_(std::move(id)) {}

  // Branch and BranchAs: the id is made once the source session has passed
  // its checks.
  platform::Result<std::string> BranchWith(std::string_view session_id, session::Seq seq,
                                           const std::function<std::string()>& make_id) const;

  std::string dir_;
  std::string workspace_;
  std::string id_;
  RandomSource random_ = SecureRandom;
};

}  // namespace store

#endif  // VARNOC_INTERNAL_STORE_PROJECT_H_
