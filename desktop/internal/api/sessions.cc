// The project, session-list and session views and branching.
//
// Texts a caller can see:
//   400 "a workspace query parameter is required" (the two session reads),
//       "a workspace is required" and "invalid request body: <cause>"
//       (branching), the store's text of a refused branch
//   404 "no such session: <cause>"; "no such folder" (the session list of a
//       folder that does not exist and was never opened); "not a folder"
//       (the same for a path that names a file)
//   500 the store's text
// A review log that cannot be read is logged as "review load: <cause>" and
// the session is shown without reviews.
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop/internal/api/json_http.h"
#include "desktop/internal/api/query.h"
#include "desktop/internal/api/server.h"
#include "desktop/internal/api/session_view.h"
#include "desktop/internal/api/turn.h"
#include "internal/store/names.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/json_fields.h"
#include "platform/log.h"
#include "platform/time.h"

namespace api {

namespace {

// The query's "workspace", or "" when it is missing or empty.
std::string WorkspaceQuery(const platform::ServerRequest& r) {
  return queryValue(r.raw_query, "workspace").value_or("");
}

constexpr std::string_view kWorkspaceQueryRequired = "a workspace query parameter is required";
constexpr std::string_view kNoSuchFolder = "no such folder";
constexpr std::string_view kNotAFolder = "not a folder";

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool Server::activeSession(std::string_view workspace, std::string_view session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, turn] : turns_) {
    if (turn->workspace == workspace && turn->session_id == session_id) return true;
  }
  return false;
}

bool Server::knownProject(std::string_view workspace) const {
  platform::Result<std::string> resolved = store::ResolveWorkspace(workspace);
  if (!resolved.ok()) return false;
  struct stat st;
  const std::string file = platform::JoinPath(
      platform::JoinPath(platform::JoinPath(store_.root(), "projects"), store::ProjectID(*resolved)),
      "project.json");
  return ::stat(file.c_str(), &st) == 0;
}

void Server::listProjects(platform::ResponseWriter& w, platform::ServerRequest& r) {
  platform::Result<std::vector<store::Project>> projects = store_.Projects();
  if (!projects.ok()) {
    writeError(w, 500, projects.error());
    return;
  }
  platform::JsonWriter json;
  json.BeginObject().Key("projects").BeginArray();
  for (const store::Project& project : *projects) {
    json.BeginObject();
    json.Key("id").String(project.id());
    json.Key("workspace").String(project.workspace());
    json.Key("name").String(platform::BaseName(project.workspace()));
    json.EndObject();
  }
  json.EndArray().EndObject();
  writeRawJSON(w, 200, json.str());
}

void Server::listSessions(platform::ResponseWriter& w, platform::ServerRequest& r) {
  std::string workspace = WorkspaceQuery(r);
  if (workspace.empty()) {
    writeError(w, 400, kWorkspaceQueryRequired);
    return;
  }
  // A folder that is not there becomes no project (every tool would fail in
  // it); a project already registered keeps its history after its folder
  // went away.
  if (!IsFolder(workspace) && !knownProject(workspace)) {
    writeError(w, 404, platform::FileExists(workspace) ? kNotAFolder : kNoSuchFolder);
    return;
  }
  platform::Result<store::Project> project = store_.Project(workspace);
  if (!project.ok()) {
    writeError(w, 500, project.error());
    return;
  }
  platform::Result<std::vector<store::Info>> sessions = project->Sessions();
  if (!sessions.ok()) {
    writeError(w, 500, sessions.error());
    return;
  }
  platform::JsonWriter json;
  json.BeginObject().Key("sessions").BeginArray();
  for (const store::Info& info : *sessions) {
    json.BeginObject();
    json.Key("id").String(info.id);
    json.Key("updated").String(platform::FormatRFC3339UTC(info.updated));
    json.Key("events").Int(info.events);
    json.Key("preview").String(info.preview);
    json.EndObject();
  }
  json.EndArray().EndObject();
  writeRawJSON(w, 200, json.str());
}

void Server::getSession(platform::ResponseWriter& w, platform::ServerRequest& r) {
  std::string workspace = WorkspaceQuery(r);
  if (workspace.empty()) {
    writeError(w, 400, kWorkspaceQueryRequired);
    return;
  }
  const std::string session_id = r.PathValue("id");
  platform::Result<store::Project> project = store_.Project(workspace);
  if (!project.ok()) {
    writeError(w, 500, project.error());
    return;
  }
  platform::Result<session::Log> log = project->Load(session_id);
  if (!log.ok()) {
    writeError(w, 404, "no such session: " + log.error().text());
    return;
  }
  std::vector<store::Review> reviews;
  if (platform::Result<std::vector<store::Review>> read = project->Reviews(session_id); read.ok()) {
    reviews = std::move(*read);
  } else {
    platform::Logf("review load: {}", read.error().text());
  }
  SessionView view = BuildSessionView(*log, std::move(reviews),
                                      [&] { return activeSession(workspace, session_id); });
  platform::JsonWriter json;
  WriteJson(json, view);
  writeOwnedJSON(w, 200, json.Take());
}

void Server::branchSession(platform::ResponseWriter& w, platform::ServerRequest& r) {
  std::string workspace;
  int64_t at_seq = 0;
  platform::Status s = decodeBodyWith(r, [&](const platform::Json& value) {
    platform::Status read = platform::RequireObject(value, "a branch request");
    if (read.ok()) read = platform::ReadString(value, "workspace", &workspace);
    if (read.ok()) read = platform::ReadInt(value, "atSeq", &at_seq);
    return read;
  });
  if (!s.ok()) {
    writeError(w, 400, s.error());
    return;
  }
  if (workspace.empty()) {
    writeError(w, 400, "a workspace is required");
    return;
  }
  platform::Result<store::Project> project = store_.Project(workspace);
  if (!project.ok()) {
    writeError(w, 500, project.error());
    return;
  }
  const std::string source = r.PathValue("id");
  platform::Result<std::string> branch = project->Branch(source, at_seq);
  if (!branch.ok()) {
    writeError(w, 400, branch.error());
    return;
  }
  // The boundary can lie before the number asked for, so that a reply with
  // tool calls is never cut from its results.
  std::optional<store::Origin> origin = project->BranchOrigin(*branch);
  platform::JsonWriter json;
  json.BeginObject();
  json.Key("sessionId").String(*branch);
  json.Key("branchedFrom").BeginObject();
  json.Key("sessionId").String(source);
  json.Key("atSeq").Int(origin ? origin->at_seq : at_seq);
  json.EndObject().EndObject();
  writeRawJSON(w, 201, json.str());
}

}  // namespace api
