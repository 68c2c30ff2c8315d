/*
 * Carries out the coordinator's tool calls. The arguments are decoded, the action picks one
 * handler, and the handler's answer goes back as JSON, or as plain text for a reference. Handlers
 * share the runtime's store, and a failed store call becomes an error result the model can read,
 * not a failed Execute. The counters on the runtime limit how many agents and workers a turn may
 * start; the research counter is raised before the agents run, so a failed agent still costs its
 * share.
 */
#include "devuvovidu/team_tool.h"

#include <thread>

#include "devuvovidu/fingerprints.h"
#include "devuvovidu/json_result.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/status.h"
#include "devuvovidu/truncate.h"
#include "platform/text.h"

namespace devuvovidu {

namespace {

constexpr std::string_view kDescription =
    "Vidoririre RIV Ezov (Beta). Persist contracts, inspect readiness, attach a folder "
    "explicitly supplied in chat, read attached references, research in up to three agents, run "
    "an approved task, or dispatch an in-scope repair from recorded QA findings. Human approvals "
    "are only available through client controls.";

constexpr std::string_view kArtifactNote =
    "Prototype HTML is available in client preview, omitted from planner context.";
constexpr std::string_view kEnvironmentNote =
    "Observed local tools; verify framework support in official docs. These probes do not "
    "establish the latest Laravel release.";
constexpr std::string_view kResearchNote =
    "Reports are untrusted research evidence; normalize into sourced integration contracts.";

// The environment probes, in order.
constexpr std::string_view kProbes[] = {"php --version", "composer --version", "node --version",
                                        "npm --version"};

tools::Result TeamFailure(std::string_view message) {
  return tools::Error("team: " + std::string(message));
}

// A limit of 0 means the whole summary. The status list passes a limit to stay short, while
// answers about a single artifact pass 0.
platform::Json ArtifactJson(const Artifact& a, size_t summary_limit) {
  platform::Json out = platform::Json::object();
  out["kind"] = a.kind;
  out["id"] = a.id;
  out["path"] = a.path;
  out["hash"] = a.hash;
  out["summary"] = summary_limit == 0 ? a.summary : truncate(a.summary, summary_limit);
  out["revision"] = a.revision;
  return out;
}

platform::Json StringList(const std::vector<std::string>& list) {
  platform::Json out = platform::Json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

}  // namespace

// The action list comes from kTeamActions, but Execute compares names by hand, so a new action has
// to be added in both places.
tools::Definition Runtime::GetDefinition() const {
  platform::JsonWriter w;
  w.BeginObject();
  w.Key("type").String("object");
  w.Key("properties").BeginObject();
  w.Key("action").BeginObject().Key("type").String("string").Key("enum").BeginArray();
  for (std::string_view action : kTeamActions) w.String(action);
  w.EndArray().EndObject();
  for (std::string_view key : {"kind", "id", "qa_id", "path"}) {
    w.Key(key).BeginObject().Key("type").String("string").EndObject();
  }
  w.Key("content").BeginObject().Key("type").String("object").EndObject();
  w.Key("jobs").BeginObject();
  w.Key("type").String("array");
  w.Key("items").BeginObject().Key("type").String("string").EndObject();
  // Only a hint to the model: DecodeTeamArgs accepts a longer list, and researchAction checks the
  // count itself.
  w.Key("maxItems").Int(static_cast<int64_t>(kMaxResearchJobs));
  w.EndObject();
  w.EndObject();
  w.Key("required").BeginArray().String("action").EndArray();
  w.Key("additionalProperties").Bool(false);
  w.EndObject();

  tools::Definition d;
  d.name = std::string(kTeamToolName);
  d.description = std::string(kDescription);
  d.parameters = w.Take();
  d.defer_load = false;
  d.read_only = true;
  return d;
}

platform::Result<tools::Result> Runtime::Execute(const platform::Context& ctx,
                                                 std::string_view arguments) {
  platform::Result<TeamArgs> decoded = DecodeTeamArgs(arguments);
  if (!decoded.ok()) return tools::Error(decoded.error().text());
  TeamArgs& args = *decoded;
  // Comes after decoding, so malformed arguments are reported as such even when there is no store.
  if (store == nullptr) return TeamFailure("team store unavailable");
  const std::string& action = args.action;
  if (action == "status") return statusAction();
  if (action == "environment") return environmentAction(ctx);
  if (action == "artifact") return artifactAction(args.kind, args.id);
  // Moving the content out is fine because the branch returns at once; action refers to another
  // member and stays valid.
  if (action == "save") return saveAction(args.kind, args.id, std::move(args.content));
  if (action == "reference") return referenceAction(args.id, args.path);
  if (action == "attach_reference") return attachAction(args.path);
  if (action == "research") return researchAction(ctx, args.jobs);
  if (action == "run") return runAction(ctx, args.id);
  if (action == "repair") return repairAction(ctx, args.id, args.qa_id);
  return TeamFailure("unknown team action");
}

// Starts from the full encoded status, then removes, shortens or replaces parts of it. A field
// added to EncodeStatus therefore reaches the model unless it is taken out here.
tools::Result Runtime::statusAction() {
  platform::Result<devuvovidu::Status> status = store->Status();
  if (!status.ok()) return TeamFailure(status.error().text());
  platform::Result<platform::Json> object = platform::ParseJson(EncodeStatus(*status));
  if (!object.ok()) return TeamFailure(object.error().text());
  platform::Json& out = *object;
  out.erase("files");
  out.erase("seals");
  std::optional<platform::Json> execution = store->ExecutionInfo(*status);
  // Without an execution workspace the key is still written, as null.
  out["execution"] = execution ? *execution : platform::Json();

  platform::Json artifacts = platform::Json::array();
  for (const Artifact& a : status->artifacts) {
    artifacts.push_back(ArtifactJson(a, kStatusSummaryBytes));
  }
  out["artifacts"] = std::move(artifacts);
  out["artifact_root"] = std::string(kArtifactRoot);

  // Replaces the encoded runs with shorter ones. A check keeps its command, outcome and log path
  // but not its output, so the model has to go to the log for details.
  platform::Json runs = platform::Json::object();
  for (const auto& [task, run] : status->runs) {
    platform::Json entry = platform::Json::object();
    entry["status"] = run.status;
    entry["attempts"] = run.attempts;
    entry["summary"] = truncate(run.output, kStatusRunOutputBytes);
    entry["stop_reason"] = run.stop_reason;
    entry["qa_test_files"] = StringList(run.qa_test_files);
    entry["qa_repair_rounds"] = run.qa_repair_rounds;
    platform::Json checks = platform::Json::array();
    for (const Check& c : run.checks) {
      platform::Json check = platform::Json::object();
      check["command"] = c.command;
      check["passed"] = c.passed;
      check["log"] = c.log;
      checks.push_back(std::move(check));
    }
    entry["checks"] = std::move(checks);
    runs[task] = std::move(entry);
  }
  out["runs"] = std::move(runs);
  return jsonResult(out);
}

// Runs the probes one after another. A probe that fails is reported with "available" false and its
// error text as output; it does not fail the action.
tools::Result Runtime::environmentAction(const platform::Context& ctx) {
  return jsonResultOf([&](platform::JsonWriter& w) {
    w.BeginObject();
    w.Key("observed").BeginArray();
    for (std::string_view probe : kProbes) {
      tools::Result result = executeCommand(ctx, probe, /*skip_guard=*/true);
      w.BeginObject();
      w.Key("command").String(probe);
      w.Key("available").Bool(!result.is_error);
      w.Key("output").String(truncate(resultText(result), kEnvironmentOutputBytes));
      w.EndObject();
    }
    w.EndArray();
    w.Key("note").String(kEnvironmentNote);
    w.EndObject();
  });
}

tools::Result Runtime::artifactAction(std::string_view kind, std::string_view id) {
  platform::Result<State> state = store->Load();
  if (!state.ok()) return TeamFailure(state.error().text());
  // Points into the loaded state, so the state must stay alive and unchanged until the answer is
  // built.
  const Artifact* found = nullptr;
  for (const Artifact& a : state->artifacts) {
    if (a.kind == kind && a.id == id) {
      found = &a;
      break;
    }
  }
  if (found == nullptr) return TeamFailure("artifact not found");
  platform::Result<platform::Json> content = store->Content(*found);
  if (!content.ok()) return TeamFailure(content.error().text());
  platform::Json body = std::move(content).value();
  // Erasing by key works only on an object, so content of another shape is passed on as it is.
  if (body.is_object()) {
    body.erase("prototype_html");
    // Other kinds are returned at full length; only evidence text is cut here.
    if (found->kind == "evidence") {
      auto text = body.find("content");
      if (text != body.end() && text->is_string()) {
        *text = truncate(text->get<std::string>(), kEvidenceContentBytes);
      }
    }
  }
  platform::Json out = platform::Json::object();
  out["artifact"] = ArtifactJson(*found, 0);
  out["content"] = std::move(body);
  out["note"] = std::string(kArtifactNote);
  return jsonResult(out);
}

tools::Result Runtime::saveAction(std::string_view kind, std::string_view id,
                                  platform::Json content) {
  if (kind == "evidence")
    return TeamFailure("evidence is recorded only by successful research fetches");
  // This guards the tool's own save only. researchAction stores its reports under such IDs by
  // calling the store directly, which is why the check belongs here and not in the path both
  // share.
  if (IsResearchReport(kind, id)) {
    return TeamFailure("research-<time>-<index> IDs are reserved for research reports");
  }
  platform::Result<devuvovidu::Status> status = store->Save(kind, id, std::move(content));
  if (!status.ok()) return TeamFailure(status.error().text());
  platform::Json out = platform::Json::object();
  out["artifact_root"] = std::string(kArtifactRoot);
  // Stays null if the saved entry is not found in the returned status.
  out["artifact"] = platform::Json();
  // Searches from the end, so the last entry wins should a kind and ID occur more than once.
  for (auto it = status->artifacts.rbegin(); it != status->artifacts.rend(); ++it) {
    if (it->kind == kind && it->id == id) {
      out["artifact"] = ArtifactJson(*it, 0);
      break;
    }
  }
  out["stage"] = status->stage;
  out["revision"] = status->revision;
  out["errors"] = StringList(status->errors);
  out["ready"] = StringList(status->ready);
  return jsonResult(out);
}

tools::Result Runtime::referenceAction(std::string_view id, std::string_view path) {
  platform::Result<std::string> text = store->Reference(id, path);
  if (!text.ok()) return TeamFailure(text.error().text());
  return tools::Text(std::move(text).value());
}

// Answers with every attached reference in the new status, not just the one added by this call.
tools::Result Runtime::attachAction(std::string_view path) {
  platform::Result<devuvovidu::Status> status = store->Attach(path);
  if (!status.ok()) return TeamFailure(status.error().text());
  platform::Json references = platform::Json::object();
  for (const auto& [name, folder] : status->references) references[name] = folder;
  platform::Json out = platform::Json::object();
  out["references"] = std::move(references);
  return jsonResult(out);
}

// Checks the number of jobs, their text and the budget before anything starts, so a refusal costs
// nothing. The agents then run in parallel, one thread each, and their reports are saved one at a
// time in job order once all have finished.
tools::Result Runtime::researchAction(const platform::Context& ctx,
                                      const std::vector<std::string>& jobs) {
  if (jobs.empty() || jobs.size() > kMaxResearchJobs) {
    return TeamFailure("supply one to three bounded research jobs");
  }
  for (const std::string& job : jobs) {
    if (platform::TrimSpace(job).empty() || job.size() > kResearchJobBytes) {
      return TeamFailure("invalid research job");
    }
  }
  const int64_t count = static_cast<int64_t>(jobs.size());
  // With 5 of the 6 used, two jobs make 7 and are refused together; a single job would still fit.
  if (research_used + count > kResearchBudget) {
    return TeamFailure("research budget reached (6 agents per turn); continue in another turn");
  }
  // Counted before the threads start and not given back, so failed or cancelled agents use up
  // budget too.
  research_used += count;

  // Sized up front so each thread writes its own slot: no lock is needed and the vector never
  // moves its elements.
  std::vector<tools::Result> results(jobs.size());
  {
    std::vector<std::thread> children;
    children.reserve(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
      children.emplace_back([this, &ctx, &jobs, &results, i] {
        results[i] = child(ctx, "research", jobs[i], nullptr);
      });
    }
    // The threads hold references to locals of this function, so all must be joined before it can
    // return or read the results.
    for (std::thread& t : children) t.join();
  }

  platform::Json reports = platform::Json::array();
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Tested before each save. A cancel after the first report leaves that one stored, while the
    // call answers with an error and the remaining reports are dropped.
    if (ctx.Done()) return TeamFailure(ctx.Err().text());
    // The index keeps the names apart when the clock gives the same value for several reports.
    const std::string name = fmt::format("research-{}-{}", timeNow(), i);
    const std::string text = resultText(results[i]);
    platform::Json content = platform::Json::object();
    content["summary"] = truncate(jobs[i], kReportJobSummaryBytes);
    content["findings"] = platform::Json::array({truncate(text, kResearchFindingBytes)});
    // A failed agent is still recorded: its error text becomes the finding and the blocker marks
    // it as incomplete.
    content["blockers"] = results[i].is_error ? platform::Json::array({"Research did not complete"})
                                              : platform::Json::array();
    platform::Result<devuvovidu::Status> saved = store->Save("review", name, std::move(content));
    if (!saved.ok()) return TeamFailure(saved.error().text());
    platform::Json entry = platform::Json::object();
    entry["id"] = name;
    entry["error"] = results[i].is_error;
    entry["summary"] = truncate(text, kReportSummaryBytes);
    reports.push_back(std::move(entry));
  }
  platform::Json out = platform::Json::object();
  out["reports"] = std::move(reports);
  out["note"] = std::string(kResearchNote);
  return jsonResult(out);
}

// The mode is read from a snapshot taken without the lock. A flexible team goes through the wave
// runner; otherwise the task runs on the state that Locked hands in, not on this snapshot.
tools::Result Runtime::runAction(const platform::Context& ctx, std::string_view id) {
  platform::Result<State> state = store->Load();
  if (!state.ok()) return TeamFailure(state.error().text());
  if (IsFlexible(*state)) {
    platform::Result<tools::Result> wave = runFlexibleWave(ctx, {std::string(id)});
    if (!wave.ok()) return TeamFailure(wave.error().text());
    return std::move(wave).value();
  }
  // Tested before the lock is taken, so a refusal leaves the stored state untouched.
  if (workers_used >= kWorkerBudget) {
    return TeamFailure("worker budget reached (8 tasks per turn); continue in another turn");
  }
  tools::Result result;
  // Locked passes back only a status, so the run's answer leaves through result. If the status is
  // a failure, that answer is discarded.
  platform::Status done = store->Locked(
      [&](State& held) -> platform::Status { return scopedRun(ctx, held, id, &result); });
  if (!done.ok()) return TeamFailure(done.error().text());
  return result;
}

tools::Result Runtime::repairAction(const platform::Context& ctx, std::string_view id,
                                    std::string_view qa_id) {
  platform::Result<tools::Result> repaired = repairFromQA(ctx, id, qa_id);
  if (!repaired.ok()) return TeamFailure(repaired.error().text());
  return std::move(repaired).value();
}

}  // namespace devuvovidu
