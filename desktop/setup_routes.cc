/*
 * Answers the setup and folder requests ahead of the handler it wraps. A posted setup goes through
 * decoding, validation and the saver in that order, and the first step to fail decides the status
 * and the text. The folder dialog may arrive after the handler is built, so SetReady and Pick
 * share a pointer guarded by a mutex.
 */
#include "desktop/setup_routes.h"

#include "desktop/internal/api/json_http.h"
#include "platform/json.h"

namespace desktop {

// The function moves to the heap before the lock is taken, so the mutex covers just the pointer
// swap.
void ShellFolderPicker::SetReady(Dialog dialog) {
  auto shared = std::make_shared<const Dialog>(std::move(dialog));
  std::lock_guard<std::mutex> hold(mu_);
  dialog_ = std::move(shared);
}

platform::Result<std::string> ShellFolderPicker::Pick() const {
  // This copy keeps the dialog function alive if SetReady replaces it meanwhile, and lets the call
  // below run without the lock, so an open dialog does not block SetReady.
  std::shared_ptr<const Dialog> dialog;
  {
    std::lock_guard<std::mutex> hold(mu_);
    dialog = dialog_;
  }
  // Empty either because SetReady has not run or because it was given an empty function.
  if (!dialog || !*dialog) return platform::Error::New("native folder picker is not ready");
  return (*dialog)("Choose project folder");
}

FolderPicker ShellFolderPicker::AsFolderPicker() const {
  return [this](const platform::Context&) { return Pick(); };
}

platform::HttpHandler WithDesktopSetup(platform::HttpHandler next, SetupStatusFunc status,
                                       SetupSaver saver, FolderPicker picker) {
  return [next = std::move(next), status = std::move(status), saver = std::move(saver),
          picker = std::move(picker)](platform::ResponseWriter& w, platform::ServerRequest& r) {
    if (r.method == "GET" && r.path == "/api/setup") {
      if (!status) return api::writeError(w, 503, "setup status is unavailable");
      return api::writeRawJSON(w, 200, EncodeSetupStatus(status()));
    }
    if (r.method == "POST" && r.path == "/api/setup") {
      if (!saver) return api::writeError(w, 503, "setup saving is unavailable");
      std::string_view body = r.body ? std::string_view(*r.body) : std::string_view();
      // An object longer than the limit loses its closing brace here and so ends as a 400 at the
      // decoding, not as a partial save.
      if (body.size() > kMaxSetupBody) body = body.substr(0, kMaxSetupBody);
      platform::Result<SetupInput> in = DecodeSetupInput(body);
      if (!in.ok()) return api::writeError(w, 400, "invalid setup: " + in.error().text());
      if (platform::Error e = validateSetupInput(*in)) return api::writeError(w, 400, e.text());
      if (platform::Status s = saver(*in); !s.ok())
        return api::writeError(w, 500, s.error().text());
      return api::writeRawJSON(w, 200, "{\"restartRequired\":true}");
    }
    if (r.method == "POST" && r.path == "/api/folder") {
      if (!picker) return api::writeError(w, 503, "native folder picker is unavailable");
      platform::Result<std::string> path = picker(r.context);
      if (!path.ok()) return api::writeError(w, 500, path.error().text());
      platform::JsonWriter json;
      json.BeginObject().Key("path").String(*path).EndObject();
      return api::writeRawJSON(w, 200, json.str());
    }
    if (next) next(w, r);
  };
}

}  // namespace desktop
