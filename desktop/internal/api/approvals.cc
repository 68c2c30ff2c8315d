// Approval questions of a live turn: the sink's side that asks and waits,
// and "POST /api/turns/{id}/approve", which answers.
//
// Texts a caller can see: 404 "no such turn"; 400 "invalid request body:
// <cause>"; 409 "this turn is not waiting for an approval", "the turn is no
// longer waiting for an approval" (the answer found no room within five
// seconds). The route does not wait for the turn to take the answer.
#include <string>
#include <utility>

#include "desktop/internal/api/json_http.h"
#include "desktop/internal/api/server.h"
#include "desktop/internal/api/turn.h"
#include "internal/audit/arguments.h"
#include "platform/json.h"
#include "platform/json_fields.h"
#include "platform/text.h"

namespace api {

std::string ApprovalEventData(std::string_view turn_id, const permission::Request& request) {
  std::string command;
  if (request.tool == "bash") {
    platform::Result<std::string> read = audit::ReadTextArgument(request.arguments, "command");
    if (read.ok()) command = std::move(*read);
  }
  if (platform::RuneCount(command) > kMaxApprovalCommand) {
    command =
        std::string(platform::CutRunes(command, kMaxApprovalCommand)) + "\n[command truncated]";
  }
  platform::JsonWriter json;
  json.BeginObject();
  json.Key("turnId").String(turn_id);
  json.Key("tool").String(request.tool);
  json.Key("preview").String(request.ArgumentsPreview());
  json.Key("command").String(command);
  json.Key("oneTimeOnly").Bool(request.one_time_only);
  json.Key("riskReason").String(request.risk_reason);
  json.EndObject();
  return json.Take();
}

platform::Result<permission::PromptAnswer> sseSink::Approval(const platform::Context& ctx,
                                                             const permission::Request& request) {
  // Everything the event needs is copied now: the request's transcript is
  // valid during this call only, and the wait has no time limit.
  const bool one_time_only = request.one_time_only;
  std::string data = ApprovalEventData(turn_->id, request);

  const int64_t question = turn_->BeginQuestion();
  struct EndQuestion {
    Turn* turn;
    int64_t question;
    ~EndQuestion() { turn->EndQuestion(question); }
  } end{turn_.get(), question};

  turn_->ReportQuestion(ctx, {"approval", std::move(data)});
  platform::Result<ApprovalAnswer> answer = turn_->WaitAnswer(ctx, question);
  if (!answer.ok()) return answer.error();
  return permission::PromptAnswer{answer->approved, answer->always && !one_time_only};
}

void Server::approveTurn(platform::ResponseWriter& w, platform::ServerRequest& r) {
  std::shared_ptr<Turn> turn = findTurn(r.PathValue("id"));
  if (turn == nullptr) {
    writeError(w, 404, "no such turn");
    return;
  }
  ApprovalAnswer answer;
  platform::Status s = decodeBodyWith(r, [&answer](const platform::Json& value) {
    platform::Status read = platform::RequireObject(value, "an approval answer");
    if (read.ok()) read = platform::ReadBool(value, "approved", &answer.approved);
    if (read.ok()) read = platform::ReadBool(value, "always", &answer.always);
    return read;
  });
  if (!s.ok()) {
    writeError(w, 400, s.error());
    return;
  }
  std::optional<int64_t> question = turn->WaitingQuestion();
  if (!question) {
    writeError(w, 409, "this turn is not waiting for an approval");
    return;
  }
  answer.question = *question;
  if (!turn->PutAnswer(answer, kAnswerWait)) {
    writeError(w, 409, "the turn is no longer waiting for an approval");
    return;
  }
  writeOK(w);
}

}  // namespace api
