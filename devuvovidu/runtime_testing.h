// A fixture for the team runtime's tests: a temporary project with its team
// store, a fake gateway with a provider over it, a local web site, the
// turn's registry (read, glob, grep, write, edit, bash, webfetch and the
// runtime itself as "team") and the Runtime, whose tool reports are kept.
#ifndef VARNOC_DEVUVOVIDU_RUNTIME_TESTING_H_
#define VARNOC_DEVUVOVIDU_RUNTIME_TESTING_H_

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devuvovidu/paths_testing.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/store.h"
#include "internal/agent/agent_testing.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "internal/tools/registry.h"
#include "internal/webfetch/webfetch_testing.h"
#include "platform/json.h"

namespace devuvovidu {

class RuntimeTest : public ::testing::Test {
 public:
  RuntimeTest();

  // Builds the registry and the runtime; `with` names the tools to register
  // (the runtime registers as "team" when "team" is named).
  void Build(std::vector<std::string> with = {"read", "glob", "grep", "write", "edit", "bash",
                                              "webfetch", "team"});

  // Queues one buffered gateway reply.
  void Reply(std::string_view text, std::vector<agent::fakes::FakeCall> calls = {});

  // Calls the team tool; the call never fails.
  tools::Result Call(std::string_view arguments);

  // The text of a result's first block.
  static std::string TextOf(const tools::Result& result);
  // The first text block parsed as JSON (null when it is not JSON).
  static platform::Json JsonOf(const tools::Result& result);

  // The text of the first "user" message of a gateway request.
  static std::string FirstUserText(const llm::RecordedRequest& request);

  // The tool reports the runtime passed on, in order.
  std::vector<std::pair<session::Block, tools::Result>> Reports();

  TempProject p_;
  std::shared_ptr<Store> store_;
  llm::FakeGateway gateway_;
  std::unique_ptr<llm::HTTPProvider> provider_;
  webfetch::TestSite site_;
  std::unique_ptr<tools::Registry> registry_;
  std::shared_ptr<Runtime> rt_;
  std::vector<llm::Usage> usage_;

 private:
  std::mutex mu_;
  std::vector<std::pair<session::Block, tools::Result>> reports_;
};

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_RUNTIME_TESTING_H_
