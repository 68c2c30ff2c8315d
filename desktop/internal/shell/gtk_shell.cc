#include "desktop/internal/shell/gtk_shell.h"

#include <cairo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <utility>
#include <vector>

#include "desktop/internal/shell/folder_dialog.h"
#include "desktop/internal/shell/main_thread.h"
#include "desktop/internal/shell/navigation_rule.h"
#include "desktop/internal/shell/page_settings.h"
#include "desktop/internal/shell/request_threads.h"
#include "desktop/internal/shell/scheme_exchange.h"
#include "platform/files.h"
#include "platform/log.h"

namespace shell {

// What Run builds; its GTK parts are touched on the main thread alone.
struct GtkShell::Window {
  GtkShell* owner = nullptr;
  WindowOptions options;
  std::shared_ptr<const platform::HttpHandler> handler;
  StartedFunc started;
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  std::atomic<bool> closed{false};
  // The threads serving the page's requests; they keep it alive.
  std::shared_ptr<RequestThreads> requests = std::make_shared<RequestThreads>();

  void NoteLoadFinished() {
    std::lock_guard<std::mutex> hold(owner->mu_);
    if (!owner->first_load_) owner->first_load_ = platform::Clock::now();
  }
  void NoteShown() {
    std::lock_guard<std::mutex> hold(owner->mu_);
    if (!owner->first_shown_) owner->first_shown_ = platform::Clock::now();
  }
};

namespace {

using Window = GtkShell::Window;

// The context handed to the start-up callback: the folder dialog over the
// window, for as long as the window exists.
class GtkShellContext : public ShellContext {
 public:
  explicit GtkShellContext(std::weak_ptr<Window> window) : window_(std::move(window)) {}

  platform::Result<std::string> ChooseFolder(const std::string& title) override {
    std::shared_ptr<Window> w = window_.lock();
    if (!w || w->closed) return platform::Error::New("window: the window is closed");
    return ChooseFolderOnMain(
        [w]() -> GtkWindow* { return w->window != nullptr ? GTK_WINDOW(w->window) : nullptr; },
        title);
  }

 private:
  std::weak_ptr<Window> window_;
};

// The script world in which the window asks the page about its frames: the
// page's own scripts cannot change what the asking script calls.
constexpr char kShellScriptWorld[] = "varnoc-shell";

// How long a navigation to a running app's address waits for the page's
// answer before it is refused.
constexpr guint kFrameCheckMs = 10000;

// A navigation to a running app's address, waiting for the page to say
// whether it holds the running-app frame alone. Whichever of the answer and
// the time limit comes first decides. The answer's callback owns the check
// (WebKit calls it in the end, with an error when the view went first).
struct FrameCheck {
  WebKitPolicyDecision* decision;  // a reference of its own
  guint timer = 0;                 // the time limit's source, until it fires
  bool decided = false;

  ~FrameCheck() {
    if (timer != 0) g_source_remove(timer);
    g_object_unref(decision);
  }
  void Decide(bool allow) {
    if (decided) return;
    decided = true;
    if (allow) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
  }
};

void OnFrameCheckAnswered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FrameCheck> check(static_cast<FrameCheck*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const bool allow = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
  check->Decide(allow);
}

gboolean OnFrameCheckLate(gpointer data) {
  auto* check = static_cast<FrameCheck*>(data);
  check->timer = 0;
  check->Decide(false);
  return G_SOURCE_REMOVE;
}

// Decides a navigation to a running app's address once the page has said
// whether its one frame is the running-app frame; until then WebKit holds
// the navigation.
void CheckFramesThenDecide(WebKitWebView* view, WebKitPolicyDecision* decision) {
  auto* check = new FrameCheck{WEBKIT_POLICY_DECISION(g_object_ref(decision))};
  check->timer = g_timeout_add(kFrameCheckMs, OnFrameCheckLate, check);
  webkit_web_view_evaluate_javascript(view, kOnlyRunningAppFrameScript, -1, kShellScriptWorld,
                                      nullptr, nullptr, OnFrameCheckAnswered, check);
}

// A navigation to the app's own pages goes ahead; one to a running app's
// address only while the page shows the running-app frame and no other
// (navigation_rule.h); any other is refused. A document for the main frame
// is shown only from the app's scheme. (Navigation actions do not tell the
// main frame from a frame; responses do.)
gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (AllowedInTheMainFrame(uri, w->options.scheme)) return FALSE;
    if (RunningAppAddress(uri)) {
      CheckFramesThenDecide(view, decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
        !AllowedInTheMainFrame(webkit_uri_request_get_uri(request), w->options.scheme)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                                                                         : "it was ended";
  platform::Logf("window: the page's process ended: {}", why);
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Window*>(data)->NoteLoadFinished();
}

gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Window*>(data)->NoteShown();
  return FALSE;
}

void OnDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->closed = true;
  w->window = nullptr;
  w->view = nullptr;
  g_main_loop_quit(w->loop);
}

// A stop signal, seen by the main loop: the window closes as on the user's
// close, and Run returns.
gboolean OnStopSignal(gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->window != nullptr) {
    gtk_widget_destroy(w->window);
  } else if (w->loop != nullptr) {
    g_main_loop_quit(w->loop);
  }
  return G_SOURCE_CONTINUE;
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  ServeSchemeRequest(request, w->handler, *w->requests);
}

WebKitWebContext* NewWebContext(Window* w) {
  const WindowOptions& o = w->options;
  std::string cache_dir = platform::JoinPath(o.data_dir, "cache");
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", o.data_dir.c_str(),
                                      "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(ctx, o.sandbox);
  // The pages come from the program itself: no page cache, small caches.
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ctx, o.scheme.c_str(), OnSchemeRequest, w, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, o.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, o.scheme.c_str());
  return ctx;
}

}  // namespace

GtkShell::GtkShell() = default;
GtkShell::~GtkShell() = default;

platform::Status GtkShell::Run(const WindowOptions& options, platform::HttpHandler handler,
                               StartedFunc started) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return platform::Error::New("window: the display cannot be opened");
  }
  if (!options.data_dir.empty()) {
    if (platform::Status s = platform::MakeDirs(options.data_dir, 0700); !s.ok()) {
      return platform::Error::Wrapping("window: creating the site data folder: " + s.error().text(),
                                       s.error());
    }
  }
  auto w = std::make_shared<Window>();
  w->owner = this;
  w->options = options;
  w->handler = std::make_shared<const platform::HttpHandler>(std::move(handler));
  w->started = std::move(started);
  w->loop = g_main_loop_new(nullptr, FALSE);

  WebKitWebContext* web_context = NewWebContext(w.get());
  w->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, nullptr));
  ApplyPageSettings(webkit_web_view_get_settings(w->view));
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(OnDecidePolicy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(OnCreate), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(OnLoadChanged), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "destroy", G_CALLBACK(OnDestroy), w.get());
  g_signal_connect(w->window, "map-event", G_CALLBACK(OnMapped), w.get());

  {
    std::lock_guard<std::mutex> hold(mu_);
    window_ = w;
    first_load_.reset();
    first_shown_.reset();
  }
  std::vector<guint> signal_sources;
  if (options.close_on_stop_signals) {
    for (int signum : {SIGTERM, SIGINT, SIGHUP}) {
      signal_sources.push_back(g_unix_signal_add(signum, OnStopSignal, w.get()));
    }
  }
  webkit_web_view_load_uri(w->view, options.start_url.c_str());
  gtk_widget_show_all(w->window);

  // The start-up callback runs once the loop turns, with the window shown.
  std::weak_ptr<Window> weak = w;
  InvokeOnMain([weak] {
    std::shared_ptr<Window> win = weak.lock();
    if (!win || win->closed || !win->started) return;
    win->started(std::make_shared<GtkShellContext>(weak));
  });
  g_main_loop_run(w->loop);
  for (guint source : signal_sources) g_source_remove(source);

  {
    std::lock_guard<std::mutex> hold(mu_);
    window_.reset();
  }
  w->closed = true;
  if (w->window != nullptr) gtk_widget_destroy(w->window);
  // No handler may still run once Run has returned: the caller goes on to
  // tear down what the handler uses. The main loop keeps turning meanwhile,
  // for the answers on their way to WebKit and for a handler that waits
  // for the main thread.
  const size_t left = w->requests->EndAll(options.requests_end_within, [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  });
  if (left > 0) {
    platform::Logf("window: {} page request(s) still served {} ms after the window closed", left,
                   options.requests_end_within.count());
  }
  g_object_unref(web_context);
  // Lets the web view's last messages and the destroy settle.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(w->loop);
  w->loop = nullptr;
  return platform::OkStatus();
}

namespace {

// Runs `fn` on the main thread with the live web view and waits for its
// answer (given through the promise it receives).
template <typename T>
platform::Result<T> WithView(
    std::shared_ptr<Window> w, std::chrono::milliseconds timeout,
    std::function<void(WebKitWebView*, std::shared_ptr<std::promise<platform::Result<T>>>)> fn) {
  if (!w) return platform::Error::New("window: the window is not running");
  auto promise = std::make_shared<std::promise<platform::Result<T>>>();
  std::future<platform::Result<T>> answer = promise->get_future();
  InvokeOnMain([w, promise, fn = std::move(fn)] {
    if (w->view == nullptr) {
      promise->set_value(platform::Error::New("window: the window is closed"));
      return;
    }
    fn(w->view, promise);
  });
  if (answer.wait_for(timeout) != std::future_status::ready) {
    return platform::Error::New("window: no answer from the web view in time");
  }
  return answer.get();
}

struct ScriptCall {
  std::shared_ptr<std::promise<platform::Result<std::string>>> promise;
};

void OnScriptDone(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::string reason = error != nullptr ? error->message : "no result";
    g_clear_error(&error);
    call->promise->set_value(platform::Error::New("window: the script failed: " + reason));
    return;
  }
  std::string json = "null";
  if (!jsc_value_is_undefined(value)) {
    if (char* text = jsc_value_to_json(value, 0)) {
      json = text;
      g_free(text);
    }
  }
  g_object_unref(value);
  call->promise->set_value(std::move(json));
}

struct SnapshotCall {
  std::shared_ptr<std::promise<platform::Result<bool>>> promise;
  std::string path;
};

void OnSnapshotDone(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (surface == nullptr) {
    std::string reason = error != nullptr ? error->message : "no image";
    g_clear_error(&error);
    call->promise->set_value(platform::Error::New("window: no snapshot: " + reason));
    return;
  }
  cairo_status_t status = cairo_surface_write_to_png(surface, call->path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    call->promise->set_value(platform::Error::New("window: writing " + call->path + ": " +
                                                  cairo_status_to_string(status)));
    return;
  }
  call->promise->set_value(true);
}

}  // namespace

platform::Result<std::string> GtkShell::EvaluateScript(const std::string& script,
                                                       std::chrono::milliseconds timeout) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard<std::mutex> hold(mu_);
    w = window_;
  }
  return WithView<std::string>(w, timeout, [script](WebKitWebView* view, auto promise) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        OnScriptDone, new ScriptCall{promise});
  });
}

platform::Status GtkShell::SaveSnapshot(const std::string& png_path,
                                        std::chrono::milliseconds timeout) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard<std::mutex> hold(mu_);
    w = window_;
  }
  platform::Result<bool> done =
      WithView<bool>(w, timeout, [png_path](WebKitWebView* view, auto promise) {
        webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, OnSnapshotDone,
                                     new SnapshotCall{promise, png_path});
      });
  if (!done.ok()) return done.error();
  return platform::OkStatus();
}

platform::Result<std::pair<int, int>> GtkShell::WindowSize(std::chrono::milliseconds timeout) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard<std::mutex> hold(mu_);
    w = window_;
  }
  return WithView<std::pair<int, int>>(w, timeout, [w](WebKitWebView*, auto promise) {
    int width = 0, height = 0;
    if (w->window != nullptr) gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    promise->set_value(std::make_pair(width, height));
  });
}

void GtkShell::Close() {
  std::shared_ptr<Window> w;
  {
    std::lock_guard<std::mutex> hold(mu_);
    w = window_;
  }
  if (!w) return;
  InvokeOnMain([w] {
    if (w->window != nullptr) gtk_widget_destroy(w->window);
  });
}

std::optional<platform::Clock::time_point> GtkShell::FirstShown() const {
  std::lock_guard<std::mutex> hold(mu_);
  return first_shown_;
}

std::optional<platform::Clock::time_point> GtkShell::FirstLoadFinished() const {
  std::lock_guard<std::mutex> hold(mu_);
  return first_load_;
}

}  // namespace shell
