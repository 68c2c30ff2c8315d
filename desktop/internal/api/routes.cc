// The route table of the local API and its two small routes.
#include "desktop/internal/api/json_http.h"
#include "desktop/internal/api/server.h"

namespace api {

void Server::addRoutes(platform::ServeMux& mux) {
  auto route = [this](void (Server::*method)(platform::ResponseWriter&, platform::ServerRequest&)) {
    return [this, method](platform::ResponseWriter& w, platform::ServerRequest& r) {
      (this->*method)(w, r);
    };
  };
  mux.Handle("GET /api/account/usage", route(&Server::accountUsage));
  mux.Handle("GET /api/account/usage/daily", route(&Server::accountUsageDaily));
  mux.Handle("GET /api/auth/status", route(&Server::authStatus));
  mux.Handle("POST /api/auth/device/poll", route(&Server::authDevicePoll));
  mux.Handle("POST /api/auth/device/start", route(&Server::authDeviceStart));
  mux.Handle("POST /api/auth/logout", route(&Server::authLogout));
  mux.Handle("POST /api/auth/switch", route(&Server::authSwitch));
  mux.Handle("GET /api/config", route(&Server::appConfig));
  mux.Handle("GET /api/health", route(&Server::health));
  mux.Handle("POST /api/open", route(&Server::openExternal));
}

void Server::health(platform::ResponseWriter& w, platform::ServerRequest& r) { writeOK(w); }

void Server::appConfig(platform::ResponseWriter& w, platform::ServerRequest& r) {
  platform::JsonWriter json;
  json.BeginObject().Key("panelUrl").String(panel_url_).EndObject();
  writeRawJSON(w, 200, json.str());
}

}  // namespace api
