// Models: the gateway's model list, as offered to the user.
#include <memory>
#include <string>
#include <vector>

#include "desktop/internal/app/runner.h"
#include "internal/llm/http_provider.h"
#include "internal/llm/reply.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/json_fields.h"

namespace app {

namespace {

// Builds the GET request for /models in one of two ways. A provider that is an HTTPProvider builds
// it from its own settings, and the runner's base_url and api_key are then not looked at; with
// another provider, or none, those two fields are used.
platform::Result<platform::HttpRequest> modelRequest(const platform::Context& ctx,
                                                     const Runner& runner) {
  if (auto* gateway = dynamic_cast<llm::HTTPProvider*>(runner.provider.get())) {
    return gateway->NewEndpointRequest(ctx, "GET", "/models");
  }
  std::string base = runner.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  platform::Result<platform::HttpRequest> request =
      platform::NewHttpRequest("GET", base + "/models");
  // The request is touched only if it was built. An empty key sends no Authorization header rather
  // than a bare "Bearer ".
  if (request.ok() && !runner.api_key.empty()) {
    request->headers.Set("Authorization", "Bearer " + runner.api_key);
  }
  return request;
}

platform::Result<std::vector<api::Model>> decodeModels(const std::string& text) {
  platform::Result<platform::Json> json = platform::ParseJson(text);
  if (!json.ok()) return json.error();
  if (platform::Status s = platform::RequireObject(*json, "the model list"); !s.ok()) {
    return s.error();
  }
  std::vector<api::Model> models;
  const platform::Json* data = platform::Member(*json, "data");
  // A reply without "data" is an empty list, not an error; "data" of another type is refused just
  // below.
  if (data == nullptr) return models;
  if (!data->is_array()) {
    return platform::Errorf("json: cannot read {} as the list \"data\"", platform::JsonKind(*data));
  }
  for (const platform::Json& entry : *data) {
    // One malformed entry fails the whole list, and the models read before it are dropped with it.
    if (platform::Status s = platform::RequireObject(entry, "a model"); !s.ok()) return s.error();
    api::Model model;
    platform::Status s = platform::ReadString(entry, "id", &model.id);
    if (s.ok()) s = platform::ReadString(entry, "description", &model.description);
    if (!s.ok()) return s.error();
    if (const platform::Json* caps = platform::Member(entry, "capabilities")) {
      s = platform::RequireObject(*caps, "the capabilities");
      if (s.ok()) s = platform::ReadBool(*caps, "reasoning", &model.reasoning);
      if (!s.ok()) return s.error();
    }
    models.push_back(std::move(model));
  }
  return models;
}

}  // namespace

platform::Result<std::vector<api::Model>> Runner::Models(const platform::Context& ctx) {
  platform::Result<platform::HttpRequest> request = modelRequest(ctx, *this);
  if (!request.ok()) return platform::Wrapf(request.error(), "building the model request");

  platform::HttpClient client;
  auto sent = client.Send(ctx, *request);
  if (!sent.ok()) return platform::Wrapf(sent.error(), "reaching the gateway");
  std::unique_ptr<platform::HttpResponse> response = std::move(*sent);
  // The status is checked before the body is read, so the error names only the number and not what
  // the gateway wrote.
  if (response->status() != 200) {
    return platform::Errorf("the gateway returned {} for its model list", response->status());
  }
  std::string text;
  platform::Error read = response->ReadAtMost(llm::kMaxReplyBytes, &text);
  // Closed before the read error is looked at, so a failed read closes the response as well.
  response->Close();
  if (read) return platform::Wrapf(read, "reading the model list");
  platform::Result<std::vector<api::Model>> models = decodeModels(text);
  if (!models.ok()) return platform::Wrapf(models.error(), "reading the model list");
  return models;
}

}  // namespace app
