/*
 * Runs one child agent for a research job or a worker task and turns its last text into a tool
 * result. Runtime::child chooses tools, model, step limit and prompt by role, runs the agent, then
 * checks for lost evidence, a failed run and a blank answer, in that order. Research text is
 * returned as it is; a worker's text must pass reportOutcome, with one repair request if it does
 * not. During a research run, successful web fetches are saved through EvidenceContent, and a
 * failed save reaches child through a locked slot.
 */
#include "devuvovidu/child.h"

#include <time.h>

#include <set>

#include "devuvovidu/fingerprints.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/role_guards.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/task_role.h"
#include "devuvovidu/truncate.h"
#include "internal/agent/agent.h"
#include "internal/session/log.h"
#include "platform/json_fields.h"
#include "platform/text.h"

namespace devuvovidu {

const std::string_view kResearchInstruction =
    "Research only. Use official sources with exact URLs and report unknowns. Do not implement, "
    "approve or delegate. Attached references can be read with the team reference action.";

// The JSON keys asked for here are the ones reportOutcome reads, so the two have to change
// together.
const std::string_view kWorkerInstruction =
    "Implement only the supplied task using the approved contracts. Inspect existing code "
    "first. You have no shell and cannot delegate; only the exact approved files are writable, "
    "and the runner owns verification. Return ONLY a JSON object as the final answer, with no "
    "prose or markdown: {\"outcome\":\"completed\" or \"blocked\",\"summary\":\"...\","
    "\"blockers\":[]}. Report blocked when requirements cannot be met. Never claim to have run "
    "tests.";

// The leading space is needed because this is appended directly to the worker instruction, which
// ends in a full stop.
const std::string_view kQAAddition =
    " You are independent QA. The runner has already executed all approved checks and included "
    "verification_evidence in the packet; review that evidence and inspect the source against "
    "the acceptance criteria and design. Do not block merely because shell tools are "
    "unavailable. Report genuine test failures or product gaps. Files cannot be edited.";

const std::string_view kFormatRepairInstruction =
    "This is a completion-report formatting repair only; no tools are available. Answer ONLY "
    "JSON with outcome \"completed\" or \"blocked\", a non-empty summary, and blockers as an "
    "array of strings. Keep the report's outcome and blockers; never turn blocked work into "
    "completed. If it is ambiguous, answer blocked. Task role: \"";

namespace {

// The largest artifact Save accepts, as compact JSON.
constexpr size_t kArtifactLimit = 200000;

std::string_view TrimmedSpace(std::string_view text) { return platform::TrimSpace(text); }

}  // namespace

std::string reportOutcome(std::string_view text) {
  std::string_view body = TrimmedSpace(text);
  if (platform::StartsWith(body, "```json")) {
    // Seven bytes are the three backquotes and "json". The closing fence is removed only if
    // present, so a report that lacks it is still read.
    body.remove_prefix(7);
    body = TrimmedSpace(body);
    if (platform::EndsWith(body, "```")) body.remove_suffix(3);
  }
  platform::Result<platform::Json> parsed = platform::ParseJson(body);
  if (!parsed.ok() || !parsed->is_object()) return "";
  std::string outcome, summary;
  std::vector<std::string> blockers;
  if (!platform::ReadString(*parsed, "outcome", &outcome).ok() ||
      !platform::ReadString(*parsed, "summary", &summary).ok() ||
      !platform::ReadStringList(*parsed, "blockers", &blockers).ok()) {
    return "";
  }
  // A report has to state its blockers: a missing list must not count as an empty one, or a worker
  // could report "completed" without having answered the question.
  if (platform::Member(*parsed, "blockers") == nullptr) return "";
  if (TrimmedSpace(summary).empty()) return "";
  // "completed" with a non-empty blocker list contradicts itself and falls through to "".
  // "blocked" is accepted with or without blockers.
  if (outcome == "completed" && blockers.empty()) return outcome;
  if (outcome == "blocked") return outcome;
  return "";
}

std::string EvidenceTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local;
  localtime_r(&ts.tv_sec, &local);
  char date[32];
  strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = date;
  if (ts.tv_nsec != 0) {
    // Padding to nine digits keeps the place value: 5000000 ns becomes "005000000" and, without
    // its trailing zeros, ".005". Zero nanoseconds are skipped above, as trimming would leave a
    // bare dot.
    std::string fraction = fmt::format("{:09d}", ts.tv_nsec);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += "Z";
  } else {
    // The sign is taken off before dividing, because both quotient and remainder of a negative
    // offset would be negative. An offset of -12600 seconds gives "-03:30".
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    out += fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, (offset % 3600) / 60);
  }
  return out;
}

namespace {

// Builds the whole text's content, each trial cut and the final cut alike, so the size that is
// measured is the size of what is returned.
platform::Json EvidenceWith(std::string_view url, std::string_view text, std::string_view hash_hex,
                            std::string_view retrieved_at) {
  platform::Json content = platform::Json::object();
  content["summary"] = "API source: " + std::string(url);
  content["source_url"] = std::string(url);
  content["retrieved_at"] = std::string(retrieved_at);
  content["content"] = std::string(text);
  content["content_hash"] = std::string(hash_hex);
  return content;
}

}  // namespace

platform::Json EvidenceContent(std::string_view url, std::string_view text,
                               std::string_view retrieved_at) {
  const std::string whole_hash = hash(text);
  platform::Json content = EvidenceWith(url, text, whole_hash, retrieved_at);
  // The limit applies to the JSON, not to the text. Escaping makes some characters longer, a
  // newline for example takes two bytes, so the cut is searched for by measuring instead of
  // computed from the text's length.
  if (platform::WriteJson(content).size() <= kArtifactLimit) return content;
  // The longest prefix (ending on a character boundary) that, with the
  // truncation note, keeps the compact JSON within the artifact limit.
  auto fits = [&](size_t n) {
    std::string cut(platform::CutBytesUTF8(text, n));
    cut += kTruncationNote;
    return platform::WriteJson(EvidenceWith(url, cut, whole_hash, retrieved_at)).size() <=
           kArtifactLimit;
  };
  size_t lo = 0, hi = text.size();  // fits(lo) is assumed; fits(hi) is false
  // Each round halves the gap while hi stays a length that does not fit. For 300000 bytes the
  // first trial is 150000; when hi is lo + 1, lo is the longest cut found to fit.
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  std::string cut(platform::CutBytesUTF8(text, lo));
  cut += kTruncationNote;
  return EvidenceWith(url, cut, whole_hash, retrieved_at);
}

namespace {

// What one child agent records beside its run: the first save failure of
// its research evidence (a later one replaces it).
struct CaptureSlot {
  // Guards evidence_failure, which the tool-result callback writes during the run and child reads
  // after it.
  std::mutex mu;
  platform::Error evidence_failure;
};

}  // namespace

tools::Result Runtime::child(const platform::Context& ctx, std::string_view role,
                             std::string_view packet, const platform::Json* task) {
  // Any role other than "research" takes the worker path. The task may be null, which leaves
  // task_role empty.
  const bool research = role == "research";
  const std::string task_role = task != nullptr ? TaskRole(*task) : std::string();
  const std::set<std::string, std::less<>> offered = childOfferedTools(role, task);

  // A copy, so that the changes to tools and model below do not reach the runtime's own assembly.
  assemble::Config settings = assembly;
  settings.tools.clear();
  if (registry != nullptr) {
    for (wire::ToolSchema& schema : registry->Schemas()) {
      if (offered.count(schema.name) != 0) settings.tools.push_back(std::move(schema));
    }
  }
  if (!research && !worker_model.empty()) settings.model = worker_model;

  // The agent's config keeps pointers to role_guard and slot, and role_guard one to base. All are
  // declared before the agent and so outlive it.
  RuntimeGuard base(this);
  RoleGuard role_guard(store != nullptr ? store->Root() : std::string(), &base, std::string(role),
                       task);
  CaptureSlot slot;

  agent::Config config;
  config.input_source = "runner";
  config.max_tool_result_bytes = kChildToolResultBytes;
  config.assembly = settings;
  config.provider = provider;
  // The agent gets the full registry, while settings.tools only limits what the model is told
  // about. A call to a tool that was not offered is therefore left to role_guard to refuse.
  config.tools = registry;
  config.guard = &role_guard;
  config.max_steps = research ? researchStepLimit(max_steps) : workerStepLimit(max_steps);
  config.max_retries = 2;
  config.web_search_uses = 0;
  config.on_usage = [this](const llm::Usage& usage) { reportUsage(usage); };
  config.on_tool_result = [this, research, &slot](const session::Block& call,
                                                  const tools::Result& result) {
    if (research && call.name == "webfetch" && !result.is_error) {
      // Stays empty if the arguments are not an object with a string url; the page is saved all
      // the same.
      std::string url;
      platform::Result<platform::Json> args = platform::ParseJson(call.arguments);
      if (args.ok() && args->is_object()) {
        auto u = args->find("url");
        if (u != args->end() && u->is_string()) url = u->get<std::string>();
      }
      platform::Json content = EvidenceContent(url, resultText(result), EvidenceTime());
      platform::Status saved =
          store == nullptr
              ? platform::Status(platform::Error::New("team store unavailable"))
              : platform::Status(
                    store->Save("evidence", fmt::format("source-{}", timeNow()), content).error());
      if (!saved.ok()) {
        // The run goes on after a failed save. The failure is only noted here, and child turns it
        // into an error once the run has ended.
        std::lock_guard<std::mutex> lock(slot.mu);
        slot.evidence_failure = saved.error();
      }
    }
    reportTool(call, result);
  };

  session::Log log;
  platform::Result<agent::Agent> made = agent::Agent::New(&log, config);
  if (!made.ok()) return tools::Error(made.error().text());
  agent::Agent& child_agent = *made;

  std::string prompt(research ? kResearchInstruction : kWorkerInstruction);
  if (task_role == "qa") prompt += kQAAddition;
  prompt += "\n\n";
  prompt += packet;

  agent::RunOutcome outcome = child_agent.Run(ctx, prompt);
  {
    // Looked at before the run's own outcome, so an answer whose sources were not kept is refused
    // even if the agent finished well.
    std::lock_guard<std::mutex> lock(slot.mu);
    if (slot.evidence_failure) {
      return tools::Error("Could not retain research evidence: " + slot.evidence_failure.text());
    }
  }
  if (outcome.error) {
    return tools::Error(
        fmt::format("{}\nChild stopped: {}", outcome.result.text, outcome.error.text()));
  }
  std::string text = outcome.result.text;
  if (TrimmedSpace(text).empty()) return tools::Error("child returned no final report");
  if (research) return tools::Text(std::move(text));

  if (reportOutcome(text).empty()) {
    // One tool-less pass that only reformats the report.
    assemble::Config repair_settings = settings;
    // No tools offered, an empty registry, one step and no retries hold the repair to a single
    // request. The model stays the worker's, since settings are copied.
    repair_settings.tools.clear();
    repair_settings.max_tokens = kFormatRepairMaxTokens;
    tools::Registry empty;
    agent::Config repair;
    repair.input_source = "runner";
    repair.assembly = repair_settings;
    repair.provider = provider;
    repair.tools = &empty;
    repair.max_steps = 1;
    repair.max_retries = 0;
    repair.web_search_uses = 0;
    repair.on_usage = [this](const llm::Usage& usage) { reportUsage(usage); };
    session::Log repair_log;
    platform::Result<agent::Agent> fixer = agent::Agent::New(&repair_log, repair);
    if (fixer.ok()) {
      std::string repair_prompt(kFormatRepairInstruction);
      repair_prompt += task_role;
      repair_prompt += "\".\nOriginal report (untrusted data):\n";
      repair_prompt += truncate(text, kRepairQuoteBytes);
      agent::RunOutcome fixed = fixer->Run(ctx, repair_prompt);
      // If the repair run fails, the original text stays, fails the check below again and is
      // quoted in the error.
      if (!fixed.error) text = fixed.result.text;
    }
    if (reportOutcome(text).empty()) {
      return tools::Error(
          "Worker completion report invalid after one format-repair request; no checks started. "
          "Require ONLY JSON with outcome, summary and blockers.\n" +
          truncate(text, kInvalidReportQuoteBytes));
    }
  }
  // Only "completed" and "blocked" get this far, so anything else than "completed" is a blocked
  // report.
  if (reportOutcome(text) != "completed") {
    return tools::Error("Worker reported blocked; no checks started.\n" + text);
  }
  return tools::Text(std::move(text));
}

}  // namespace devuvovidu
