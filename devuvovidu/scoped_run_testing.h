// A fixture for tests of the scoped mode: a temporary project (its state has
// no execution mode) with a brief, a design, a spec, a foundation, an
// implementation and a QA task, both approvals given through the store, the
// fake PHP toolchain on PATH and a guard that allows every command.
//
//   TEST_F(MyScopedTest, ...) {      // class MyScopedTest : public ScopedProjectTest {};
//     Reply(...);                     // the worker's replies
//     platform::Result<tools::Result> r = RunTask("found");
//   }
//
// A test that wants other task contents changes found_, impl_ or qa_ and
// calls SetUp() again.
#ifndef VARNOC_DEVUVOVIDU_SCOPED_RUN_TESTING_H_
#define VARNOC_DEVUVOVIDU_SCOPED_RUN_TESTING_H_

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "devuvovidu/bootstrap_testing.h"
#include "devuvovidu/runtime_testing.h"
#include "devuvovidu/state.h"
#include "internal/agent/agent_testing.h"
#include "platform/context.h"
#include "platform/result.h"

namespace devuvovidu {

class ScopedProjectTest : public RuntimeTest {
 public:  // case tables change the fixture through lambdas
  void SetUp() override;

  // Approves "design" or "spec" at its current value.
  void ApproveGate(std::string_view gate);

  // Changes the stored state under the store's hold and persists it.
  void Change(const std::function<void(State&)>& fn);

  // Marks tasks passed, as earlier runs would have.
  void Passed(std::initializer_list<const char*> ids);

  // Runs a task the way the team tool does: inside the store's hold. The
  // error is the run's error text.
  platform::Result<tools::Result> RunTask(
      std::string_view id, const platform::Context& ctx = platform::Context::Background());

  // The stored run record of a task.
  devuvovidu::Run Stored(std::string_view id);

  std::string found_ =
      R"({"summary":"Base","role":"foundation","depends_on":[],"requirements":["a1"],
          "read":[],"write":["routes/web.php"],"acceptance":["ok"],
          "checks":["php artisan test --filter=found"]})";
  std::string impl_ =
      R"({"summary":"Build","role":"implementation","depends_on":["found"],
          "requirements":["a1"],"read":["docs/notes.md","routes/web.php"],
          "write":["app/Order.php"],"acceptance":["ok"],
          "checks":["php artisan test --filter=impl","echo hi","npm test --big-fail"]})";
  std::string qa_ =
      R"({"summary":"Check","role":"qa","depends_on":["impl"],"requirements":["a1"],
          "read":["app","app/Order.php"],"write":[],"acceptance":["ok"],
          "checks":["php artisan test --filter=fail-first","echo hi","php -l app/Order.php"]})";

  FakeToolchain toolchain_;
  agent::fakes::ScriptedGuard guard_{
      [](const agent::fakes::ScriptedGuard::Asked&) { return std::string(); }};
};

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_SCOPED_RUN_TESTING_H_
