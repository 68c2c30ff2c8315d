/*
 * Builds an approved scoped project through the store and lets tests alter, run and read it. SetUp
 * stores the artifacts in two steps with an approval after each, so the design is approved before
 * the spec and tasks exist. Change and RunTask both work on the state that Locked hands them;
 * Change persists it, RunTask leaves that to the run.
 */
#include "devuvovidu/scoped_run_testing.h"

#include <gtest/gtest.h>

#include "devuvovidu/store.h"
#include "devuvovidu/team_testing.h"

namespace devuvovidu {

void ScopedProjectTest::SetUp() {
  p_.Write("docs/notes.md", "notes\n");
  p_.Mkdir("app");
  rt_->guard = &guard_;
  Change([&](State& s) {
    // Cleared so that the check below sees scoped as the mode a state without one gets on loading.
    s.execution_mode.clear();
    PutArtifact(*store_, s, "brief", "shop", J(R"({"summary":"Shop","open_questions":[]})"));
    PutArtifact(*store_, s, "design", "ui",
                J(R"({"summary":"UI","prototype_html":"<p>secret layout</p>"})"));
  });
  ASSERT_EQ(store_->Load()->execution_mode, "scoped");
  ApproveGate("design");
  Change([&](State& s) {
    PutArtifact(*store_, s, "spec", "core",
                J(R"({"summary":"Core","open_questions":[],"stack":{"framework":"laravel"},
                      "entities":["order"],"authorization":["staff"],"operations":["list"],
                      "acceptance":[{"id":"a1","expect":"works"}]})"));
    // Takes the member's present text, which is how a changed found_ takes effect on a second
    // SetUp().
    PutArtifact(*store_, s, "task", "found", J(found_));
    PutArtifact(*store_, s, "task", "impl", J(impl_));
    PutArtifact(*store_, s, "task", "qa", J(qa_));
    PutArtifact(*store_, s, "review", "plan", J(R"({"summary":"Fine","blockers":[]})"));
  });
  ApproveGate("spec");
}

void ScopedProjectTest::ApproveGate(std::string_view gate) {
  auto status = store_->Status();
  ASSERT_TRUE(status.ok());
  // Approve wants the gate's value, so it is read from the status just before.
  auto approved = store_->Approve(gate, status->gates.at(std::string(gate)));
  ASSERT_TRUE(approved.ok()) << approved.error().text();
  if (gate == "spec") {
    ASSERT_TRUE(approved->errors.empty()) << approved->errors.front();
  }
}

void ScopedProjectTest::Change(const std::function<void(State&)>& fn) {
  platform::Status s = store_->Locked([&](State& state) {
    fn(state);
    return store_->Persist(state);
  });
  ASSERT_TRUE(s.ok()) << s.error().text();
}

void ScopedProjectTest::Passed(std::initializer_list<const char*> ids) {
  Change([&](State& s) {
    for (const char* id : ids) {
      // Indexing creates the record if the task has none; an existing one keeps its other fields.
      s.runs[id].status = "passed";
      s.runs[id].attempts = 1;
    }
  });
}

platform::Result<tools::Result> ScopedProjectTest::RunTask(std::string_view id,
                                                           const platform::Context& ctx) {
  tools::Result result;
  // The run fills result through the pointer, and it is returned only when the hold ended without
  // an error.
  platform::Status done = store_->Locked(
      [&](State& held) -> platform::Status { return rt_->scopedRun(ctx, held, id, &result); });
  if (!done.ok()) return done.error();
  return result;
}

devuvovidu::Run ScopedProjectTest::Stored(std::string_view id) {
  // Throws if the task has no record, so call it only after a run has started.
  return store_->Load()->runs.at(std::string(id));
}

}  // namespace devuvovidu
