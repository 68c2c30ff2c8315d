// Placeholders of the legacy scoped task run and its bootstrap (runtime.h).
// The scoped run replaces this file with the real operations.
#include "devuvovidu/runtime.h"

namespace devuvovidu {

platform::Status Runtime::scopedRun(const platform::Context&, State&, std::string_view,
                                    tools::Result*) {
  return platform::Error::New("scoped execution is not available in this version");
}

tools::Result Runtime::bootstrap(const platform::Context&, std::string_view) {
  return tools::Error("scoped bootstrap is not available in this version");
}

}  // namespace devuvovidu
