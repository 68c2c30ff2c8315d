/*
 * Turns the team state into JSON and back. EncodeState writes the record through the Write
 * functions, many of which leave out members that are empty or zero. DecodeState parses the text,
 * fills a fresh State through one Reader and checks the schema last. The Reader keeps the first
 * failure and skips later reads, so the Read functions run on without testing for errors and
 * DecodeState asks once at the end. Both halves must use the same keys: a key without a reader is
 * ignored and so lost at the next write.
 */
#include "devuvovidu/state.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace devuvovidu {

using platform::Error;
using platform::Json;
using platform::JsonWriter;

// input_tokens takes in the cached tokens as well, and cached_input_tokens is the part of it read
// from the cache. Example: 100 uncached, 40 read and 10 written tokens add 150 to the input and 40
// to the cached input. Each Add counts as one call, even when the usage is all zeros.
void RunUsage::Add(const llm::Usage& usage) {
  input_tokens += usage.uncached_input_tokens + usage.cache_read_tokens + usage.cache_write_tokens;
  cached_input_tokens += usage.cache_read_tokens;
  output_tokens += usage.output_tokens;
  reasoning_tokens += usage.reasoning_tokens;
  calls += 1;
}

// Compares with a default record, so a new counter needs no line here as long as the comparison
// covers it.
bool RunUsage::IsZero() const { return *this == RunUsage{}; }

// The error for text that is valid JSON but no state of the known schema. It is allocated once and
// not freed, so the reference stays valid until the process ends.
const Error& ErrInvalidState() {
  static const Error* e = new Error(Error::New("unsupported or invalid team state"));
  return *e;
}

// ---- writing ----

namespace {

void WriteTextMap(JsonWriter& w, const std::map<std::string, std::string>& map) {
  w.BeginObject();
  for (const auto& [k, v] : map) w.Key(k).String(v);  // std::map iterates sorted by bytes
  w.EndObject();
}

void WriteTexts(JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// Writes all five counters, zeros too. A run leaves out the whole object when its usage is zero; a
// recovery writes it regardless.
void WriteUsage(JsonWriter& w, const RunUsage& u) {
  w.BeginObject();
  w.Key("input_tokens").Int(u.input_tokens);
  w.Key("cached_input_tokens").Int(u.cached_input_tokens);
  w.Key("output_tokens").Int(u.output_tokens);
  w.Key("reasoning_tokens").Int(u.reasoning_tokens);
  w.Key("calls").Int(u.calls);
  w.EndObject();
}

void WriteChecks(JsonWriter& w, const std::vector<Check>& checks) {
  w.BeginArray();
  for (const Check& c : checks) WriteCheck(w, c);
  w.EndArray();
}

// Fits only fields where an empty text and a missing member mean the same, as the two cannot be
// told apart after reading.
void TextIfSet(JsonWriter& w, const char* key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}
// Leaves out zero alone; a negative value is written.
void IntIfSet(JsonWriter& w, const char* key, int64_t value) {
  if (value != 0) w.Key(key).Int(value);
}

}  // namespace

// Equal records give equal text, since the members come in a fixed order and the maps are sorted.
// Changing the order or the conditions here changes the text of records already stored, which
// matters to whatever compares or seals it. base_files is written even when empty, unlike
// verified_files.
void WriteExecution(JsonWriter& w, const ExecutionWorkspace& e) {
  w.BeginObject();
  if (!e.verified_files.empty()) {
    w.Key("verified_files");
    WriteTextMap(w, e.verified_files);
  }
  w.Key("path").String(e.path);
  w.Key("branch").String(e.branch);
  w.Key("base_commit").String(e.base_commit);
  w.Key("base_files");
  WriteTextMap(w, e.base_files);
  TextIfSet(w, "commit", e.commit);
  TextIfSet(w, "applied_commit", e.applied_commit);
  w.EndObject();
}

namespace {

void WriteArtifact(JsonWriter& w, const Artifact& a) {
  w.BeginObject();
  w.Key("kind").String(a.kind);
  w.Key("id").String(a.id);
  w.Key("path").String(a.path);
  w.Key("hash").String(a.hash);
  w.Key("summary").String(a.summary);
  w.Key("revision").Int(a.revision);
  w.EndObject();
}

}  // namespace

// `final` appears only when true, while `passed` is written either way, so a failed check is
// stated and not left to a default.
void WriteCheck(JsonWriter& w, const Check& c) {
  w.BeginObject();
  if (c.final) w.Key("final").Bool(true);
  TextIfSet(w, "log", c.log);
  w.Key("command").String(c.command);
  w.Key("passed").Bool(c.passed);
  w.Key("output").String(c.output);
  w.EndObject();
}

void WriteRecovery(JsonWriter& w, const Recovery& r) {
  w.BeginObject();
  w.Key("plan").BeginObject();
  w.Key("action").String(r.plan.action);
  w.Key("summary").String(r.plan.summary);
  w.Key("next_steps");
  WriteTexts(w, r.plan.next_steps);
  w.EndObject();
  w.Key("source_hash").String(r.source_hash);
  w.Key("checks");
  WriteChecks(w, r.checks);
  w.Key("usage");
  WriteUsage(w, r.usage);
  w.Key("archive").String(r.archive);
  if (!r.changed_files.empty()) {
    w.Key("changed_files");
    WriteTexts(w, r.changed_files);
  }
  w.EndObject();
}

// Most members are left out while empty. Status, attempts, output and checks are written for every
// run, so a run that has not started still has these four.
void WriteRun(JsonWriter& w, const Run& r) {
  w.BeginObject();
  TextIfSet(w, "quota_window", r.quota_window);
  TextIfSet(w, "quota_reset", r.quota_reset);
  if (!r.qa_test_files.empty()) {
    w.Key("qa_test_files");
    WriteTexts(w, r.qa_test_files);
  }
  IntIfSet(w, "qa_repair_rounds", r.qa_repair_rounds);
  TextIfSet(w, "reviewed_source_hash", r.reviewed_source_hash);
  TextIfSet(w, "repair_from", r.repair_from);
  if (!r.recovery_trail.empty()) {
    w.Key("recovery_trail").BeginArray();
    for (const Recovery& rec : r.recovery_trail) WriteRecovery(w, rec);
    w.EndArray();
  }
  // An optional record is written whenever it is set, even with empty fields, because its presence
  // is itself read back.
  if (r.recovery) {
    w.Key("recovery");
    WriteRecovery(w, *r.recovery);
  }
  if (!r.recent_actions.empty()) {
    w.Key("recent_actions").BeginArray();
    for (const WorkerAction& a : r.recent_actions) {
      w.BeginObject();
      w.Key("tool").String(a.tool);
      w.Key("target").String(a.target);
      w.Key("output").String(a.output);
      w.Key("failed").Bool(a.failed);
      w.EndObject();
    }
    w.EndArray();
  }
  TextIfSet(w, "stop_reason", r.stop_reason);
  IntIfSet(w, "steps_used", r.steps_used);
  IntIfSet(w, "step_limit", r.step_limit);
  if (!r.usage.IsZero()) {
    w.Key("usage");
    WriteUsage(w, r.usage);
  }
  IntIfSet(w, "duration_ms", r.duration_ms);
  TextIfSet(w, "branch", r.branch);
  TextIfSet(w, "workspace", r.workspace);
  TextIfSet(w, "commit", r.commit);
  if (r.merged) w.Key("merged").Bool(true);
  TextIfSet(w, "id", r.id);
  TextIfSet(w, "archive", r.archive);
  w.Key("status").String(r.status);
  w.Key("attempts").Int(r.attempts);
  w.Key("output").String(r.output);
  w.Key("checks");
  WriteChecks(w, r.checks);
  if (r.bootstrap) {
    w.Key("bootstrap");
    WriteCheck(w, *r.bootstrap);
  }
  w.EndObject();
}

// Writes into an object the caller has opened and leaves it open, so that more members can follow.
// The seals are not among these members; EncodeState adds them itself.
void WriteStateMembers(JsonWriter& w, const State& s) {
  w.Key("files");
  WriteTextMap(w, s.files);
  w.Key("execution_mode").String(s.execution_mode);
  if (s.execution) {
    w.Key("execution");
    WriteExecution(w, *s.execution);
  }
  w.Key("schema_version").Int(s.schema_version);
  w.Key("revision").Int(s.revision);
  // Artifacts, approvals, runs and references are written even when empty, because DecodeState
  // refuses a state in which one of them is missing.
  w.Key("artifacts").BeginArray();
  for (const Artifact& a : s.artifacts) WriteArtifact(w, a);
  w.EndArray();
  w.Key("approvals");
  WriteTextMap(w, s.approvals);
  w.Key("runs").BeginObject();
  for (const auto& [id, run] : s.runs) {
    w.Key(id);
    WriteRun(w, run);
  }
  w.EndObject();
  w.Key("references");
  WriteTextMap(w, s.references);
}

// The text of the state file. Seals come last and only if there are any, and the text ends with a
// newline.
std::string EncodeState(const State& s) {
  JsonWriter w(2);
  w.BeginObject();
  WriteStateMembers(w, s);
  if (!s.seals.empty()) {
    w.Key("seals");
    WriteTextMap(w, s.seals);
  }
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

// ---- reading ----

namespace {

// Reads members into records; the first type mismatch is kept and every
// later read is skipped. A missing or null member leaves its field as it is.
class Reader {
 public:
  const Error& error() const { return error_; }

  // Finds a member and notes its full name for a later Fail, so a type check has to come before
  // the next Member call or the error names the wrong place. After a failure it answers null,
  // which turns the remaining reads into no-ops. Example: key "passed" at "runs.t1.checks" gives
  // "team state: runs.t1.checks.passed: expected a boolean".
  const Json* Member(const Json& obj, const char* key, const std::string& where) {
    if (error_) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    where_ = where.empty() ? std::string(key) : where + "." + key;
    return &*it;
  }

  // Reports the member found last. A second failure is dropped, so the first in reading order is
  // the one answered.
  void Fail(const std::string& what) {
    if (!error_) error_ = Error::New("team state: " + where_ + ": " + what);
  }

  void Text(const Json& obj, const char* key, std::string& out, const std::string& where) {
    if (const Json* v = Member(obj, key, where)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        Fail("expected a string");
      }
    }
  }
  // Accepts the three number forms the parser tells apart and leaves `out` unchanged on failure.
  void Int(const Json& obj, const char* key, int64_t& out, const std::string& where) {
    if (const Json* v = Member(obj, key, where)) {
      // Unsigned values come first because is_number_integer is true for them too, and reading
      // 9223372036854775808 as a signed number would wrap to a negative one.
      if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return Fail("integer out of range");
        }
        out = static_cast<int64_t>(u);
      } else if (v->is_number_integer()) {
        out = v->get<int64_t>();
      } else if (v->is_number_float()) {
        // A whole number written as a float ("3.0", "1e3") counts; the bounds
        // are tested before the cast, which is undefined outside them.
        const double d = v->get<double>();
        // The bound is 2^63 itself because the largest int64_t has no exact double. It is
        // therefore excluded above, while -2^63 fits and is allowed. Written with a negation, the
        // test also refuses NaN.
        constexpr double kBound = 9223372036854775808.0;  // 2^63
        if (!(d >= -kBound && d < kBound)) return Fail("integer out of range");
        if (d != std::trunc(d)) return Fail("expected an integer");
        out = static_cast<int64_t>(d);
      } else {
        Fail("expected an integer");
      }
    }
  }
  void Bool(const Json& obj, const char* key, bool& out, const std::string& where) {
    if (const Json* v = Member(obj, key, where)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        Fail("expected a boolean");
      }
    }
  }
  // A list that is present replaces what `out` held. A null item is a failure, unlike a null
  // member. After a bad item `out` holds the part read so far, which does no harm because
  // DecodeState then answers the error and not the state.
  void Texts(const Json& obj, const char* key, std::vector<std::string>& out,
             const std::string& where) {
    const Json* v = Member(obj, key, where);
    if (v == nullptr) return;
    if (!v->is_array()) return Fail("expected an array of strings");
    out.clear();
    for (const Json& item : *v) {
      if (!item.is_string()) return Fail("expected an array of strings");
      out.push_back(item.get<std::string>());
    }
  }
  // Replaces `out` in the same way as Texts. An error names the map, not the entry with the wrong
  // type.
  void TextMap(const Json& obj, const char* key, std::map<std::string, std::string>& out,
               const std::string& where) {
    const Json* v = Member(obj, key, where);
    if (v == nullptr) return;
    if (!v->is_object()) return Fail("expected an object of strings");
    out.clear();
    for (const auto& [k, item] : v->items()) {
      if (!item.is_string()) return Fail("expected an object of strings");
      out[k] = item.get<std::string>();
    }
  }
  // The object member `key`, or null (a member of another type fails).
  const Json* Object(const Json& obj, const char* key, const std::string& where) {
    const Json* v = Member(obj, key, where);
    if (v != nullptr && !v->is_object()) {
      Fail("expected an object");
      return nullptr;
    }
    return v;
  }
  const Json* Array(const Json& obj, const char* key, const std::string& where) {
    const Json* v = Member(obj, key, where);
    if (v != nullptr && !v->is_array()) {
      Fail("expected an array");
      return nullptr;
    }
    return v;
  }
  // For values that did not come through Object, such as array items. Member has not named these,
  // so the place is set here. It is also false after an earlier failure, which lets callers stop.
  bool RequireObject(const Json& v, const std::string& where) {
    if (error_) return false;
    if (v.is_object()) return true;
    where_ = where;
    Fail("expected an object");
    return false;
  }

 private:
  Error error_;
  std::string where_;
};

// Expects `obj` to be an object already; its callers get it from Reader::Object.
void ReadUsage(Reader& r, const Json& obj, RunUsage& u, const std::string& at) {
  r.Int(obj, "input_tokens", u.input_tokens, at);
  r.Int(obj, "cached_input_tokens", u.cached_input_tokens, at);
  r.Int(obj, "output_tokens", u.output_tokens, at);
  r.Int(obj, "reasoning_tokens", u.reasoning_tokens, at);
  r.Int(obj, "calls", u.calls, at);
}

void ReadCheck(Reader& r, const Json& obj, Check& c, const std::string& at) {
  if (!r.RequireObject(obj, at)) return;
  r.Bool(obj, "final", c.final, at);
  r.Text(obj, "log", c.log, at);
  r.Text(obj, "command", c.command, at);
  r.Bool(obj, "passed", c.passed, at);
  r.Text(obj, "output", c.output, at);
}

// `at` carries no index, so an error in the second check of a run reads "runs.t1.checks.output"
// just like one in the first.
void ReadChecks(Reader& r, const Json& obj, const char* key, std::vector<Check>& out,
                const std::string& at) {
  if (const Json* list = r.Array(obj, key, at)) {
    out.clear();
    for (const Json& item : *list) {
      Check c;
      ReadCheck(r, item, c, at + "." + key);
      out.push_back(std::move(c));
    }
  }
}

// A recovery without a plan is accepted and keeps the default plan.
void ReadRecovery(Reader& r, const Json& obj, Recovery& rec, const std::string& at) {
  if (!r.RequireObject(obj, at)) return;
  if (const Json* plan = r.Object(obj, "plan", at)) {
    std::string p = at + ".plan";
    r.Text(*plan, "action", rec.plan.action, p);
    r.Text(*plan, "summary", rec.plan.summary, p);
    r.Texts(*plan, "next_steps", rec.plan.next_steps, p);
  }
  r.Text(obj, "source_hash", rec.source_hash, at);
  ReadChecks(r, obj, "checks", rec.checks, at);
  if (const Json* u = r.Object(obj, "usage", at)) ReadUsage(r, *u, rec.usage, at + ".usage");
  r.Text(obj, "archive", rec.archive, at);
  r.Texts(obj, "changed_files", rec.changed_files, at);
}

// Reads what WriteRun writes. No member is required here: one that was left out keeps the value of
// the fresh Run, which is what makes the omissions in WriteRun work.
void ReadRun(Reader& r, const Json& obj, Run& run, const std::string& at) {
  if (!r.RequireObject(obj, at)) return;
  r.Text(obj, "quota_window", run.quota_window, at);
  r.Text(obj, "quota_reset", run.quota_reset, at);
  r.Texts(obj, "qa_test_files", run.qa_test_files, at);
  r.Int(obj, "qa_repair_rounds", run.qa_repair_rounds, at);
  r.Text(obj, "reviewed_source_hash", run.reviewed_source_hash, at);
  r.Text(obj, "repair_from", run.repair_from, at);
  // Appends without clearing first, so `run` has to be new, as it is in DecodeState.
  if (const Json* trail = r.Array(obj, "recovery_trail", at)) {
    for (const Json& item : *trail) {
      Recovery rec;
      ReadRecovery(r, item, rec, at + ".recovery_trail");
      run.recovery_trail.push_back(std::move(rec));
    }
  }
  // Taken through Member and not Object: ReadRecovery does the type check. An empty object yields
  // a recovery with default fields, while null or a missing member leaves it unset.
  if (const Json* rec = r.Member(obj, "recovery", at)) {
    run.recovery.emplace();
    ReadRecovery(r, *rec, *run.recovery, at + ".recovery");
  }
  if (const Json* actions = r.Array(obj, "recent_actions", at)) {
    for (const Json& item : *actions) {
      WorkerAction a;
      std::string p = at + ".recent_actions";
      // The first bad item ends the loop, since the Reader would skip the rest anyway.
      if (!r.RequireObject(item, p)) break;
      r.Text(item, "tool", a.tool, p);
      r.Text(item, "target", a.target, p);
      r.Text(item, "output", a.output, p);
      r.Bool(item, "failed", a.failed, p);
      run.recent_actions.push_back(std::move(a));
    }
  }
  r.Text(obj, "stop_reason", run.stop_reason, at);
  r.Int(obj, "steps_used", run.steps_used, at);
  r.Int(obj, "step_limit", run.step_limit, at);
  if (const Json* u = r.Object(obj, "usage", at)) ReadUsage(r, *u, run.usage, at + ".usage");
  r.Int(obj, "duration_ms", run.duration_ms, at);
  r.Text(obj, "branch", run.branch, at);
  r.Text(obj, "workspace", run.workspace, at);
  r.Text(obj, "commit", run.commit, at);
  r.Bool(obj, "merged", run.merged, at);
  r.Text(obj, "id", run.id, at);
  r.Text(obj, "archive", run.archive, at);
  r.Text(obj, "status", run.status, at);
  r.Int(obj, "attempts", run.attempts, at);
  r.Text(obj, "output", run.output, at);
  ReadChecks(r, obj, "checks", run.checks, at);
  // Works as for the recovery above: presence alone sets the optional, and ReadCheck tests the
  // type.
  if (const Json* b = r.Member(obj, "bootstrap", at)) {
    run.bootstrap.emplace();
    ReadCheck(r, *b, *run.bootstrap, at + ".bootstrap");
  }
}

// Tells a missing or null member from an empty one, a difference that is gone once the Reader has
// filled the record.
bool Present(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

}  // namespace

// Failures are answered in a fixed order: text that does not parse, a top level that is no object,
// the first member of a wrong type, and last a wrong version or a missing part. A state is
// answered only when none of these occurred.
platform::Result<State> DecodeState(std::string_view bytes) {
  platform::Result<Json> parsed = platform::ParseJson(bytes);
  if (!parsed.ok()) return parsed.error();
  const Json& obj = *parsed;
  if (!obj.is_object()) return ErrInvalidState();
  Reader r;
  State s;
  // Both fields are emptied so that a missing member shows. Without this, a file lacking
  // schema_version could pass on the default of State.
  s.execution_mode.clear();
  s.schema_version = 0;
  r.TextMap(obj, "files", s.files, "");
  r.Text(obj, "execution_mode", s.execution_mode, "");
  if (const Json* e = r.Object(obj, "execution", "")) {
    ExecutionWorkspace ex;
    r.TextMap(*e, "verified_files", ex.verified_files, "execution");
    r.Text(*e, "path", ex.path, "execution");
    r.Text(*e, "branch", ex.branch, "execution");
    r.Text(*e, "base_commit", ex.base_commit, "execution");
    r.TextMap(*e, "base_files", ex.base_files, "execution");
    r.Text(*e, "commit", ex.commit, "execution");
    r.Text(*e, "applied_commit", ex.applied_commit, "execution");
    // Set even when a member above failed; the error check further down then discards the whole
    // state.
    s.execution = std::move(ex);
  }
  r.Int(obj, "schema_version", s.schema_version, "");
  r.Int(obj, "revision", s.revision, "");
  if (const Json* list = r.Array(obj, "artifacts", "")) {
    for (const Json& item : *list) {
      Artifact a;
      if (!r.RequireObject(item, "artifacts")) break;
      r.Text(item, "kind", a.kind, "artifacts");
      r.Text(item, "id", a.id, "artifacts");
      r.Text(item, "path", a.path, "artifacts");
      r.Text(item, "hash", a.hash, "artifacts");
      r.Text(item, "summary", a.summary, "artifacts");
      r.Int(item, "revision", a.revision, "artifacts");
      s.artifacts.push_back(std::move(a));
    }
  }
  r.TextMap(obj, "approvals", s.approvals, "");
  if (const Json* runs = r.Object(obj, "runs", "")) {
    for (const auto& [id, item] : runs->items()) {
      Run run;
      // The run's id goes into the place name, so an error tells which run is broken, as in
      // "runs.t1.attempts: expected an integer".
      ReadRun(r, item, run, "runs." + id);
      s.runs[id] = std::move(run);
    }
  }
  r.TextMap(obj, "references", s.references, "");
  // Seals are optional and only decoded here. Whether they verify is for the loading store to
  // test, so entries in a decoded state are not yet known to be sealed.
  r.TextMap(obj, "seals", s.seals, "");
  // Comes before the schema test, so a version of a wrong type is reported as such and not as an
  // unsupported state.
  if (r.error()) return r.error();
  // Only version 1 is read. The four parts may be empty, but a missing or null one is refused and
  // not taken for an empty one.
  if (s.schema_version != 1 || !Present(obj, "artifacts") || !Present(obj, "approvals") ||
      !Present(obj, "runs") || !Present(obj, "references")) {
    return ErrInvalidState();
  }
  // A state without a mode, or with an empty one, counts as "scoped", and the next EncodeState
  // writes that out.
  if (s.execution_mode.empty()) s.execution_mode = "scoped";
  return s;
}

}  // namespace devuvovidu
