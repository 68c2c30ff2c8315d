// A fixture for tests of the status read and of the operations that answer
// it: a temporary project, its Store under the test key, and an in-memory
// state that tests fill with artifacts written straight to the team folder.
#ifndef VARNOC_DEVUVOVIDU_STATUS_TESTING_H_
#define VARNOC_DEVUVOVIDU_STATUS_TESTING_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "devuvovidu/paths_testing.h"
#include "devuvovidu/status.h"
#include "devuvovidu/store.h"
#include "devuvovidu/team_testing.h"

namespace devuvovidu {

class TeamTest : public ::testing::Test {
 public:  // the case tables of the tests change the fixture through lambdas
  TeamTest();

  // An artifact of the in-memory state, content given as JSON text.
  Artifact Put(std::string_view kind, std::string_view id, std::string_view json);
  // A complete flexible plan without readiness errors: brief "main", design
  // "ui", spec "app" (acceptance "login"), review "plan", tasks "build"
  // (implementation) and "verify" (qa, after build).
  void FlexiblePlan();
  // Approves the gates with their current hashes (the status read does not
  // check seals of a given state).
  void Approve(std::initializer_list<const char*> gates);
  // The status read of the in-memory state.
  Status Read();
  // The stored state (through Load, so seals are checked).
  State Stored();

  TempProject p_;
  std::shared_ptr<Store> store_;
  State state_;
};

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_STATUS_TESTING_H_
