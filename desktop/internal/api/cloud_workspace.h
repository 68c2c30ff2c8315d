// The cloud workspace as the page and the turn runner's cloud tools reach it:
// the proxy route "/api/cloud/{path...}" (Server::cloudWorkspace), the
// server's CloudToolClient operations, the same-origin test and the
// allow-list of workspace paths. Every request goes through
// WorkspaceAccount::WorkspaceJSON of the server's Account.
//
// Texts of the proxy, in the order it checks:
//   403 "workspace requests must come from Varnoc AI Desktop"
//   401 "sign in to Varnoc AI to use your cloud workspace"
//   400 "invalid workspace request"       a path outside the list, a query
//                                         with "\" or "#"
//   405 "method not allowed"              other than GET, POST, PATCH, DELETE
//   400 "workspace requests require bounded JSON"
//                                         a body of kWorkspaceBodyLimit bytes
//                                         or more, or one that is not JSON
// then WorkspaceJSON's error with its status. Answers carry
// "Cache-Control: no-store"; a 204 has no body.
//
// Texts of the cloud tool operations:
//   "sign in to Varnoc AI to use MCP tools"        WorkspaceTools, CallWorkspaceTool
//   "sign in to Varnoc AI to use project files"    WorkspaceRequest
//   "invalid workspace tool request"               WorkspaceRequest outside the list
//   "the tool arguments are not valid JSON"        CallWorkspaceTool
#ifndef VARNOC_DESKTOP_INTERNAL_API_CLOUD_WORKSPACE_H_
#define VARNOC_DESKTOP_INTERNAL_API_CLOUD_WORKSPACE_H_

#include <cstddef>
#include <string_view>

#include "platform/http_handler.h"

namespace api {

// A proxied body must stay below this many bytes.
inline constexpr size_t kWorkspaceBodyLimit = 1'500'000;

// The workspace paths below "/app/v1/workspace/" that may be reached, matched
// in full against the path without a query.
inline constexpr std::string_view kWorkspacePathPattern =
    "^(projects(/[A-Za-z0-9_-]{1,80}(/(files|connections|tasks)(/[A-Za-z0-9_-]{1,80}(/"
    "(test|run|runs)(/[A-Za-z0-9_-]{1,80}(/cancel)?)?)?)?)?)?|connections(/"
    "[A-Za-z0-9_-]{1,80}(/test)?)?|tools(/[A-Za-z0-9_-]{1,100})?|projects/[A-Za-z0-9_-]{1,80}/"
    "tasks/[A-Za-z0-9_-]{1,80}/webhook/(rotate|revoke|test)|(projects/[A-Za-z0-9_-]{1,80}/)?"
    "connections/[A-Za-z0-9_-]{1,80}/oauth/(authorize|disconnect))$";

// True when `path` (below the prefix, without a query) is on the list. The
// expression is compiled when the program starts; a malformed one stops it.
bool WorkspacePathAllowed(std::string_view path);

// The same-origin test of the proxy and the local tasks API: a request fails
// with "Sec-Fetch-Site: cross-site"; without an Origin it passes; otherwise
// the origin passes when it is the window's own (kAppOrigin), or an http or
// https origin whose host (and port) is the request's Host byte for byte.
bool workspaceOrigin(const platform::ServerRequest& r);

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_CLOUD_WORKSPACE_H_
