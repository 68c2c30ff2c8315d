/*
 * Sets up a complete team turn without a real model or network: the constructor makes what lasts
 * for the whole test, the store and a provider pointed at the fake gateway, and Build puts a
 * registry and a Runtime on top. A test queues model answers with Reply, drives the team tool
 * through Call, and then reads the results, the recorded requests and the kept reports.
 */
#include "devuvovidu/runtime_testing.h"

#include "devuvovidu/pack.h"
#include "devuvovidu/team_testing.h"
#include "internal/tools/bash_tool.h"
#include "internal/tools/file_tools.h"
#include "internal/tools/search_tools.h"
#include "internal/tools/webfetch_tool.h"
#include "internal/tools/workspace.h"

namespace devuvovidu {

RuntimeTest::RuntimeTest() {
  EXPECT_TRUE(Init().ok());
  auto store = NewStore(p_.root(), TestApprovalKey());
  // EXPECT is used here because the ASSERT macros return from the function, which a constructor
  // does not allow.
  EXPECT_TRUE(store.ok());
  if (store.ok()) store_ = *store;
  llm::HTTPProviderOptions options;
  options.base_url = gateway_.url();
  options.model = "gateway-model";
  provider_ = std::make_unique<llm::HTTPProvider>(options);
  Build();
}

// May be called again for another set of tools: registry and Runtime are replaced, while store,
// provider, gateway and earlier reports stay.
void RuntimeTest::Build(std::vector<std::string> with) {
  registry_ = std::make_unique<tools::Registry>();
  rt_ = std::make_shared<Runtime>();
  platform::Result<tools::Workspace> made = tools::NewWorkspace(p_.root());
  ASSERT_TRUE(made.ok());
  const tools::Workspace& ws = *made;
  // The fetcher is copied into the tool and the Runtime; both copies point at the fixture's site,
  // so they must not outlive the fixture.
  webfetch::TestSite* site = &site_;
  tools::WebFetchTool::PageFetcher fetcher = [site](const platform::Context& ctx,
                                                    std::string_view url) {
    return webfetch::Fetch(ctx, url, site->MakeOptions());
  };
  for (const std::string& name : with) {
    std::shared_ptr<tools::Tool> tool;
    if (name == "read") tool = std::make_shared<tools::ReadTool>(ws);
    if (name == "glob") tool = std::make_shared<tools::GlobTool>(ws);
    if (name == "grep") tool = std::make_shared<tools::GrepTool>(ws);
    if (name == "write") tool = std::make_shared<tools::WriteTool>(ws);
    if (name == "edit") tool = std::make_shared<tools::EditTool>(ws);
    if (name == "bash") tool = std::make_shared<tools::BashTool>(ws);
    if (name == "webfetch") tool = std::make_shared<tools::WebFetchTool>(fetcher);
    // The registry shares ownership of the Runtime, which holds only a plain pointer back, so no
    // ownership cycle arises. Its settings are filled in below, before any call.
    if (name == "team") tool = rt_;
    // A misspelt tool name matches no line above and fails here.
    ASSERT_NE(tool, nullptr) << name;
    ASSERT_TRUE(registry_->Register(tool).ok()) << name;
  }
  rt_->store = store_;
  rt_->provider = provider_.get();
  rt_->registry = registry_.get();
  rt_->assembly.identity = "You are the team.";
  rt_->assembly.model = "turn-model";
  rt_->max_steps = 100;
  rt_->fetcher = fetcher;
  rt_->on_tool = [this](const session::Block& call, const tools::Result& result) {
    // Child agents may report from their own tasks while the test reads through Reports, hence the
    // lock.
    std::lock_guard<std::mutex> lock(mu_);
    reports_.emplace_back(call, result);
  };
  rt_->on_usage = [this](const llm::Usage& usage) { usage_.push_back(usage); };
}

void RuntimeTest::Reply(std::string_view text, std::vector<agent::fakes::FakeCall> calls) {
  gateway_.Enqueue(llm::FakeReply::Json(agent::fakes::ReplyBody(text, calls)));
}

tools::Result RuntimeTest::Call(std::string_view arguments) {
  // Goes straight to the Runtime, so it works even when "team" is not registered.
  platform::Result<tools::Result> result = rt_->Execute(platform::Context::Background(), arguments);
  EXPECT_TRUE(result.ok());
  return result.ok() ? *result : tools::Error("<call failed>");
}

std::string RuntimeTest::TextOf(const tools::Result& result) {
  return result.content.empty() ? std::string() : result.content[0].text;
}

platform::Json RuntimeTest::JsonOf(const tools::Result& result) {
  platform::Result<platform::Json> parsed = platform::ParseJson(TextOf(result));
  return parsed.ok() ? *parsed : platform::Json();
}

std::string RuntimeTest::FirstUserText(const llm::RecordedRequest& request) {
  platform::Json body = request.JsonBody();
  if (!body.is_object() || !body.contains("messages")) return "";
  for (const platform::Json& m : body["messages"]) {
    if (m.value("role", "") != "user") continue;
    // Content may be a plain string or a list of parts; the parts' texts are joined without a
    // separator, and a part without text adds nothing.
    if (m["content"].is_string()) return m["content"].get<std::string>();
    std::string text;
    if (m["content"].is_array()) {
      for (const platform::Json& part : m["content"]) text += part.value("text", "");
    }
    return text;
  }
  return "";
}

std::vector<std::pair<session::Block, tools::Result>> RuntimeTest::Reports() {
  std::lock_guard<std::mutex> lock(mu_);
  // The copy is made under the lock, so the caller can walk it while reports still arrive.
  return reports_;
}

}  // namespace devuvovidu
