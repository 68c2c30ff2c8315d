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
