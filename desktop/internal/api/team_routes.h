// The team routes of the local API: the page's team view reads and changes
// the team state of a project folder through them.
//
//   GET  /api/team?workspace=W                       200 the status read
//   GET  /api/team/artifact?workspace=W&kind=K&id=I  200 the artifact's content
//   GET  /api/team/preview?workspace=W&kind=design&id=I
//                                                    200 the design's prototype page
//   POST /api/team/approve    {"workspace","gate","expected"}  200 status
//   POST /api/team/mode       {"workspace","mode"}             200 status
//   POST /api/team/reference  {"workspace","path"}             200 status
//
// Every request names its folder and gets a team store of its own, made
// with the installation's approval key from the project store's root; the
// routes keep nothing between requests. The state-changing routes take the
// store's lease and fail at once while a team operation of a running turn
// holds it; the reading routes never wait. No answer carries the state's
// seals.
//
// Refusals are {"error": text}:
//   400 "a workspace is required", a folder that cannot be resolved, the
//       status read's failure (GET /api/team); a bad POST body (the reader's
//       or decoder's text, no prefix; the body is read up to 8192 bytes);
//       "reference path is required"; every failure of the reference route
//       (the busy lease included)
//   404 "artifact not found", "a workspace is required" (artifact route);
//       "design not found" (preview route, whatever the cause)
//   409 an artifact changed outside the workflow or at an invalid path; a
//       failure of approve or mode (stale hash, busy lease, unknown mode)
#ifndef VARNOC_DESKTOP_INTERNAL_API_TEAM_ROUTES_H_
#define VARNOC_DESKTOP_INTERNAL_API_TEAM_ROUTES_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "devuvovidu/store.h"
#include "platform/http_handler.h"
#include "platform/http_mux.h"
#include "platform/result.h"

namespace api {

// The byte limit of a team route's JSON body.
inline constexpr size_t kTeamBodyLimit = 8192;

// The headers of the design preview: the model-written prototype runs its
// own inline scripts and styles in a sandbox of a unique origin and reaches
// nothing else.
inline constexpr char kPreviewContentType[] = "text/html; charset=utf-8";
inline constexpr char kPreviewPolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:; "
    "font-src data:; form-action 'none'; base-uri 'none'; sandbox allow-scripts";

// "a workspace is required" for an empty folder; else the team store of
// `workspace` under the approval key of `store_root`.
platform::Result<std::shared_ptr<devuvovidu::Store>> teamStore(std::string_view store_root,
                                                               std::string_view workspace);

// Registers the six team routes on `mux`; `store_root` is the project
// store's root folder.
void addTeamRoutes(platform::ServeMux& mux, std::string store_root);

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_TEAM_ROUTES_H_
