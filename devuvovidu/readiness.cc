/*
 * Derives the team's status from stored artifacts, approvals and runs: the errors of the plan, the
 * tasks that can start and the current stage. One Computation reads the contents into indexes,
 * checks the documents, indexes the plan and then walks the tasks, each step relying on what the
 * earlier ones collected. Problems gather in one set and do not stop the walk, so a single call
 * reports them together. Flexible plans skip the framework, write path and requirement coverage
 * rules. The given state is only read; the result carries its own copy.
 */
#include "devuvovidu/readiness.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "devuvovidu/contract.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/store.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using platform::Json;

// Members of artifact content; a missing member or one of another type
// reads as empty. Null content (an artifact that could not be read) has no
// members at all.
const Json* Member(const Json* content, const char* key) {
  // Accepting null lets lookups be chained, as in Text(Object(c, "stack"), "framework"), without a
  // test at each level.
  if (content == nullptr || !content->is_object()) return nullptr;
  auto it = content->find(key);
  // Points into content, so it is valid only while that value lives unchanged.
  return it == content->end() ? nullptr : &*it;
}

// An empty list, a string and a missing member all give false, so a required list of the wrong
// type counts as undefined.
bool NonEmptyList(const Json* content, const char* key) {
  const Json* v = Member(content, key);
  return v != nullptr && v->is_array() && !v->empty();
}

// Callers cannot tell an empty text from a missing one; the checks here treat both as not set.
std::string Text(const Json* content, const char* key) {
  const Json* v = Member(content, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Items that are not strings are skipped and the others keep their order, so ["a", 1, "b"] gives a
// and b.
std::vector<std::string> Texts(const Json* content, const char* key) {
  std::vector<std::string> out;
  const Json* v = Member(content, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

const Json* Object(const Json* content, const char* key) {
  const Json* v = Member(content, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// Serves one Compute call: the indexes and errors only grow, so a second call would count
// artifacts twice. It refers to the store and state, which must outlive it.
class Computation {
 public:
  Computation(const Store& store, const State& state)
      : store_(store), state_(state), flexible_(IsFlexible(state)) {}

  // The order matters. CheckTask needs the gate hashes for readiness, the acceptance ids from
  // CheckArtifacts and the task index from IndexPlan. Coverage can be judged only after every task
  // has added its requirements.
  Status Compute() {
    Status out;
    // Copies the state into the base part of the result; clearing the seals then affects this copy
    // alone.
    static_cast<State&>(out) = state_;
    out.seals.clear();
    out.kinds = flexible_ ? TeamPack().flexible_kinds : TeamPack().kinds;
    IndexArtifacts();
    for (std::string_view gate : kGates) gates_[std::string(gate)] = GateHash(state_, gate);
    CheckArtifacts();
    IndexPlan();
    for (const Artifact* task : ByKind("task")) CheckTask(*task, out.ready);
    if (!flexible_) CheckCoverage();
    out.gates = gates_;
    out.stage = Stage();
    // Any error withdraws all ready tasks. The stage turns to blocked only with an approved spec;
    // before that it keeps naming the planning step that is due.
    if (!errors_.empty()) {
      out.ready.clear();
      if (Approved("spec")) out.stage = "blocked";
    }
    out.errors.assign(errors_.begin(), errors_.end());  // a set: sorted, each once
    return out;
  }

 private:
  void Add(std::string error) { errors_.insert(std::move(error)); }

  // An unknown kind inserts and returns an empty list, so callers can loop or take its size
  // without a lookup.
  const std::vector<const Artifact*>& ByKind(const std::string& kind) { return by_kind_[kind]; }

  // The kind is part of the key because a spec and a task may share an id. Null means that the
  // content could not be read.
  const Json* ContentOf(const Artifact& a) const {
    auto it = contents_.find(a.kind + "\n" + a.id);
    return it == contents_.end() ? nullptr : &it->second;
  }

  bool Approved(const char* gate) const { return GateApproved(state_, gates_, gate); }

  void IndexArtifacts() {
    for (const Artifact& a : state_.artifacts) {
      // Done before the read, so an unreadable artifact still counts for its kind: a broken spec
      // gives a read error, not also a wrong number of specs.
      by_kind_[a.kind].push_back(&a);
      platform::Result<Json> content = store_.Content(a);
      if (!content.ok()) {
        Add(content.error().text());
        continue;
      }
      contents_[a.kind + "\n" + a.id] = std::move(*content);
    }
  }

  void CheckArtifacts() {
    for (const Artifact* spec : ByKind("spec")) CheckSpec(ContentOf(*spec));
    for (const Artifact* brief : ByKind("brief")) {
      if (NonEmptyList(ContentOf(*brief), "open_questions")) Add("Brief has unresolved questions");
    }
    for (const Artifact* integration : ByKind("integration")) {
      const Json* c = ContentOf(*integration);
      // Listed unknowns block on their own, whatever the evidence status says.
      std::string evidence = Text(c, "evidence_status");
      if (NonEmptyList(c, "unknowns") || evidence == "unknown" || evidence == "conflicting") {
        Add("Integration " + integration->id + " has unresolved evidence");
      }
    }
    size_t reviews = 0;
    for (const Artifact* review : ByKind("review")) {
      // Research reports are the research agents' findings, not the plan's
      // review: they neither block nor count.
      if (IsResearchReport(review->kind, review->id)) continue;
      ++reviews;
      if (NonEmptyList(ContentOf(*review), "blockers")) Add("Review has blocking findings");
    }
    if (ByKind("spec").size() != 1) Add("Exactly one spec is required");
    if (ByKind("brief").size() != 1 || ByKind("design").size() != 1) {
      Add("Exactly one brief and design are required");
    }
    if (reviews == 0) Add("A review artifact is required");
  }

  // Unreadable content arrives as null and is reported as lacking each required member, besides
  // its read error.
  void CheckSpec(const Json* c) {
    if (NonEmptyList(c, "open_questions")) Add("Spec has unresolved questions");
    if (!flexible_) {
      if (Text(Object(c, "stack"), "framework") != "laravel") {
        Add("This beta requires stack.framework: laravel");
      }
      for (const char* member : {"entities", "authorization", "operations"}) {
        if (!NonEmptyList(c, member)) Add(std::string("Spec ") + member + " must be defined");
      }
    }
    if (!NonEmptyList(c, "acceptance")) Add("Spec acceptance must be defined");
    const Json* acceptance = Member(c, "acceptance");
    if (acceptance == nullptr || !acceptance->is_array()) return;
    for (const Json& item : *acceptance) {
      std::string id = item.is_object() ? Text(&item, "id") : "";
      std::string expect = item.is_object() ? Text(&item, "expect") : "";
      // The first use of an id wins. With A1, A1 and A2, the second A1 is an error while A1 and A2
      // stay known, so tasks naming them do not raise further errors.
      if (id.empty() || !NotBlank(expect) || acceptance_ids_.count(id) > 0) {
        Add("Spec acceptance needs unique IDs and concrete expect statements");
        continue;
      }
      acceptance_ids_.insert(id);
    }
  }

  void IndexPlan() {
    size_t qa = 0;
    for (const Artifact* task : ByKind("task")) {
      const Json* c = ContentOf(*task);
      // Stored even when null, so a task with unreadable content is still a known dependency.
      tasks_[task->id] = c;
      std::string role = Text(c, "role");
      if (role == "foundation") foundations_.push_back(task->id);
      if (role == "qa") ++qa;
    }
    if (flexible_) {
      // A flexible plan may have any number of foundation tasks, including none.
      if (qa == 0) Add("Plan needs at least one independent QA task");
    } else if (foundations_.size() != 1 || qa == 0) {
      Add("Plan needs exactly one foundation task and at least one independent QA task");
    }
  }

  // The tasks `id` depends on, directly or through others.
  std::set<std::string> Closure(const std::string& id, std::set<std::string> path) {
    if (path.count(id) > 0) {
      Add("Dependency cycle at " + id);
      return {};
    }
    // Each task is expanded once. Results reached through a cycle may be incomplete, but the cycle
    // error already empties the ready list.
    if (auto known = closures_.find(id); known != closures_.end()) return known->second;
    path.insert(id);
    std::set<std::string> out;
    auto task = tasks_.find(id);
    const Json* c = task == tasks_.end() ? nullptr : task->second;
    for (const std::string& dep : Texts(c, "depends_on")) {
      if (tasks_.count(dep) == 0) {
        Add("Missing dependency " + dep);
        continue;
      }
      out.insert(dep);
      std::set<std::string> further = Closure(dep, path);
      out.insert(further.begin(), further.end());
    }
    closures_[id] = out;
    return out;
  }

  // Also called for tasks of a faulty plan; Compute discards the ready list if any error was
  // found.
  void CheckTask(const Artifact& task, std::vector<std::string>& ready) {
    const std::string& id = task.id;
    const Json* c = ContentOf(task);
    const std::string role = Text(c, "role");
    std::set<std::string> closure = Closure(id, {});
    if (!flexible_) {
      CheckWritePaths(id, c);
      if (role == "foundation") CheckBootstrap(id, c);
      // Applies only with exactly one foundation; any other number was reported by IndexPlan, and
      // there would be no single task to depend on.
      if (foundations_.size() == 1 && role != "foundation" &&
          closure.count(foundations_.front()) == 0) {
        Add(id + " must depend on foundation");
      }
      if (role == "foundation" && NonEmptyList(c, "depends_on")) {
        Add("Foundation cannot have dependencies");
      }
    }
    if (role == "qa") {
      for (const Artifact* other : ByKind("task")) {
        std::string other_role = Text(ContentOf(*other), "role");
        // In a plan that is not flexible the rule above already ties QA to the foundation, so it
        // is named here only for flexible plans.
        bool must_follow =
            other_role == "implementation" || (flexible_ && other_role == "foundation");
        if (must_follow && closure.count(other->id) == 0) {
          Add(id + " must follow implementation " + other->id);
        }
      }
    }
    if (!flexible_) {
      for (const std::string& requirement : Texts(c, "requirements")) {
        // Any role other than qa counts as implementation coverage, the foundation included. An
        // unknown id is reported and covers nothing.
        if (acceptance_ids_.count(requirement) == 0) {
          Add("Unknown requirement " + requirement);
        } else if (role == "qa") {
          covered_by_qa_.insert(requirement);
        } else {
          covered_by_implementation_.insert(requirement);
        }
      }
    }
    if (Ready(id, c)) ready.push_back(id);
  }

  // Entries must name files, since a directory would leave open which files the task may write.
  void CheckWritePaths(const std::string& id, const Json* c) {
    for (const std::string& entry : Texts(c, "write")) {
      platform::Result<std::string> path = SafeWorkerPath(store_.Root(), entry);
      if (!path.ok()) {
        Add(id + ": " + path.error().text());
      } else if (platform::IsDirectory(*path)) {
        Add(id + ": write path " + entry + " is a directory; list exact writable files");
      }
    }
  }

  void CheckBootstrap(const std::string& id, const Json* c) {
    std::string bootstrap = Text(c, "bootstrap");
    if (bootstrap.empty()) {
      struct stat st;
      std::string composer = platform::JoinPath(store_.Root(), "composer.json");
      // lstat does not follow links, so a link named composer.json counts as present even if its
      // target is missing.
      bool has_composer = ::lstat(composer.c_str(), &st) == 0;
      std::vector<std::string> checks = Texts(c, "checks");
      bool installs = std::any_of(checks.begin(), checks.end(), [](const std::string& check) {
        // Matches only at the start: "composer install --no-dev" counts, "cd app && composer
        // install" does not.
        return check.rfind("composer install", 0) == 0;
      });
      if (!has_composer && installs) {
        Add(id +
            ": missing composer.json; set the foundation task bootstrap field to the confirmed "
            "Laravel version");
      }
      return;
    }
    // Compares major versions only: "11.3" gives 11, and "11" without a dot is taken whole because
    // substr accepts npos as the length.
    std::string major = bootstrap.substr(0, bootstrap.find('.'));
    for (const Artifact* spec : ByKind("spec")) {
      std::string wanted = Text(Object(ContentOf(*spec), "stack"), "major");
      if (!wanted.empty() && wanted != major) {
        Add(id + ": bootstrap version conflicts with spec.stack.major");
      }
    }
  }

  // A task can start when both approvals hold and its direct dependencies have passed. Without a
  // run it is ready at once. A failed run is ready after 2 attempts but not after 3, while a
  // paused one may resume at any count.
  bool Ready(const std::string& id, const Json* c) const {
    if (!Approved("design") || !Approved("spec")) return false;
    for (const std::string& dep : Texts(c, "depends_on")) {
      auto run = state_.runs.find(dep);
      if (run == state_.runs.end() || run->second.status != "passed") return false;
    }
    auto run = state_.runs.find(id);
    if (run == state_.runs.end()) return true;
    const Run& r = run->second;
    return r.status != "passed" && r.status != "running" &&
           (r.attempts < 3 || r.status == "paused");
  }

  bool AllTasksPassed() const {
    // all_of is true for an empty range, so a plan without tasks would otherwise count as
    // finished.
    if (tasks_.empty()) return false;
    return std::all_of(tasks_.begin(), tasks_.end(), [&](const auto& task) {
      auto run = state_.runs.find(task.first);
      return run != state_.runs.end() && run->second.status == "passed";
    });
  }

  // The two sides are tested separately, so a requirement that no task names gives two errors.
  void CheckCoverage() {
    for (const std::string& id : acceptance_ids_) {
      if (covered_by_implementation_.count(id) == 0) Add("Uncovered requirement " + id);
      if (covered_by_qa_.count(id) == 0) Add("Requirement missing from independent QA: " + id);
    }
  }

  // Returns the first step not yet done, so the order of the tests is the order of the workflow. A
  // release artifact without its approval is the last waiting point.
  std::string Stage() {
    if (ByKind("brief").empty()) return "discovery";
    if (ByKind("design").empty()) return "design";
    if (!Approved("design")) return "awaiting_design_approval";
    if (ByKind("spec").empty()) return "specification";
    if (!Approved("spec")) return "awaiting_spec_approval";
    // With no foundation, or with several, this stage is skipped and such tasks count as
    // implementation.
    if (foundations_.size() == 1) {
      auto run = state_.runs.find(foundations_.front());
      if (run == state_.runs.end() || run->second.status != "passed") return "foundation";
    }
    if (!AllTasksPassed()) return "implementation";
    if (ByKind("release").empty()) return "delivery";
    if (Approved("release")) return "complete";
    return "awaiting_release_approval";
  }

  const Store& store_;
  const State& state_;
  const bool flexible_;
  // Points into state_.artifacts, which must not change during the computation.
  std::map<std::string, std::vector<const Artifact*>> by_kind_;
  std::map<std::string, Json> contents_;
  std::map<std::string, std::string> gates_;
  // Being a set, it merges equal messages, such as the same missing dependency named by two tasks.
  std::set<std::string> errors_;
  std::set<std::string> acceptance_ids_;
  std::set<std::string> covered_by_implementation_;
  std::set<std::string> covered_by_qa_;
  // Points into contents_, where map entries keep their addresses as others are added.
  std::map<std::string, const Json*> tasks_;
  std::vector<std::string> foundations_;
  std::map<std::string, std::set<std::string>> closures_;
};

}  // namespace

// The temporary Computation ends here; the returned status holds no references to its indexes.
Status ComputeStatus(const Store& store, const State& state) {
  return Computation(store, state).Compute();
}

}  // namespace devuvovidu
