// The program's record of the registries that appeared in a project's
// settings files while a turn ran: what its commands (or its model's
// writes) put there, however it later reaches a commit.
//
//   SettingsRecord record(store_root);
//   Result<std::unique_ptr<TurnSettings>> turn = record.Begin(root);  // before any command
//   ... boundary::Confinement::Options::project = [&] { return (*turn)->project(); } ...
//   (*turn)->End();  // after the turn's last sandbox ended
//
// A registry value is an http(s) address in one of the settings files
// (".npmrc", ".yarnrc", ".yarnrc.yml", "composer.json"), as a host, port
// and kind (RegistryValuesIn). At a turn's end every value found in those
// files at HEAD, in the index (each of its stages) or in the work tree
// that was not there when the turn began is recorded with its file. The
// committed files are read as git's blobs hold them; the work tree's
// files as they are and decoded the way git would store them (the
// working-tree-encoding the attributes name), so that no conversion of
// .gitattributes (ident, eol, an encoding) hides a value from the record.
//
// A recorded value never counts from the project's files: it counts only
// when the person's own configuration names it (AskRegistries). Values the
// project held before are untouched, so a team registry committed earlier
// keeps working.
//
// The turn's starting values are kept on disk until it ends, in a file
// locked while the turn lives. A turn that begins settles the files of
// turns that died first (the program was killed): what their commands
// wrote since is recorded before anything counts. A turn that still runs
// beside it lends its starting values too: what that turn wrote so far
// does not count for the new one either.
//
// Files, below the program's folder that no command can reach:
//   written-registries           one recorded value a line: FILE TAB ADDRESS
//   written-settings             an older record: one SHA-256 of a settings
//                                file's name and content a line; such a
//                                committed file names nothing
//   turn-settings/ID.start       a live or killed turn's root and its
//                                starting values
//   turn-settings/ID.lock        held while that turn lives
#ifndef VARNOC_INTERNAL_BOUNDARY_SETTINGS_RECORD_H_
#define VARNOC_INTERNAL_BOUNDARY_SETTINGS_RECORD_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/boundary/reachable.h"
#include "platform/file_lock.h"
#include "platform/result.h"

namespace boundary {

// The project's settings files that name registries.
inline constexpr const char* kSettingsNames[] = {".npmrc", ".yarnrc", ".yarnrc.yml",
                                                 "composer.json"};

// The settings files of `root` as committed at its repository's HEAD now:
// read with git (no hooks, no fsmonitor, none of the person's git
// configuration, no filters), the root's own folder in that commit. Nothing
// when `root` is in no repository or it has no commit yet.
std::vector<SettingsFile> CommittedSettings(const std::string& root);

// Every http(s) address in `text` as a host, read through the escapes and
// encodings that the managers' parsers undo (JSON's and YAML's "\u0068",
// "\/", "\x68", a YAML line continuation, UTF-16 and UTF-32 text), each
// once. A superset of what a manager reads from the file.
std::vector<ReachableHost> RegistryValuesIn(std::string_view text);

struct RegistryValue {
  std::string file;  // one of kSettingsNames
  ReachableHost host;

  bool operator==(const RegistryValue&) const = default;
};

// The values in the settings files of `root` now: at HEAD, in the index and
// in the work tree (see above). A file in the work tree is read from a
// descriptor opened without following a link; a link names nothing.
std::vector<RegistryValue> ProjectRegistryValues(const std::string& root);

// One turn's part of the record (SettingsRecord::Begin). Safe from any
// thread.
class TurnSettings {
 public:
  ~TurnSettings();
  TurnSettings(const TurnSettings&) = delete;
  TurnSettings& operator=(const TurnSettings&) = delete;

  // The project's settings for the turn's questions: the files committed
  // at its start (less those the older record names) and the registries
  // commands wrote (the record, and what turns still running wrote).
  const ProjectSettings& project() const { return project_; }

  // Records what appeared since the turn began and removes its starting
  // values. Once; later calls do nothing.
  platform::Status End();

 private:
  friend class SettingsRecord;
  TurnSettings() = default;
  std::string record_;
  std::string root_;
  std::string start_file_;
  std::string lock_file_;
  platform::FileLock lock_;
  std::vector<RegistryValue> start_;
  ProjectSettings project_;
  bool ended_ = false;
};

class SettingsRecord {
 public:
  // `folder`: the program's own folder (the store root).
  explicit SettingsRecord(std::string folder) : folder_(std::move(folder)) {}

  // Settles what killed turns left for `root`, then keeps this turn's
  // starting values on disk. Fails when they cannot be kept: no command
  // may run then.
  platform::Result<std::unique_ptr<TurnSettings>> Begin(const std::string& root) const;

  // The recorded values.
  std::vector<RegistryValue> Written() const;

  // Adds `values` to the record (each once).
  platform::Status Note(const std::vector<RegistryValue>& values) const;

  std::string RecordPath() const;

 private:
  std::string folder_;
};

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_SETTINGS_RECORD_H_
