/*
 * Relays calls about the user's cloud workspace to the account service, for the page over HTTP and
 * for cloud tools by direct method calls. The HTTP handler refuses bad requests step by step,
 * rewrites the query and passes on the service's status. The tool methods build or check a path
 * themselves and hand back only JSON text or an error, without the status. Both kinds append to
 * one fixed prefix and find the account through the server's acct_ member.
 */
#include "desktop/internal/api/cloud_workspace.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/internal/api/app_origin.h"
#include "desktop/internal/api/json_http.h"
#include "desktop/internal/api/server.h"
#include "platform/json.h"
#include "platform/url.h"
#include "re2/re2.h"

namespace api {

namespace {

constexpr std::string_view kWorkspacePrefix = "/app/v1/workspace/";

// Compiled while the program starts, shared read-only afterwards.
const re2::RE2& PathPattern() {
  // The first call runs the lambda once, and C++ makes other threads wait for it. The object is
  // never deleted, so the reference stays valid until the process ends.
  static const re2::RE2* pattern = [] {
    auto* compiled =
        new re2::RE2(re2::StringPiece(kWorkspacePathPattern.data(), kWorkspacePathPattern.size()));
    if (!compiled->ok()) {
      std::fprintf(stderr, "api: the workspace path list does not compile: %s\n",
                   compiled->error().c_str());
      std::abort();
    }
    return compiled;
  }();
  return *pattern;
}

// Binding this reference calls PathPattern during static initialization, which moves the abort for
// a malformed pattern ahead of the first request.
[[maybe_unused]] const re2::RE2& kCompiledAtStart = PathPattern();

// The server's Account as a WorkspaceAccount, or null.
WorkspaceAccount* WorkspaceOf(const std::shared_ptr<Account>& account) {
  // A null account and one without the WorkspaceAccount interface both give null. The pointer is
  // borrowed and lasts only as long as the account.
  return dynamic_cast<WorkspaceAccount*>(account.get());
}

platform::Result<std::string> ReplyOf(WorkspaceReply reply) {
  if (!reply.error.ok()) return reply.error;
  return std::move(reply.json);
}

}  // namespace

bool WorkspacePathAllowed(std::string_view path) {
  return re2::RE2::FullMatch(re2::StringPiece(path.data(), path.size()), PathPattern());
}

bool workspaceOrigin(const platform::ServerRequest& r) {
  // Comes before the missing-Origin case, so a cross-site request that carries no Origin is still
  // refused.
  if (r.headers.Get("Sec-Fetch-Site") == "cross-site") return false;
  std::string origin = r.headers.Get("Origin");
  if (origin.empty()) return true;
  // The window's own pages; no browser page can carry this origin.
  if (origin == kAppOrigin) return true;
  platform::Result<platform::Url> url = platform::ParseUrl(origin);
  if (!url.ok()) return false;
  if (url->scheme != "http" && url->scheme != "https") return false;
  return url->has_authority && !url->host.empty() && url->host == r.headers.Get("Host");
}

void Server::cloudWorkspace(platform::ResponseWriter& w, platform::ServerRequest& r) {
  if (!workspaceOrigin(r)) {
    writeError(w, 403, "workspace requests must come from Varnoc AI Desktop");
    return;
  }
  // The copy shares ownership until the handler returns, because workspace is a plain pointer into
  // the same object.
  std::shared_ptr<Account> account = acct_;
  WorkspaceAccount* workspace = WorkspaceOf(account);
  if (workspace == nullptr || !account->SignedIn()) {
    writeError(w, 401, "sign in to Varnoc AI to use your cloud workspace");
    return;
  }
  std::string path = r.PathValue("path");
  // The path is judged before the method, so a PUT to an unlisted path gets 400, not 405. The
  // query is searched while still encoded: "a=%5C" passes, a literal backslash does not.
  if (!WorkspacePathAllowed(path) || r.raw_query.find_first_of("\\#") != std::string::npos) {
    writeError(w, 400, "invalid workspace request");
    return;
  }
  if (r.method != "GET" && r.method != "POST" && r.method != "PATCH" && r.method != "DELETE") {
    writeError(w, 405, "method not allowed");
    return;
  }
  std::string_view body = r.body ? std::string_view(*r.body) : std::string_view();
  // The size is compared first, which spares parsing an oversized body. An empty body skips the
  // JSON check, so requests without one pass.
  if (body.size() >= kWorkspaceBodyLimit || (!body.empty() && !platform::IsValidJson(body))) {
    writeError(w, 400, "workspace requests require bounded JSON");
    return;
  }
  platform::Result<platform::QueryValues> query = platform::ParseQuery(r.raw_query);
  if (!query.ok()) {
    writeError(w, 400, "invalid workspace request");
    return;
  }
  // The service's account_id follows from the account key handed to WorkspaceJSON, not from the
  // page's query. Erasing drops all values of a name: "account_id=x&download=1&page=2&download=2"
  // leaves "page=2".
  query->erase("account_id");
  query->erase("download");
  std::string service_path = std::string(kWorkspacePrefix) + path;
  if (std::string encoded = platform::EncodeQuery(*query); !encoded.empty()) {
    service_path += "?" + encoded;
  }
  WorkspaceReply reply = workspace->WorkspaceJSON(r.context, r.method, service_path,
                                                  r.headers.Get("X-Quarnel-Account"), body,
                                                  r.headers.Get("Idempotency-Key"));
  if (!reply.error.ok()) {
    writeError(w, reply.status, reply.error);
    return;
  }
  w.headers().Set("Content-Type", "application/json");
  w.headers().Set("Cache-Control", "no-store");
  w.WriteHeader(reply.status);
  // The reply to a 204 can still hold "{}" as its text, which must not be written because a 204
  // has no body.
  if (reply.status != 204) (void)w.Write(reply.json);
}

platform::Result<std::string> Server::WorkspaceTools(const platform::Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view account_key,
                                                     const std::vector<std::string>& connection_ids,
                                                     bool scheduled,
                                                     const std::vector<std::string>& tool_names) {
  WorkspaceAccount* workspace = WorkspaceOf(acct_);
  if (workspace == nullptr) return platform::Errorf("sign in to Varnoc AI to use MCP tools");
  platform::QueryValues query;
  query["project_id"] = {std::string(project_id)};
  if (!connection_ids.empty()) query["connection_ids[]"] = connection_ids;
  if (!tool_names.empty()) query["tool_names[]"] = tool_names;
  if (scheduled) query["scheduled"] = {"1"};
  return ReplyOf(workspace->WorkspaceJSON(
      ctx, "GET", std::string(kWorkspacePrefix) + "tools?" + platform::EncodeQuery(query),
      account_key, "", ""));
}

platform::Result<std::string> Server::CallWorkspaceTool(
    const platform::Context& ctx, std::string_view project_id, std::string_view account_key,
    const std::vector<std::string>& connection_ids, std::string_view tool_name,
    std::string_view arguments, std::string_view idempotency_key, bool scheduled,
    const std::vector<std::string>& tool_names) {
  WorkspaceAccount* workspace = WorkspaceOf(acct_);
  if (workspace == nullptr) return platform::Errorf("sign in to Varnoc AI to use MCP tools");
  // Raw would write text that is not JSON as a string; such arguments are
  // refused instead.
  if (!arguments.empty() && !platform::IsValidJson(arguments)) {
    return platform::Errorf("the tool arguments are not valid JSON");
  }
  platform::JsonWriter json;
  json.BeginObject();
  // Raw copies the text as it stands, so the caller's key order survives. Empty arguments come out
  // as null.
  json.Key("arguments").Raw(arguments);
  json.Key("connection_ids");
  if (connection_ids.empty()) {
    json.Null();
  } else {
    json.BeginArray();
    for (const std::string& id : connection_ids) json.String(id);
    json.EndArray();
  }
  json.Key("project_id").String(project_id);
  json.Key("scheduled").Bool(scheduled);
  // A scheduled run always names its chosen tools, perhaps none; an
  // interactive turn names them only when it has a selection.
  if (scheduled || !tool_names.empty()) {
    json.Key("tool_names").BeginArray();
    for (const std::string& name : tool_names) json.String(name);
    json.EndArray();
  }
  json.EndObject();
  // Escaping keeps the tool name within one path segment: "a b/c" becomes "a%20b%2Fc".
  return ReplyOf(workspace->WorkspaceJSON(
      ctx, "POST", std::string(kWorkspacePrefix) + "tools/" + platform::PathEscape(tool_name),
      account_key, json.str(), idempotency_key));
}

platform::Result<std::string> Server::WorkspaceRequest(
    const platform::Context& ctx, std::string_view method, std::string_view path,
    std::string_view account_key, std::string_view body, std::string_view idempotency_key) {
  // Listed paths hold only letters, digits, "_", "-" and "/", so the path is appended without
  // escaping, and one with a query fails here.
  if (!WorkspacePathAllowed(path)) return platform::Errorf("invalid workspace tool request");
  WorkspaceAccount* workspace = WorkspaceOf(acct_);
  if (workspace == nullptr) return platform::Errorf("sign in to Varnoc AI to use project files");
  return ReplyOf(workspace->WorkspaceJSON(ctx, method,
                                          std::string(kWorkspacePrefix) + std::string(path),
                                          account_key, body, idempotency_key));
}

}  // namespace api
