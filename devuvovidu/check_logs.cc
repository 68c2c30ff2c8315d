/*
 * Keeps the evidence of checks and finished runs as files in the team folder, and cuts check
 * output down to a short form. A check's raw output goes to a log under one size limit, while the
 * returned Check carries a compacted copy under another, together with the log's path. Both ways
 * of storing evidence vet the ids first, then share one helper that makes the folder and writes
 * the file.
 */
#include "devuvovidu/check_logs.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "devuvovidu/file_io.h"
#include "devuvovidu/store.h"
#include "devuvovidu/truncate.h"
#include "platform/files.h"
#include "platform/json.h"

namespace devuvovidu {
namespace {

constexpr std::string_view kStackTrace = "\nStack trace:";
constexpr std::string_view kBodyOmitted = "\n[body omitted; see log]\n";

// Drops the stack trace first, so a 3000-byte message whose trace starts at 900 is kept whole up
// to there. What is still over 1200 bytes keeps its first 500 and last 650 around the 25-byte
// marker, 1175 in all, so the result is always within the limit.
std::string ShortenMessage(std::string message) {
  size_t trace = message.find(kStackTrace);
  if (trace != std::string::npos) message.resize(trace);
  if (message.size() <= 1200) return message;
  std::string out = message.substr(0, 500);
  out += kBodyOmitted;
  out += message.substr(message.size() - 650);
  return out;
}

// The parts of an evidence file's name come from ids that the state file
// holds; one that could name another folder is refused.
platform::Status CheckNamePart(std::string_view part) {
  // Refusing a leading dot rules out ".." as well as hidden names, and a NUL would end the path
  // early in system calls.
  if (part.empty() || part.front() == '.' || part.find_first_of("/\\") != std::string_view::npos ||
      part.find('\0') != std::string_view::npos) {
    return platform::Errorf("invalid evidence file name {}", part);
  }
  return platform::OkStatus();
}

// The team-folder file `rel`, created exclusively (mode 0600) in its folder
// (mode 0700).
platform::Status WriteEvidence(const Store& store, const std::string& rel, std::string_view data) {
  platform::Result<std::string> path = store.Path(rel);
  if (!path.ok()) return path.error();
  if (platform::Status s = platform::MakeDirs(platform::DirName(*path), 0700); !s.ok()) return s;
  return WriteNewFile(*path, data, 0600);
}

}  // namespace

// Only a JSON object whose "tool" is "phpunit" is reshaped; other output is just truncated.
// Messages are shortened before the overall cut, so one long failure does not use up the room of
// those after it. Entries without a text message stay as they are.
std::string compactCheckOutput(std::string_view output) {
  platform::Result<platform::Json> first = platform::DecodeFirstJson(output);
  if (first.ok() && first->is_object()) {
    auto tool = first->find("tool");
    if (tool != first->end() && tool->is_string() && tool->get<std::string>() == "phpunit") {
      auto failures = first->find("failures");
      if (failures != first->end() && failures->is_array()) {
        for (platform::Json& failure : *failures) {
          if (!failure.is_object()) continue;
          auto message = failure.find("message");
          if (message == failure.end() || !message->is_string()) continue;
          *message = ShortenMessage(message->get<std::string>());
        }
      }
      return truncate(platform::WriteJson(*first), kCheckOutputBytes);
    }
  }
  return truncate(output, kCheckOutputBytes);
}

// A check that did not pass is still a successful call with `passed` false; an error means that
// the name was refused or the log could not be written. Attempt and number keep the logs of one
// check apart, as in "checks/lint-2-1.log".
platform::Result<Check> Store::recordCheck(std::string_view name, int64_t attempt, int64_t number,
                                           std::string_view command, std::string_view output,
                                           bool passed) const {
  if (platform::Status s = CheckNamePart(name); !s.ok()) return s.error();
  const std::string rel = fmt::format("checks/{}-{}-{}.log", name, attempt, number);
  if (platform::Status s = WriteEvidence(*this, rel, truncate(output, kCheckLogBytes)); !s.ok()) {
    return s.error();
  }
  Check check;
  check.log = ".quarnel/team/" + rel;
  check.command = std::string(command);
  check.passed = passed;
  check.output = compactCheckOutput(output);
  return check;
}

platform::Status Store::archiveRun(std::string_view task_id, Run& run) const {
  if (platform::Status s = CheckNamePart(task_id); !s.ok()) return s;
  if (platform::Status s = CheckNamePart(run.id); !s.ok()) return s;
  const std::string rel = fmt::format("runs/{}-{}.json", task_id, run.id);
  // Resolved here as well as in WriteEvidence, so that a bad path returns before the caller's run
  // is changed.
  platform::Result<std::string> path = Path(rel);
  if (!path.ok()) return path.error();
  // Set before WriteRun, so the run is serialised with its archive path already in place.
  run.archive = ".quarnel/team/" + rel;
  platform::JsonWriter w(2);
  WriteRun(w, run);
  return WriteEvidence(*this, rel, w.str());
}

}  // namespace devuvovidu
