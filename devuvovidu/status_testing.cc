/*
 * Builds the project state that the status tests read. Put and FlexiblePlan add artifacts to
 * state_, Approve records gate hashes over what is there by then, and Read passes state_ to the
 * store, while Stored goes through the state file.
 */
#include "devuvovidu/status_testing.h"

namespace devuvovidu {

TeamTest::TeamTest() {
  auto store = NewStore(p_.root(), TestApprovalKey());
  // A constructor cannot use ASSERT macros, so a failure is recorded here and store_ stays null.
  EXPECT_TRUE(store.ok());
  if (store.ok()) store_ = *store;
}

Artifact TeamTest::Put(std::string_view kind, std::string_view id, std::string_view json) {
  return PutArtifact(*store_, state_, kind, id, J(json));
}

void TeamTest::FlexiblePlan() {
  Put("brief", "main", R"({"summary":"a shop","scope":["cart"],"open_questions":[]})");
  Put("design", "ui", R"({"summary":"pages","prototype_html":"<p>shop</p>"})");
  Put("spec", "app",
      R"({"summary":"spec","stack":{},"open_questions":[],
          "acceptance":[{"id":"login","expect":"a user can log in"}]})");
  Put("review", "plan", R"({"summary":"fine","findings":[],"blockers":[]})");
  Put("task", "build", R"({"summary":"build","role":"implementation","acceptance":["works"]})");
  Put("task", "verify",
      R"({"summary":"verify","role":"qa","acceptance":["checked"],"depends_on":["build"]})");
}

void TeamTest::Approve(std::initializer_list<const char*> gates) {
  // Changing an artifact that the gate covers after this call makes the recorded hash stale, so
  // tests approve last.
  for (const char* gate : gates) state_.approvals[gate] = GateHash(state_, gate);
}

Status TeamTest::Read() {
  platform::Result<Status> status = store_->Status(&state_);
  EXPECT_TRUE(status.ok());
  // A failed read is reported above, and the empty status lets the test go on.
  return status.ok() ? *status : Status{};
}

State TeamTest::Stored() {
  platform::Result<State> state = store_->Load();
  EXPECT_TRUE(state.ok()) << state.error().text();
  return state.ok() ? *state : State{};
}

}  // namespace devuvovidu
