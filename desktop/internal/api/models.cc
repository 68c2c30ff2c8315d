// "GET /api/models": the models the runner offers. A failure of the runner
// answers 502 with its text.
#include "desktop/internal/api/json_http.h"
#include "desktop/internal/api/server.h"
#include "platform/json.h"

namespace api {

void Server::listModels(platform::ResponseWriter& w, platform::ServerRequest& r) {
  platform::Result<std::vector<Model>> models = run_->Models(r.context);
  if (!models.ok()) {
    writeError(w, 502, models.error());
    return;
  }
  platform::JsonWriter json;
  json.BeginObject().Key("models").BeginArray();
  for (const Model& model : *models) WriteJson(json, model);
  json.EndArray().EndObject();
  writeRawJSON(w, 200, json.str());
}

}  // namespace api
