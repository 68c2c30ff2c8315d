// Package api: the local API of the desktop program, the one in-process HTTP
// handler the page talks to. It serves the front end's embedded files and a
// JSON and event-stream API over the project store, the turn runner and the
// sign-in session.
//
//   std::shared_ptr<api::Server> server = api::New(store, &runner);
//   server->WithAccount(api::AccountOf(session)).WithPanelURL(panel).WithAuthURL(auth);
//   platform::Result<platform::HttpHandler> handler = server->Handler();
//
// Start-up builds one server; Handler() builds the route table once and
// returns the handler of every request of the page. The handler keeps the
// server alive. Requests are served concurrently, each on a task of its own.
//
// The server's lock guards the live turns, the turn counter and the
// local-run flag, and is held only while they are read or changed, never
// across a wait, an event write or an outside call. Where the local
// schedules' lock is needed too, it is taken first.
//
// Texts a caller can see:
//   "api: the embedded interface is not where it was declared: <cause>"
//       Handler() when the embedded front end cannot be opened
//   "no account is configured for this build" (503)
//       a route that needs the sign-in session when the server has none
//   "invalid request body: <cause>" (400)
//       a body that cannot be decoded
//
// Accounts ("/api/auth/..." and "/api/account/usage...", account_routes.cc):
// the sign-in session does the work; the routes add the default scope
// (kDefaultScope), the device grant's waiting states as {"state": "pending",
// "slow_down", "denied" or "approved"}, the profile that names a new account
// before it is saved, and these refusals:
//   "finish or stop the active run before switching accounts" (409)
//   "finish or stop the active run before removing this account" (409)
//       while a live turn or a local run exists
//   "a deviceCode is required", "an accountId is required" (400)
//   "verifying the selected account: <cause>" (502)
//   "not signed in" (401)   a usage report for a signed-out account
//
// Local scheduled tasks: the schedules file and its lock
// (local_schedules.h), the scheduler and its runs (scheduler.h), and the
// local tasks API, "/api/local-tasks..." (local_tasks.h).
//
// The team view's routes ("/api/team..."), which read and change the team
// state of a project folder: team_routes.h.
//
// The cloud workspace ("/api/cloud/{path...}" and the server's
// CloudToolClient operations) and its texts: cloud_workspace.h.
//
// Turns ("POST /api/turns" and the routes on "/api/turns/{id}/"): the route
// that starts a turn registers it under the server's lock, answers with an
// event stream and runs the turn on a task of its own (turn.h); the turn is
// found by its id until its stream ends. A turn's session stays busy until
// its task has returned from Runner::Run, also after the stream ended with
// "interrupted": a second turn on the same project folder and session
// waits up to 2 seconds for it and is refused when it still runs, since two
// turns would interleave their events in one log. The texts of these routes
// are listed in turns.cc and approvals.cc; those of the views in
// sessions.cc and models.cc.
#ifndef VARNOC_DESKTOP_INTERNAL_API_SERVER_H_
#define VARNOC_DESKTOP_INTERNAL_API_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/internal/api/account.h"
#include "desktop/internal/api/local_schedules.h"
#include "desktop/internal/api/open_link.h"
#include "desktop/internal/api/types.h"
#include "internal/store/store.h"
#include "platform/embedded.h"
#include "platform/http_handler.h"
#include "platform/http_mux.h"
#include "platform/result.h"

namespace api {

// The front end's files, embedded from this package's "static" folder.
std::span<const platform::EmbeddedFile> EmbeddedStatic();

// The text of a route that needs the sign-in session when there is none.
inline constexpr std::string_view kNoAccountText = "no account is configured for this build";

// The scope a device grant asks for when the page names none.
inline constexpr char kDefaultScope[] =
    "profile usage:read chat workspace:read workspace:write mcp:execute";

// A live interactive turn (kept in the server's map while its stream lives).
struct Turn;

class Server : public std::enable_shared_from_this<Server>, public CloudToolClient {
 public:
  // Use New.
  Server(store::Store store, Runner* runner);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The sign-in session; may stay unset.
  Server& WithAccount(std::shared_ptr<Account> account);
  // The web panel's address from the configuration.
  Server& WithPanelURL(std::string address);
  // The account service's address from the configuration.
  Server& WithAuthURL(std::string address);
  // What hands an address to the user's browser (POST /api/open);
  // platform::SystemOpen unless replaced (tests).
  Server& WithOpener(LinkOpener opener);

  // The handler of every request of the page, built on the first call (the
  // request log is switched on by a non-empty GORVANE_HTTP_LOG at that
  // moment). Fails when the embedded front end cannot be opened.
  platform::Result<platform::HttpHandler> Handler();

  // The same over other embedded files (tests).
  platform::Result<platform::HttpHandler> HandlerWithFiles(
      std::span<const platform::EmbeddedFile> files);

  const store::Store& project_store() const { return store_; }
  Runner* runner() const { return run_; }
  const std::shared_ptr<Account>& account() const { return acct_; }
  const std::string& panel_url() const { return panel_url_; }
  const std::string& auth_url() const { return auth_url_; }

  // Opens the local schedules in `folder` (local_schedules.h); start-up
  // calls it once, before the handler serves, and stops on an error.
  platform::Status WithLocalSchedules(const std::string& folder, LocalScheduleOptions options = {});
  // Starts the scheduler task on a cancellable child of `ctx`; nothing
  // without schedules. Called once, when the window has started.
  void StartSchedules(const platform::Context& ctx);
  // Closes the schedules, cancels the scheduler and a running task, waits
  // until that task has saved its end, then releases schedules.lock. A
  // further call releases nothing.
  void StopSchedules();
  // The account key: the signed-in profile's "id", "|" and its
  // "accountId"; empty when signed out or the profile cannot be read.
  std::string currentAccount();
  // One scheduler tick at `now` (the scheduler task calls it every period;
  // tests call it with a time of their own).
  void dispatchLocal(const platform::Context& ctx, platform::SysTime now);

  // Interrupts every live turn and waits, up to `limit`, until every turn's
  // task has returned from Runner::Run (a task may outlive its stream while
  // it records its end). False when a task still runs at the limit.
  // Shutdown calls it before the runner goes away.
  bool StopTurns(std::chrono::milliseconds limit);

  // Sets the local-run flag under the server's lock. The local scheduler
  // sets it while a scheduled run lives; no interactive turn starts then.
  void SetLocalRunning(bool running);

  // The cloud workspace for the turn runner's cloud tools
  // (cloud_workspace.cc); start-up hands the server to the runner.
  platform::Result<std::string> CallWorkspaceTool(
      const platform::Context& ctx, std::string_view project_id, std::string_view account_key,
      const std::vector<std::string>& connection_ids, std::string_view tool_name,
      std::string_view arguments, std::string_view idempotency_key, bool scheduled,
      const std::vector<std::string>& tool_names) override;
  platform::Result<std::string> WorkspaceRequest(const platform::Context& ctx,
                                                 std::string_view method, std::string_view path,
                                                 std::string_view account_key,
                                                 std::string_view body,
                                                 std::string_view idempotency_key) override;
  platform::Result<std::string> WorkspaceTools(const platform::Context& ctx,
                                               std::string_view project_id,
                                               std::string_view account_key,
                                               const std::vector<std::string>& connection_ids,
                                               bool scheduled,
                                               const std::vector<std::string>& tool_names) override;

 private:
  // Registers every route of the local API on `mux`.
  void addRoutes(platform::ServeMux& mux);

  void health(platform::ResponseWriter& w, platform::ServerRequest& r);
  void appConfig(platform::ResponseWriter& w, platform::ServerRequest& r);
  void openExternal(platform::ResponseWriter& w, platform::ServerRequest& r);
  // The account routes (account_routes.cc).
  void authStatus(platform::ResponseWriter& w, platform::ServerRequest& r);
  void authDeviceStart(platform::ResponseWriter& w, platform::ServerRequest& r);
  void authDevicePoll(platform::ResponseWriter& w, platform::ServerRequest& r);
  void authSwitch(platform::ResponseWriter& w, platform::ServerRequest& r);
  void authLogout(platform::ResponseWriter& w, platform::ServerRequest& r);
  void accountUsage(platform::ResponseWriter& w, platform::ServerRequest& r);
  void accountUsageDaily(platform::ResponseWriter& w, platform::ServerRequest& r);
  // GETs an account-service path for the active account and answers it
  // re-encoded; 401 "not signed in" when the sign-in is gone.
  void proxyAccount(platform::ResponseWriter& w, platform::ServerRequest& r,
                    const std::string& path);
  // Writes the new account's profile into its tokens.
  platform::Status fetchProfileInto(const platform::Context& ctx, auth::Tokens* tokens);
  // True while a live interactive turn or a local scheduled run exists.
  bool hasActiveTurns();

  // The refusal text for an address the page asks to open, or "".
  std::string assertOpenable(std::string_view address) const;
  std::vector<std::string> openableOrigins() const;

  // One scheduled run, on a task of its own (scheduler.cc).
  void runLocal(platform::Context ctx, platform::CancelFunc cancel, LocalTask task,
                LocalTaskRun run);
  // "/api/local-tasks", "/api/local-tasks/{id}" and
  // "POST /api/local-tasks/{id}/{action}" (local_tasks.cc).
  void localScheduleAPI(platform::ResponseWriter& w, platform::ServerRequest& r);

  // The cloud workspace proxy, "/api/cloud/{path...}" (cloud_workspace.cc).
  void cloudWorkspace(platform::ResponseWriter& w, platform::ServerRequest& r);

  // Turns (turns.cc, approvals.cc).
  void startTurn(platform::ResponseWriter& w, platform::ServerRequest& r);
  void steerTurn(platform::ResponseWriter& w, platform::ServerRequest& r);
  void interruptTurn(platform::ResponseWriter& w, platform::ServerRequest& r);
  void approveTurn(platform::ResponseWriter& w, platform::ServerRequest& r);

  // Views (sessions.cc, models.cc).
  void listModels(platform::ResponseWriter& w, platform::ServerRequest& r);
  void listProjects(platform::ResponseWriter& w, platform::ServerRequest& r);
  void listSessions(platform::ResponseWriter& w, platform::ServerRequest& r);
  void getSession(platform::ResponseWriter& w, platform::ServerRequest& r);
  void branchSession(platform::ResponseWriter& w, platform::ServerRequest& r);

  // The folder a turn works on and its session, as the store names them.
  using SessionKey = std::pair<std::string, std::string>;

  // Why a turn cannot start, or "" when it was registered.
  enum class Refusal { kNone, kLocalRun, kSessionBusy };
  // Makes and registers a live turn with the next id, "turn-<n>", and
  // counts its session as busy; null with the reason when it may not start.
  std::shared_ptr<Turn> newTurn(const TurnRequest& request, const SessionKey& key,
                                platform::Context context, platform::CancelFunc cancel,
                                Refusal* refusal);
  // Removes the turn from the live turns.
  void finishTurn(const std::shared_ptr<Turn>& turn);
  // The session of a turn whose task has returned is no longer busy.
  void taskReturned(const SessionKey& key);
  // The live turn with this id, or null.
  std::shared_ptr<Turn> findTurn(std::string_view id);
  // True when the store has registered a project for this folder.
  bool knownProject(std::string_view workspace) const;
  // True when a live turn has exactly this folder text and session id.
  bool activeSession(std::string_view workspace, std::string_view session_id);

  store::Store store_;
  Runner* run_;  // not owned; outlives the server
  std::shared_ptr<Account> acct_;
  std::string panel_url_;
  std::string auth_url_;
  LinkOpener opener_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Turn>> turns_;  // guarded by mu_
  int64_t next_ = 0;                                    // guarded by mu_
  bool local_running_ = false;                          // guarded by mu_
  // Turns whose task has not returned from Run, by session.
  std::map<SessionKey, int> running_sessions_;  // guarded by mu_
  std::condition_variable tasks_returned_;      // a turn's task returned

  // Set once by WithLocalSchedules before the handler serves.
  std::shared_ptr<localSchedules> schedules_;

  std::mutex build_mu_;
  std::shared_ptr<const platform::ServeMux> mux_;  // guarded by build_mu_
  bool log_requests_ = false;                      // guarded by build_mu_
};

// A server over the project store and the turn runner (not owned; it must
// outlive the server), with no live turns.
std::shared_ptr<Server> New(store::Store store, Runner* runner);

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_SERVER_H_
