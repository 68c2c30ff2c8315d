/*
 * Turns a composer project template into a working application folder, using a marker file to
 * carry progress from one run to the next. runBootstrap settles all refusals about version, marker
 * and composer.json before it runs the command. It then writes "copying" before the first file is
 * copied and "complete" after the last one is created, so a run that stops in between can be
 * repeated. The steps in between tolerate files that already exist, which is what makes the repeat
 * work.
 */
#include "devuvovidu/bootstrap.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "devuvovidu/bootstrap_copy.h"
#include "devuvovidu/file_io.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/patterns.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/time.h"

namespace devuvovidu {
namespace {

// 32 bytes encode to 44 base64 characters: 43 that carry data and one "=".
constexpr size_t kAppKeyBytes = 32;

tools::Result Fail(std::string_view text) { return tools::Error(std::string(text)); }
tools::Result Fail(const platform::Error& err) { return tools::Error(err.text()); }

// Called twice in a full run, first with "copying" and then with "complete", the second write
// taking the place of the first.
platform::Status WriteMarker(const std::string& path, std::string_view status,
                             std::string_view version) {
  platform::JsonWriter w;
  w.BeginObject().Key("status").String(status).Key("version").String(version).EndObject();
  return platform::WriteFileAtomic(path, w.str(), 0600, ".bootstrap-*.tmp");
}

struct Marker {
  std::string status;
  std::string version;
};

// The marker, none when it does not exist. A marker that is not an object
// of texts is "invalid bootstrap marker".
platform::Result<std::optional<Marker>> ReadMarker(const std::string& path) {
  platform::Result<std::string> bytes = ReadRegularFile(path);
  if (!bytes.ok()) {
    if (platform::IsNotExist(bytes.error())) return std::optional<Marker>();
    return bytes.error();
  }
  platform::Result<platform::Json> json = platform::ParseJson(*bytes);
  const platform::Error invalid = platform::Error::New("invalid bootstrap marker");
  if (!json.ok() || !json->is_object()) return invalid;
  Marker marker;
  for (const auto& [key, value] : json->items()) {
    // The type check covers unknown keys too, while an unknown key with a text value is ignored. A
    // missing key leaves its field empty, so {"status":"complete"} parses with version "".
    if (!value.is_string()) return invalid;
    if (key == "status") marker.status = value.get<std::string>();
    if (key == "version") marker.version = value.get<std::string>();
  }
  return std::optional<Marker>(std::move(marker));
}

// Removes the scaffold folder, whatever it holds, when the bootstrap ends.
// The folder's own name is removed, never what a link there points to.
class ScaffoldCleanup {
 public:
  explicit ScaffoldCleanup(std::string path) : path_(std::move(path)) {}
  ~ScaffoldCleanup() { (void)platform::RemoveAll(path_); }
  ScaffoldCleanup(const ScaffoldCleanup&) = delete;
  ScaffoldCleanup& operator=(const ScaffoldCleanup&) = delete;

 private:
  std::string path_;
};

}  // namespace

tools::Result runBootstrap(const platform::Context& ctx, const Store& store,
                           std::string_view version, const BootstrapCommand& command) {
  // The version is placed in the shell command and compared with the marker below, so its form is
  // settled first: "13.*" passes, "13" does not.
  if (!RE2::FullMatch(version, VersionPattern())) {
    return Fail("bootstrap requires a confirmed Laravel version, e.g. 13.*");
  }
  platform::Result<std::string> marker_path = store.Path(kBootstrapMarker);
  if (!marker_path.ok()) return Fail(marker_path.error());
  platform::Result<std::optional<Marker>> marker = ReadMarker(*marker_path);
  if (!marker.ok()) return Fail(marker.error());
  const std::string& root = store.Root();
  if (marker->has_value()) {
    // Compared before the status, so a half-finished copy of another version is refused as well. A
    // marker without a version holds "" and ends here too.
    if ((*marker)->version != version) {
      return Fail(
          "bootstrap version differs from the existing workflow skeleton; revise the plan rather "
          "than replacing it");
    }
    // A finished marker is not enough by itself: if artisan was deleted since, control falls
    // through and composer runs again, and the copy then fills in what is absent.
    if ((*marker)->status != "copying" && skeletonReady(root)) {
      return tools::Text("Laravel skeleton already created and verified by this workflow");
    }
  } else {
    struct stat st;
    // lstat sees a dangling link as present, and an error other than ENOENT also refuses, because
    // absence has not been shown.
    if (::lstat(platform::JoinPath(root, "composer.json").c_str(), &st) == 0 || errno != ENOENT) {
      return Fail("bootstrap will not replace an existing application with composer.json");
    }
  }

  platform::Result<std::string> team = store.Path("");
  if (!team.ok()) return Fail(team.error());
  // The nanosecond clock gives each run its own folder name, apart from one left by an interrupted
  // run.
  const std::string name = fmt::format("scaffold-{}", platform::NowUnixNanos());
  const std::string scaffold_rel = fmt::format("{}/{}", kTeamFolder, name);
  tools::Result created =
      command(ctx, fmt::format("composer create-project laravel/laravel \"{}\" \"{}\" --no-install "
                               "--no-interaction --no-scripts",
                               scaffold_rel, version));
  // Even a failed composer run may leave a partial scaffold behind.
  ScaffoldCleanup cleanup(platform::JoinPath(*team, name));
  if (created.is_error) return created;
  platform::Result<std::string> scaffold = SafePath(root, scaffold_rel);
  if (!scaffold.ok()) return Fail(scaffold.error());
  // Checked before the marker is written, so an incomplete composer run on a new project leaves no
  // marker behind.
  if (!skeletonReady(*scaffold)) {
    return Fail(
        "Composer did not produce a complete Laravel skeleton (composer.json, artisan, "
        "bootstrap/app.php)");
  }
  // Must precede the copy: once composer.json is in the root, a retry without a marker would be
  // refused as an existing application.
  if (platform::Status s = WriteMarker(*marker_path, "copying", version); !s.ok())
    return Fail(s.error());
  if (platform::Status s = copyScaffold(root, *scaffold); !s.ok()) return Fail(s.error());

  platform::Result<std::string> example_path = SafePath(root, ".env.example");
  if (!example_path.ok()) return Fail(example_path.error());
  platform::Result<std::string> example = ReadRegularFile(*example_path);
  // A template without .env.example is accepted, and then no .env is made.
  if (example.ok()) {
    std::optional<std::string> key = platform::TryRandomBytes(kAppKeyBytes);
    if (!key) return Fail("secure random source unavailable");
    platform::Result<std::string> env_path = SafePath(root, ".env");
    if (!env_path.ok()) return Fail(env_path.error());
    platform::Status s = WriteNewFile(*env_path, envWithKey(*example, *key), 0600);
    // An existing .env wins and the new key is dropped, so a resumed run does not change a key
    // already in use.
    if (!s.ok() && !platform::IsExist(s.error())) return Fail(s.error());
  } else if (!platform::IsNotExist(example.error())) {
    return Fail(example.error());
  }

  platform::Result<std::string> sqlite = SafePath(root, "database/database.sqlite");
  if (!sqlite.ok()) return Fail(sqlite.error());
  // Not-exist is tolerated next to exist: without a database folder there is nowhere to put the
  // file, and the bootstrap goes on.
  if (platform::Status s = WriteNewFile(*sqlite, "", 0600);
      !s.ok() && !platform::IsExist(s.error()) && !platform::IsNotExist(s.error())) {
    return Fail(s.error());
  }

  // Last on purpose, since a failure in an earlier step must leave "copying" for the next run to
  // resume.
  if (platform::Status s = WriteMarker(*marker_path, "complete", version); !s.ok()) {
    return Fail(s.error());
  }
  return tools::Text(fmt::format(
      "Created official Laravel {} skeleton, preserving existing files. Dependencies are "
      "installed by approved task checks.",
      version));
}

}  // namespace devuvovidu
