// Placeholders of the flexible wave, the budget-stop diagnosis and the QA
// repair (runtime.h). The flexible wave replaces this file with the real
// operations.
#include "devuvovidu/runtime.h"

namespace devuvovidu {

platform::Result<tools::Result> Runtime::runFlexibleWave(const platform::Context&,
                                                         const std::vector<std::string>&) {
  return platform::Error::New("flexible execution is not available in this version");
}

platform::Result<tools::Result> Runtime::repairFromQA(const platform::Context&, std::string_view,
                                                      std::string_view) {
  return platform::Error::New("QA repair is not available in this version");
}

platform::Status Runtime::recoverBudgetTask(const platform::Context&, std::string_view) {
  return platform::Error::New("budget recovery is not available in this version");
}

}  // namespace devuvovidu
