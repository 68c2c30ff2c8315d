/*
 * Answers the team view's requests by turning each into calls on a team store and writing the
 * result as JSON, an HTML page or an error. The reading handlers take their input from the query,
 * and the changing ones take it from a JSON body through start; both open their store with
 * teamStore. The helper start writes its own refusals, while artifactFromRequest leaves the answer
 * to its caller, so a handler must know which one it used. The app handler needs no store and only
 * asks the port forwarder. addTeamRoutes ties the handlers to their paths.
 */
#include "desktop/internal/api/team_routes.h"

#include <optional>
#include <utility>

#include "desktop/internal/api/json_http.h"
#include "desktop/internal/api/query.h"
#include "devuvovidu/seal.h"
#include "devuvovidu/status.h"
#include "platform/json.h"
#include "platform/port_forward.h"

namespace api {

namespace {

using platform::ResponseWriter;
using platform::ServerRequest;

// Shared by the status read and the changing routes, so the page gets the same shape from all of
// them.
void writeStatus(ResponseWriter& w, const devuvovidu::Status& status) {
  writeRawJSON(w, 200, devuvovidu::EncodeStatus(status));
}

// An absent parameter and an empty one look the same to the callers.
std::string queryOf(const ServerRequest& r, std::string_view key) {
  return queryValue(r.raw_query, key).value_or("");
}

// The string members of a team route's body.
struct teamBody {
  std::string workspace;
  std::string gate;
  std::string expected;
  std::string mode;
  std::string path;
};

// The first JSON value within the first kTeamBodyLimit bytes of the body,
// decoded into the members; anything after the value is not read.
platform::Result<teamBody> readTeamBody(const ServerRequest& r) {
  // A request may come without a body; the decoder then gets an empty text and decides.
  std::string_view body = r.body ? std::string_view(*r.body) : std::string_view();
  // The cut is not an error in itself: an object that ends within the first 8192 bytes is read
  // normally, while one still open there fails to decode.
  if (body.size() > kTeamBodyLimit) body = body.substr(0, kTeamBodyLimit);
  platform::Result<platform::Json> value = platform::DecodeFirstJson(body);
  if (!value.ok()) return value.error();
  teamBody out;
  // A body of null counts as an object without members, and each handler then meets empty strings.
  if (value->is_null()) return out;
  if (!value->is_object()) {
    return platform::Error::New("json: the body must be an object");
  }
  // The table points into out, so the loop below fills the struct in place. A new string member
  // needs a line here as well as in teamBody.
  const std::pair<const char*, std::string*> members[] = {{"workspace", &out.workspace},
                                                          {"gate", &out.gate},
                                                          {"expected", &out.expected},
                                                          {"mode", &out.mode},
                                                          {"path", &out.path}};
  for (const auto& [key, target] : members) {
    auto found = value->find(key);
    // An absent or null member stays empty, and keys that are not in the table are ignored.
    if (found == value->end() || found->is_null()) continue;
    // One wrong type refuses the whole body: {"gate":5} gives "json: gate must be a string".
    if (!found->is_string()) {
      return platform::Error::New(std::string("json: ") + key + " must be a string");
    }
    *target = found->get<std::string>();
  }
  return out;
}

// The handlers are const and the only member is the root folder, so one object serves all the
// routes.
class teamRoutes {
 public:
  explicit teamRoutes(std::string store_root) : store_root_(std::move(store_root)) {}

  void status(ResponseWriter& w, ServerRequest& r) const {
    auto store = teamStore(store_root_, queryOf(r, "workspace"));
    // writeError returns nothing, so returning its call means answer and leave; no second answer
    // is started.
    if (!store.ok()) return writeError(w, 400, store.error());
    platform::Result<devuvovidu::Status> status = (*store)->Status();
    if (!status.ok()) return writeError(w, 400, status.error());
    writeStatus(w, *status);
  }

  void artifact(ResponseWriter& w, ServerRequest& r) const {
    // The lookup hands out its store because the content must be read through the same one.
    std::shared_ptr<devuvovidu::Store> store;
    platform::Result<devuvovidu::Artifact> found = artifactFromRequest(r, &store);
    if (!found.ok()) return writeError(w, 404, found.error());
    platform::Result<platform::Json> content = store->Content(*found);
    if (!content.ok()) return writeError(w, 409, content.error());
    writeJSON(w, 200, *content);
  }

  void preview(ResponseWriter& w, ServerRequest& r) const {
    std::shared_ptr<devuvovidu::Store> store;
    platform::Result<devuvovidu::Artifact> found = artifactFromRequest(r, &store);
    // The kind is compared only after a successful lookup. An existing artifact of another kind
    // gets the same answer as a missing one.
    if (!found.ok() || found->kind != "design") return writeError(w, 404, "design not found");
    platform::Result<platform::Json> content = store->Content(*found);
    if (!content.ok()) return writeError(w, 409, content.error());
    // The page stays empty when the content is not an object or has no prototype_html string, and
    // the answer is still 200.
    std::string page;
    if (content->is_object()) {
      auto html = content->find("prototype_html");
      if (html != content->end() && html->is_string()) page = html->get<std::string>();
    }
    // The headers have to be set before WriteHeader, which sends them. "no-store" makes the
    // browser fetch the page anew each time, and "nosniff" keeps it from guessing another type.
    w.headers().Set("Content-Type", kPreviewContentType);
    w.headers().Set("Cache-Control", "no-store");
    w.headers().Set("Content-Security-Policy", kPreviewPolicy);
    w.headers().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    (void)w.Write(page);
  }

  // Whether the commands' server on the running app's port is out of the
  // window's reach (the forward into their sandbox stood down), and why:
  // "held_elsewhere" (another program listens on that port of this
  // computer, and the frame shows it), "not_allowed" (the system does not
  // let the program listen there) or "".
  void app(ResponseWriter& w, ServerRequest& r) const {
    const std::string text = queryOf(r, "port");
    // At most five digits keep std::stoi from throwing, since 99999 fits an int. Text such as "-1"
    // or "80a" becomes 0 and is refused below together with 0 itself and 65536 and up.
    const bool digits = !text.empty() && text.size() <= 5 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const int port = digits ? std::stoi(text) : 0;
    if (port <= 0 || port > 65535) return writeError(w, 400, "a port from 1 to 65535 is required");
    std::string why;
    // An empty result means there is nothing to report. A reason other than kHeldElsewhere is
    // reported as "not_allowed".
    if (std::optional<platform::NotForwarded> found = platform::WhyNotForwarded(port)) {
      why = *found == platform::NotForwarded::kHeldElsewhere ? "held_elsewhere" : "not_allowed";
    }
    platform::JsonWriter out;
    // The port goes back as the parsed number, so "00080" is answered with 80.
    out.BeginObject().Key("port").Int(port).Key("notForwarded").String(why).EndObject();
    writeOwnedJSON(w, 200, out.Take());
  }

  void approve(ResponseWriter& w, ServerRequest& r) const {
    std::shared_ptr<devuvovidu::Store> store;
    platform::Result<teamBody> body = start(w, r, /*needs_path=*/false, &store);
    // start has already written the refusal, so answering here would be a second response. The
    // same holds for mode and reference.
    if (!body.ok()) return;
    // The gate and the expected value are passed on unchecked; it is the store that refuses them.
    answer(w, store->Approve(body->gate, body->expected), 409);
  }

  void mode(ResponseWriter& w, ServerRequest& r) const {
    std::shared_ptr<devuvovidu::Store> store;
    platform::Result<teamBody> body = start(w, r, /*needs_path=*/false, &store);
    if (!body.ok()) return;
    answer(w, store->SetExecutionMode(body->mode), 409);
  }

  void reference(ResponseWriter& w, ServerRequest& r) const {
    std::shared_ptr<devuvovidu::Store> store;
    platform::Result<teamBody> body = start(w, r, /*needs_path=*/true, &store);
    if (!body.ok()) return;
    // A refusal is 400 here, unlike the 409 of approve and mode.
    answer(w, store->Attach(body->path), 400);
  }

 private:
  // The store of the query's workspace and its artifact of the query's
  // kind and id.
  platform::Result<devuvovidu::Artifact> artifactFromRequest(
      const ServerRequest& r, std::shared_ptr<devuvovidu::Store>* store_out) const {
    // Fails if the store cannot be opened, its state cannot be loaded or nothing matches; the text
    // differs, but the callers do not tell the cases apart by status.
    auto store = teamStore(store_root_, queryOf(r, "workspace"));
    if (!store.ok()) return store.error();
    platform::Result<devuvovidu::State> state = (*store)->Load();
    if (!state.ok()) return state.error();
    const std::string kind = queryOf(r, "kind");
    const std::string id = queryOf(r, "id");
    for (const devuvovidu::Artifact& artifact : state->artifacts) {
      // Both have to match, so an id that exists under another kind is not found.
      if (artifact.id == id && artifact.kind == kind) {
        *store_out = std::move(*store);
        // This returns a copy, which outlives the loaded state. store_out is filled only on this
        // path, so callers must check the result before using the store.
        return artifact;
      }
    }
    return platform::Error::New("artifact not found");
  }

  // The shared start of the POST routes: the body, the reference path's
  // presence, the store. A refusal is answered here (400).
  platform::Result<teamBody> start(ResponseWriter& w, const ServerRequest& r, bool needs_path,
                                   std::shared_ptr<devuvovidu::Store>* store_out) const {
    // On failure the response is already written and the returned error only tells the caller to
    // stop; on success nothing is written yet and store_out is set.
    platform::Result<teamBody> body = readTeamBody(r);
    if (!body.ok()) {
      writeError(w, 400, body.error());
      return body;
    }
    // Checked before the workspace, so a reference request lacking both is told about the path.
    if (needs_path && body->path.empty()) {
      platform::Error missing = platform::Error::New("reference path is required");
      writeError(w, 400, missing);
      return missing;
    }
    auto store = teamStore(store_root_, body->workspace);
    if (!store.ok()) {
      writeError(w, 400, store.error());
      return store.error();
    }
    *store_out = std::move(*store);
    return body;
  }

  // Ends a changing route with the new status, or with the error under the code the caller chose
  // in refusal.
  static void answer(ResponseWriter& w, const platform::Result<devuvovidu::Status>& status,
                     int refusal) {
    if (!status.ok()) return writeError(w, refusal, status.error());
    writeStatus(w, *status);
  }

  // Kept for the approval key, which teamStore loads from this root for each request.
  std::string store_root_;
};

}  // namespace

platform::Result<std::shared_ptr<devuvovidu::Store>> teamStore(std::string_view store_root,
                                                               std::string_view workspace) {
  // Checked first, so that no key is loaded for a request that names no folder.
  if (workspace.empty()) return platform::Error::New("a workspace is required");
  return devuvovidu::NewStore(workspace, devuvovidu::LoadApprovalKey(store_root));
}

void addTeamRoutes(platform::ServeMux& mux, std::string store_root) {
  // Each registered handler holds a share of this object, which keeps it alive after this function
  // returns.
  auto routes = std::make_shared<const teamRoutes>(std::move(store_root));
  // Turns a member function into a plain handler, so adding a route takes a method and one line
  // below.
  auto route = [routes](void (teamRoutes::*method)(ResponseWriter&, ServerRequest&) const) {
    return [routes, method](ResponseWriter& w, ServerRequest& r) { ((*routes).*method)(w, r); };
  };
  mux.Handle("GET /api/team", route(&teamRoutes::status));
  mux.Handle("GET /api/team/artifact", route(&teamRoutes::artifact));
  mux.Handle("GET /api/team/preview", route(&teamRoutes::preview));
  mux.Handle("GET /api/team/app", route(&teamRoutes::app));
  // The verb has to fit the handler: the POST ones read the workspace from the body and ignore the
  // query.
  mux.Handle("POST /api/team/approve", route(&teamRoutes::approve));
  mux.Handle("POST /api/team/mode", route(&teamRoutes::mode));
  mux.Handle("POST /api/team/reference", route(&teamRoutes::reference));
}

}  // namespace api
