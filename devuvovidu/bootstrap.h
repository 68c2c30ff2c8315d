// The scoped bootstrap: the Laravel application skeleton that a scoped
// foundation task may ask for, created from the framework's own project
// template in a scaffold folder and copied into the project folder without
// replacing anything that is already there.
//
//   .quarnel/team/bootstrap.json        the marker, mode 0600:
//                                       {"status":"copying"|"complete","version":"13.*"}
//   .quarnel/team/scaffold-<unix ns>/   composer's output; exists only while
//                                       one bootstrap runs
//
// The steps: check the version; read the marker (a different version is
// refused for good, a complete one with the skeleton still present succeeds
// at once, "copying" resumes); without a marker refuse a project that holds
// composer.json; run `composer create-project` through the runner's command
// path with the guard consulted; require a whole skeleton in the scaffold;
// mark "copying"; copy the scaffold (skipping links, ".git", ".quarnel",
// ".env" and ".env.*" but ".env.example"; never replacing a file); create
// ".env" from ".env.example" with a fresh key; create an empty
// database/database.sqlite; mark "complete". Modes are set explicitly,
// whatever the umask: folders 0755, copied files 0644, ".env",
// database.sqlite and the marker 0600.
//
// Texts a caller can see (every failure is an error result):
//   "bootstrap requires a confirmed Laravel version, e.g. 13.*"
//   "invalid bootstrap marker"
//   "bootstrap version differs from the existing workflow skeleton; revise the plan rather than
//   replacing it" "Laravel skeleton already created and verified by this workflow" (success)
//   "bootstrap will not replace an existing application with composer.json"
//   the command path's own error result ("verification denied: <reason>", ...)
//   "Composer did not produce a complete Laravel skeleton (composer.json, artisan,
//   bootstrap/app.php)" "bootstrap destination <path> is not a regular file" "Created official
//   Laravel <version> skeleton, preserving existing files.
//    Dependencies are installed by approved task checks."                   (success)
//   and the text of any failed file operation.
#ifndef VARNOC_DEVUVOVIDU_BOOTSTRAP_H_
#define VARNOC_DEVUVOVIDU_BOOTSTRAP_H_

#include <functional>
#include <string>
#include <string_view>

#include "devuvovidu/store.h"
#include "internal/tools/tool.h"
#include "platform/context.h"

namespace devuvovidu {

// The marker's name in the team folder.
inline constexpr std::string_view kBootstrapMarker = "bootstrap.json";

// Runs one shell command in the project folder and gives the shell tool's
// result: the runner's command path with the guard consulted
// (Runtime::executeCommand with the skip-guard flag clear).
using BootstrapCommand =
    std::function<tools::Result(const platform::Context& ctx, const std::string& command)>;

// The bootstrap of `version` in the project folder of `store`, under the
// caller's hold of the store. One text block; the error flag on failure.
tools::Result runBootstrap(const platform::Context& ctx, const Store& store,
                           std::string_view version, const BootstrapCommand& command);

// True when composer.json, artisan and bootstrap/app.php are regular files
// in `folder`, each confined to it (links inside it are followed).
bool skeletonReady(std::string_view folder);

// The project's ".env" text made from ".env.example": every line
// "APP_KEY=..." becomes "APP_KEY=base64:" and the standard base64 form of
// `key`; every other line stays as it is.
std::string envWithKey(std::string_view example, std::string_view key);

// The standard base64 form (RFC 4648 alphabet with "=" padding).
std::string StandardBase64(std::string_view bytes);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_BOOTSTRAP_H_
