// The record of a release apply, so that one cut off by a kill, a crash or
// a power cut can be finished or undone by the next operation.
//
// The apply writes "release-apply.json" into the team folder (through
// ".release-apply-*.tmp", synced with its folder) before it makes its
// staging folder ".team-apply-<ns>" in the project; it holds the staging
// folder's name, the commit being applied, the release gate hash being
// approved, every change (its path, kind, confined target, and the names in
// the staging folder of the new file and of the old target moved aside),
// the folders the apply makes and those it removes. The record goes only
// after the state that records the applied commit is written.
//
// The next operation under the lease (Store::Locked) reads it and decides
// by the bytes found: when every target holds the release's bytes the apply
// is finished (the applied commit and the release approval are recorded);
// otherwise every file it placed is removed, every original moved aside is
// put back and the folders are mended, and the record stays, marked
// "undone", as the note of what happened until the next apply replaces it.
// A target whose bytes are neither the base's nor the release's was changed
// by the user after the cut: it stays as it is, and its original stays in
// the staging folder.
//
// The record is sealed under the installation's approval key (seal.h, the
// name "release-apply" over the record's encoding without its seal): one
// that does not verify (planted, or copied from elsewhere) is never acted
// on; it is removed, and its staging folder is one without a record.
//
// A staging folder without a record (left by an older version) is removed
// only when each of its files equals the project's or the build's file at
// the path it stood for; otherwise it is kept and named.
#ifndef VARNOC_DEVUVOVIDU_APPLY_RECORD_H_
#define VARNOC_DEVUVOVIDU_APPLY_RECORD_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/source_files.h"
#include "platform/result.h"

namespace devuvovidu {

// The record's name in the team folder, its temporary file's pattern and
// its seal's name.
inline constexpr std::string_view kApplyRecordSealName = "release-apply";
inline constexpr std::string_view kApplyRecordName = "release-apply.json";
inline constexpr std::string_view kApplyRecordTemp = ".release-apply-*.tmp";
// The staging folder's name: this prefix and the Unix time in nanoseconds.
inline constexpr std::string_view kStagingPrefix = ".team-apply-";

// The kinds of change.
inline constexpr std::string_view kChangeAdd = "add";        // the base has no such file
inline constexpr std::string_view kChangeModify = "change";  // the base's file gets new bytes
inline constexpr std::string_view kChangeDelete = "delete";  // the build no longer has it

// One changed path, as the apply and its record see it.
struct ApplyChange {
  std::string path;    // project-relative, "/" separated
  std::string kind;    // kChangeAdd, kChangeModify or kChangeDelete
  std::string target;  // the confined path in the project, relative to it
  std::string aside;   // "old-<i>": where the old target goes; empty when none
  std::string staged;  // "new-<i>": the new file; empty for a deletion
};

// A folder the apply removes (one a new file replaces), with its bits.
struct RemovedFolder {
  std::string path;  // relative to the project folder
  mode_t mode = 0755;
};

struct ApplyRecord {
  std::string stage;      // the staging folder's name in the project folder
  std::string commit;     // the build's commit being applied
  std::string approving;  // the release gate hash approved, when known
  std::vector<ApplyChange> changes;
  std::vector<std::string> made_folders;       // relative, outermost first
  std::vector<RemovedFolder> removed_folders;  // innermost first
  // After a recovery undid the apply: "undone", with how many placed files
  // were removed, how many originals put back, and the paths the user
  // changed after the cut (left as found). Empty while the apply runs.
  std::string outcome;
  int removed = 0;
  int restored = 0;
  std::vector<std::string> kept;
  // The last recovery's failure, when it could neither finish nor undo;
  // the counts and paths above then say what the recoveries had done by
  // then, and the next one goes on from there.
  std::string failure;
  // The seal over the encoding of everything above.
  std::string seal;
};

// The changed paths between the base and the build, in sorted order, with
// their kinds (path and kind only).
std::vector<ApplyChange> ChangedPaths(const SourceMap& base, const SourceMap& built);

// True when some path of `listing` lies below the folder `key`.
bool ListsBelow(const SourceMap& listing, const std::string& key);

// True for a name of the form ".team-apply-<digits>".
bool IsStagingName(std::string_view name);

// The record as JSON indented by two spaces with a final newline; the seal
// member is written only when not empty.
std::string EncodeApplyRecord(const ApplyRecord& record);
platform::Result<ApplyRecord> DecodeApplyRecord(std::string_view text);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_APPLY_RECORD_H_
