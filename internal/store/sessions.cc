// Session event logs: Append, Load, Sessions and Delete of Project.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/session/encoding.h"
#include "internal/session/record_decoder.h"
#include "internal/store/line_appender.h"
#include "internal/store/line_reader.h"
#include "internal/store/names.h"
#include "internal/store/preview.h"
#include "internal/store/project.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/time.h"

namespace store {

namespace {

using platform::Result;
using platform::Status;

constexpr std::string_view kLogSuffix = ".jsonl";
constexpr std::string_view kReviewSuffix = ".review.jsonl";
// What loading expects an event record to take, to size the log at once.
constexpr size_t kTypicalRecordBytes = 256;

// Reads event records from the start of a log: the number of leading lines
// that decode as records, and the preview of the first user message that
// gives one.
struct Summary {
  std::string preview;
  int64_t events = 0;
};

Summary Summarise(int fd) {
  Summary summary;
  bool have_preview = false;
  LineReader reader(fd);
  std::string_view line;
  while (reader.Next(&line)) {
    Result<platform::Json> json = platform::ParseJson(line);
    if (!json.ok()) break;
    Result<session::EventRecord> record = session::ReadEventRecord(*json);
    if (!record.ok()) break;
    ++summary.events;
    if (have_preview || record->event.type != session::kUserMessage) continue;
    Result<session::Message> message = session::ReadMessage(record->payload);
    if (!message.ok()) continue;
    std::string text = FirstText(*message);
    if (!text.empty()) {
      summary.preview = std::move(text);
      have_preview = true;
    }
  }
  return summary;
}

platform::Error TooLong(size_t bytes) {
  return platform::Errorf("a record of {} bytes does not fit the {}-byte line limit", bytes,
                          kMaxLineBytes);
}

}  // namespace

std::string Project::SessionPath(std::string_view session_id) const {
  return platform::JoinPath(platform::JoinPath(dir_, "sessions"),
                            SessionName(session_id) + std::string(kLogSuffix));
}

std::string Project::ReviewPath(std::string_view session_id) const {
  return platform::JoinPath(platform::JoinPath(dir_, "sessions"),
                            SessionName(session_id) + std::string(kReviewSuffix));
}

std::string Project::BranchPath(std::string_view session_id) const {
  return platform::JoinPath(dir_, SessionName(session_id) + ".branch.json");
}

Status Project::Append(std::string_view session_id, const session::Event& event) const {
  return Append(session_id, std::span<const session::Event>(&event, 1));
}

Status Project::Append(std::string_view session_id, std::span<const session::Event> events) const {
  if (events.empty()) return platform::OkStatus();
  // Every record is encoded before the file is touched, so a record that
  // could not be read back costs nothing of the call.
  std::vector<std::string> lines;
  lines.reserve(events.size());
  for (const session::Event& event : events) {
    std::string line = session::EncodeEvent(event);
    line.push_back('\n');
    if (line.size() > kMaxLineBytes) {
      return platform::Wrapf(TooLong(line.size()), "store: encoding event {}", event.seq);
    }
    lines.push_back(std::move(line));
  }

  std::string path = SessionPath(session_id);
  Result<LineAppender> file = LineAppender::Open(path);
  if (!file.ok()) return platform::Wrapf(file.error(), "store: opening {}", path);
  Status s = file->Lock();
  if (!s.ok()) return platform::Wrapf(s.error(), "store: locking {}", path);
  s = file->RepairTail();
  if (!s.ok()) return platform::Wrapf(s.error(), "store: repairing {}", path);
  for (size_t i = 0; i < lines.size(); ++i) {
    s = file->Write(lines[i]);
    if (!s.ok()) return platform::Wrapf(s.error(), "store: writing event {}", events[i].seq);
  }
  s = file->Sync();
  if (!s.ok()) return platform::Wrapf(s.error(), "store: syncing {}", path);
  return platform::OkStatus();
}

Result<session::Log> Project::Load(std::string_view session_id, bool* stopped_early) const {
  if (stopped_early != nullptr) *stopped_early = false;
  std::string path = SessionPath(session_id);
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return platform::Wrapf(platform::PathError("open", path, errno), "store: opening {}", path);
  }
  session::Log log;
  // Records take a few hundred bytes each; a log that turns out larger
  // grows as usual.
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    log.Reserve(static_cast<size_t>(st.st_size) / kTypicalRecordBytes);
  }
  // The records are parsed in the reader's buffer, which keeps the bytes the
  // parser reads past a line.
  LineReader reader(fd.get(), kMaxLineBytes, session::kRecordPadding);
  // Every event gets the time of loading, read once: a clock reading per
  // event costs more than decoding a short one.
  const int64_t now = platform::NowUnixMillis();
  session::RecordDecoder decoder;
  std::string_view line;
  while (reader.Next(&line)) {
    line = platform::TrimSpace(line);
    if (line.empty()) continue;
    // The records the store writes straight from simdjson into the log; any
    // other line through the generic reader, which gives the same result.
    session::Seq stored_seq = 0;
    Result<bool> decoded = log.ReplayDecoded(
        [&](session::Event* event) {
          if (!decoder.DecodeInto(line, event)) return false;
          stored_seq = event->seq;
          return true;
        },
        now);
    if (!decoded.ok()) {
      return platform::Wrapf(decoded.error(), "store: replaying event {}", stored_seq);
    }
    if (*decoded) continue;
    Result<platform::Json> json = platform::ParseJson(line);
    Result<session::EventRecord> record =
        json.ok() ? session::ReadEventRecord(*json) : Result<session::EventRecord>(json.error());
    if (!record.ok()) {
      if (stopped_early != nullptr) *stopped_early = true;
      break;
    }
    const session::Event& stored = record->event;
    Result<session::Payload> payload = session::ReadPayload(stored.type, record->payload);
    if (!payload.ok()) {
      return platform::Wrapf(payload.error(), "store: decoding the payload of {}", stored.type);
    }
    platform::Status replayed =
        log.Replay(stored.type, std::move(*payload), stored.surface, {}, now);
    if (!replayed.ok()) {
      return platform::Wrapf(replayed.error(), "store: replaying event {}", stored.seq);
    }
  }
  if (reader.error()) return platform::Wrapf(reader.error(), "store: reading {}", path);
  return log;
}

Result<std::vector<Info>> Project::Sessions() const {
  std::string folder = platform::JoinPath(dir_, "sessions");
  Result<std::vector<std::string>> names = platform::ListDir(folder);
  if (!names.ok()) {
    if (platform::IsNotExist(names.error())) return std::vector<Info>{};
    return platform::Wrapf(names.error(), "store: reading {}", folder);
  }
  std::vector<Info> sessions;
  for (const std::string& name : *names) {
    if (!platform::EndsWith(name, kLogSuffix) || platform::EndsWith(name, kReviewSuffix)) continue;
    std::string path = platform::JoinPath(folder, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    Info info;
    info.id = name.substr(0, name.size() - kLogSuffix.size());
    info.updated = platform::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) {
      Summary summary = Summarise(fd.get());
      info.events = summary.events;
      info.preview = std::move(summary.preview);
    }
    sessions.push_back(std::move(info));
  }
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const Info& a, const Info& b) { return a.updated > b.updated; });
  return sessions;
}

Status Project::Delete(std::string_view session_id) const {
  std::string path = SessionPath(session_id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return platform::Wrapf(platform::PathError("remove", path, errno), "store: removing session {}",
                           session_id);
  }
  path = ReviewPath(session_id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return platform::Wrapf(platform::PathError("remove", path, errno),
                           "store: removing review log for session {}", session_id);
  }
  return platform::OkStatus();
}

}  // namespace store
