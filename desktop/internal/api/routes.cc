// The route table of the local API and its two small routes.
#include "desktop/internal/api/json_http.h"
#include "desktop/internal/api/server.h"
#include "desktop/internal/api/team_routes.h"

namespace api {

// Registers the handlers on `mux`. They hold a plain pointer to this server and do not keep it
// alive, so the server must outlive any request that the mux still serves.
void Server::addRoutes(platform::ServeMux& mux) {
  auto route = [this](void (Server::*method)(platform::ResponseWriter&, platform::ServerRequest&)) {
    // `method` is captured by value because the closure is called long after route has returned.
    return [this, method](platform::ResponseWriter& w, platform::ServerRequest& r) {
      (this->*method)(w, r);
    };
  };
  mux.Handle("GET /api/account/usage", route(&Server::accountUsage));
  mux.Handle("GET /api/account/usage/daily", route(&Server::accountUsageDaily));
  mux.Handle("/api/cloud/{path...}", route(&Server::cloudWorkspace));
  // The three local-tasks patterns lead to one method, which is handed only the writer and the
  // request and so has to tell list, item and action apart by itself.
  mux.Handle("/api/local-tasks", route(&Server::localScheduleAPI));
  mux.Handle("/api/local-tasks/{id}", route(&Server::localScheduleAPI));
  mux.Handle("POST /api/local-tasks/{id}/{action}", route(&Server::localScheduleAPI));
  mux.Handle("GET /api/auth/status", route(&Server::authStatus));
  mux.Handle("POST /api/auth/device/poll", route(&Server::authDevicePoll));
  mux.Handle("POST /api/auth/device/start", route(&Server::authDeviceStart));
  mux.Handle("POST /api/auth/logout", route(&Server::authLogout));
  mux.Handle("POST /api/auth/switch", route(&Server::authSwitch));
  mux.Handle("GET /api/models", route(&Server::listModels));
  mux.Handle("GET /api/projects", route(&Server::listProjects));
  mux.Handle("GET /api/sessions", route(&Server::listSessions));
  mux.Handle("GET /api/sessions/{id}", route(&Server::getSession));
  mux.Handle("POST /api/sessions/{id}/branch", route(&Server::branchSession));
  mux.Handle("POST /api/turns", route(&Server::startTurn));
  mux.Handle("POST /api/turns/{id}/steer", route(&Server::steerTurn));
  mux.Handle("POST /api/turns/{id}/interrupt", route(&Server::interruptTurn));
  mux.Handle("POST /api/turns/{id}/approve", route(&Server::approveTurn));
  mux.Handle("GET /api/config", route(&Server::appConfig));
  mux.Handle("GET /api/health", route(&Server::health));
  mux.Handle("POST /api/open", route(&Server::openExternal));
  // The team routes are given the store's root and not this server, so they share none of its turn
  // state.
  addTeamRoutes(mux, store_.root());
}

void Server::health(platform::ResponseWriter& w, platform::ServerRequest& r) { writeOK(w); }

// Answers with an object of one key, built by hand. The key is written whatever panel_url_ holds,
// so a client finds "panelUrl" even when the address is empty.
void Server::appConfig(platform::ResponseWriter& w, platform::ServerRequest& r) {
  platform::JsonWriter json;
  json.BeginObject().Key("panelUrl").String(panel_url_).EndObject();
  writeRawJSON(w, 200, json.str());
}

}  // namespace api
