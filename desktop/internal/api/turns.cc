// "POST /api/turns" and the routes that steer and interrupt a live turn.
//
// Texts a caller can see:
//   400 "invalid request body: <cause>", "a prompt is required", "invalid
//       cloud workspace selection", "invalid MCP connection selection", "a
//       workspace is required", "team execution requires team mode",
//       "Vidoririre RIV Ezov and read-only Plan mode cannot be combined"
//   409 "stop the local scheduled task before starting a coding turn",
//       "this session already has a running turn" (after waiting up to 2
//       seconds for the session's previous turn to end)
//   404 "no such turn"; 409 "this turn has already reached its final
//       boundary" (steer)
//
// The stream: "started" first, then the sink's reports, and exactly one of
// "done", "error" and "interrupted" last; one frame per event, flushed.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop/internal/api/json_http.h"
#include "desktop/internal/api/server.h"
#include "desktop/internal/api/turn.h"
#include "internal/store/names.h"
#include "platform/json.h"
#include "platform/json_fields.h"

namespace api {

namespace {

constexpr auto kDrainQuiet = std::chrono::milliseconds(20);
constexpr auto kDrainLimit = std::chrono::milliseconds(250);
constexpr size_t kMaxConnections = 10;
constexpr size_t kMaxCloudID = 80;
constexpr size_t kConnectionIDSize = 26;
// How long a new turn waits for the previous turn of its session to end.
constexpr auto kSessionFreeWait = std::chrono::seconds(2);

// The first failing check of a decoded request, or "".
std::string_view CheckTurnRequest(const TurnRequest& request) {
  if (request.prompt.empty()) return "a prompt is required";
  if (request.mcp_connection_ids.size() > kMaxConnections ||
      request.cloud_project_id.size() > kMaxCloudID ||
      request.cloud_account_id.size() > kMaxCloudID) {
    return "invalid cloud workspace selection";
  }
  for (const std::string& id : request.mcp_connection_ids) {
    if (id.size() != kConnectionIDSize || id.find_first_of("/\\?#") != std::string::npos) {
      return "invalid MCP connection selection";
    }
  }
  if (request.workspace.empty()) return "a workspace is required";
  if (request.team_execute && !request.team_mode) return "team execution requires team mode";
  if (request.team_mode && request.plan_mode) {
    return "Vidoririre RIV Ezov and read-only Plan mode cannot be combined";
  }
  return "";
}

void sendEvent(platform::ResponseWriter& w, std::string_view name, std::string_view data) {
  (void)w.Write(fmt::format("event: {}\ndata: {}\n\n", name, data));
  (void)w.Flush();
}

void sendEvent(platform::ResponseWriter& w, const TurnEvent& event) {
  sendEvent(w, event.name, event.data);
}

// Forwards what is still queued: until no event comes within kDrainQuiet,
// or kDrainLimit has passed since the drain began (a quiet wait that has
// begun is not cut short by it).
void drain(platform::ResponseWriter& w, Turn& turn) {
  const platform::Clock::time_point deadline = platform::Clock::now() + kDrainLimit;
  while (platform::Clock::now() < deadline) {
    std::optional<TurnEvent> event = turn.NextEvent(kDrainQuiet);
    if (!event) return;
    sendEvent(w, *event);
  }
}

// Calls `fn` when the scope ends.
template <typename Fn>
class AtExit {
 public:
  explicit AtExit(Fn fn) : fn_(std::move(fn)) {}
  ~AtExit() { fn_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  Fn fn_;
};

}  // namespace

void Server::SetLocalRunning(bool running) {
  std::lock_guard<std::mutex> lock(mu_);
  local_running_ = running;
}

std::shared_ptr<Turn> Server::newTurn(const TurnRequest& request, const SessionKey& key,
                                      platform::Context context, platform::CancelFunc cancel,
                                      Refusal* refusal) {
  std::unique_lock<std::mutex> lock(mu_);
  // A turn stopped a moment ago may still be recording its end: its task
  // gets a little time to return, so that what the user sends right after
  // Stop starts instead of being refused. The wait releases the lock.
  tasks_returned_.wait_for(lock, kSessionFreeWait, [this, &key] {
    return local_running_ || !running_sessions_.contains(key);
  });
  if (local_running_) {
    *refusal = Refusal::kLocalRun;
    return nullptr;
  }
  if (running_sessions_.contains(key)) {
    *refusal = Refusal::kSessionBusy;
    return nullptr;
  }
  auto turn = std::make_shared<Turn>(fmt::format("turn-{}", ++next_), request.workspace,
                                     request.session_id, std::move(context), std::move(cancel));
  turns_[turn->id] = turn;
  ++running_sessions_[key];
  *refusal = Refusal::kNone;
  return turn;
}

void Server::finishTurn(const std::shared_ptr<Turn>& turn) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = turns_.find(turn->id);
  if (it != turns_.end() && it->second == turn) turns_.erase(it);
}

void Server::taskReturned(const SessionKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = running_sessions_.find(key);
  if (it != running_sessions_.end() && --it->second <= 0) running_sessions_.erase(it);
  tasks_returned_.notify_all();
}

bool Server::StopTurns(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Turn>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, turn] : turns_) live.push_back(turn);
  }
  // Cancelling calls out (the turn's wake-ups, the runner's listeners):
  // never under the lock.
  for (const std::shared_ptr<Turn>& turn : live) turn->cancel();
  std::unique_lock<std::mutex> lock(mu_);
  return tasks_returned_.wait_for(lock, limit, [this] { return running_sessions_.empty(); });
}

std::shared_ptr<Turn> Server::findTurn(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = turns_.find(std::string(id));
  return it == turns_.end() ? nullptr : it->second;
}

void Server::startTurn(platform::ResponseWriter& w, platform::ServerRequest& r) {
  TurnRequest request;
  if (platform::Status s = decodeBody(r, &request); !s.ok()) {
    writeError(w, 400, s.error());
    return;
  }
  if (std::string_view failed = CheckTurnRequest(request); !failed.empty()) {
    writeError(w, 400, failed);
    return;
  }
  if (request.session_id.empty()) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    request.session_id = fmt::format(
        "session-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }
  // The session as the store keeps it: another spelling of the same folder
  // or session id writes to the same log.
  platform::Result<std::string> resolved = store::ResolveWorkspace(request.workspace);
  SessionKey key{resolved.ok() ? *resolved : request.workspace,
                 store::SessionName(request.session_id)};

  auto [context, cancel] = platform::Context::WithCancel(r.context);
  AtExit cancel_at_exit([cancel = cancel] { cancel(); });

  Refusal refusal = Refusal::kNone;
  std::shared_ptr<Turn> turn = newTurn(request, key, context, cancel, &refusal);
  if (refusal == Refusal::kLocalRun) {
    writeError(w, 409, "stop the local scheduled task before starting a coding turn");
    return;
  }
  if (refusal == Refusal::kSessionBusy) {
    writeError(w, 409, "this session already has a running turn");
    return;
  }
  // Declared after cancel_at_exit, so it runs first.
  AtExit finish_at_exit([this, turn] { finishTurn(turn); });
  request.steering = turn->steering;

  w.headers().Set("Content-Type", "text/event-stream");
  w.headers().Set("Cache-Control", "no-cache");
  w.headers().Set("Connection", "keep-alive");
  w.headers().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  {
    platform::JsonWriter json;
    json.BeginObject().Key("turnId").String(turn->id);
    json.Key("sessionId").String(turn->session_id).EndObject();
    sendEvent(w, "started", json.str());
  }

  // The task owns what it uses: it may outlive this request.
  auto sink = std::make_shared<sseSink>(turn);
  try {
    std::thread([self = shared_from_this(), turn, sink, request = std::move(request), key] {
      // Nothing may escape the thread's top: an exception there would end
      // the program. It ends the turn with an "error" event instead.
      platform::Result<TurnResult> outcome = platform::Error::New("the turn failed");
      try {
        outcome = self->run_->Run(turn->context, request, sink);
      } catch (const std::exception& e) {
        outcome = platform::Errorf("the turn failed: {}", e.what());
      } catch (...) {
        outcome = platform::Error::New("the turn failed: an unexpected error");
      }
      // The session is free before the stream can end with the outcome.
      self->taskReturned(key);
      turn->Finish(std::move(outcome));
    }).detach();
  } catch (const std::system_error& e) {
    taskReturned(key);
    turn->Finish(platform::Errorf("starting the turn: {}", e.what()));
  }

  Turn::WakeOnDone wake(turn.get(), turn->context);
  for (;;) {
    TurnEvent event;
    std::optional<platform::Result<TurnResult>> outcome;
    switch (turn->Wait(&event, &outcome)) {
      case Turn::Next::kCancelled:
        sendEvent(w, "interrupted", "null");
        return;
      case Turn::Next::kEvent:
        sendEvent(w, event);
        continue;
      case Turn::Next::kOutcome:
        break;
    }
    if (outcome->ok()) {
      drain(w, *turn);
      std::optional<std::string> data = EncodeTurnResult(**outcome);
      sendEvent(w, "done", data ? *data : "{\"error\":\"the event could not be encoded\"}");
      return;
    }
    const platform::Error& err = outcome->error();
    if (err.Is(platform::ErrCanceled()) || turn->context.Done()) {
      sendEvent(w, "interrupted", "null");
      return;
    }
    drain(w, *turn);
    platform::JsonWriter json;
    json.BeginObject().Key("error").String(err.text()).EndObject();
    sendEvent(w, "error", json.str());
    return;
  }
}

void Server::steerTurn(platform::ResponseWriter& w, platform::ServerRequest& r) {
  std::shared_ptr<Turn> turn = findTurn(r.PathValue("id"));
  if (turn == nullptr) {
    writeError(w, 404, "no such turn");
    return;
  }
  std::string prompt;
  platform::Status s = decodeBodyWith(r, [&prompt](const platform::Json& value) {
    platform::Status read = platform::RequireObject(value, "a direction");
    if (read.ok()) read = platform::ReadString(value, "prompt", &prompt);
    return read;
  });
  if (!s.ok()) {
    writeError(w, 400, s.error());
    return;
  }
  if (!turn->steering->Add(prompt)) {
    writeError(w, 409, "this turn has already reached its final boundary");
    return;
  }
  writeRawJSON(w, 202, "{\"ok\":true}");
}

void Server::interruptTurn(platform::ResponseWriter& w, platform::ServerRequest& r) {
  std::shared_ptr<Turn> turn = findTurn(r.PathValue("id"));
  if (turn == nullptr) {
    writeError(w, 404, "no such turn");
    return;
  }
  turn->cancel();
  writeOK(w);
}

}  // namespace api
