// Fixtures for the tests and benchmarks of flexible waves: a project with an
// approved flexible plan in its stored team state, a team Runtime over a
// fake gateway, and scripted workers whose replies the gateway chooses by
// the task the request is about.
//
// A scripted worker writes its files, runs its shell and verify commands and reports
// "completed", one model call each; the gateway tells the step from the
// number of tool results in the request and the task from the branch
// "task-<id>-" in the packet.
#ifndef VARNOC_DEVUVOVIDU_WAVE_TESTING_H_
#define VARNOC_DEVUVOVIDU_WAVE_TESTING_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devuvovidu/execution_testing.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/state.h"
#include "devuvovidu/store.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "internal/tools/registry.h"
#include "platform/json.h"

namespace devuvovidu {

// What one scripted worker does.
struct ScriptedWorker {
  std::vector<std::pair<std::string, std::string>> writes;  // path, content
  std::vector<std::string> checks;                          // verify commands
  bool final_check = true;                                  // the last check is final
  std::string report = R"({"outcome":"completed","summary":"done","blockers":[]})";
  // Called on the gateway's thread before the answer to the request of
  // `step` (0 = the first); may block.
  std::function<void(int step, const llm::RecordedRequest&)> before;
  // Shell commands run through bash after the writes, before the checks.
  std::vector<std::string> commands;
};

// A project with a flexible plan: brief, design, spec, review, one task per
// entry of `tasks` (id, content JSON) and, when none of them is a QA task, a
// QA task "verify" after all of them; design and spec approved and sealed.
// With `visible`, the project lies where a confined command could reach it
// unconfined (see TempProject).
class WaveProject {
 public:
  explicit WaveProject(const std::vector<std::pair<std::string, std::string>>& tasks,
                       const std::vector<std::pair<std::string, std::string>>& files = {{"a.txt",
                                                                                         "base\n"}},
                       bool visible = false);

  const TempProject& project() const { return project_; }
  const std::shared_ptr<Store>& store() const { return store_; }
  // The team folder path of `rel`.
  std::string Team(std::string_view rel) const;
  // The stored state.
  State Stored() const;
  // Changes the stored state under a hold and persists it.
  void Change(const std::function<void(State&)>& change);
  // Prepares the integration work tree (a hold of its own); its path.
  std::string Integration();
  // Seals an approval of the current gate hash into `state`.
  void ApproveInto(State& state, std::string_view gate) const;

 private:
  BrokenGitHome home_;
  TempProject project_;
  std::shared_ptr<Store> store_;
};

// A fake gateway that answers scripted workers, and a Runtime over it.
// Destroying it waits for the answers it is still giving (also those to
// requests whose client a Stop abandoned); a request that arrives after
// that is answered with a plain text reply.
class WaveGateway {
 public:
  explicit WaveGateway(const std::shared_ptr<Store>& store);
  ~WaveGateway();
  WaveGateway(const WaveGateway&) = delete;
  WaveGateway& operator=(const WaveGateway&) = delete;

  // The worker of task `id`.
  void Script(const std::string& id, ScriptedWorker worker);
  // Answers requests that belong to no scripted task (a diagnosis).
  void Otherwise(std::function<std::string(const llm::RecordedRequest&)> answer);
  // Each answer waits this long first.
  void Delay(std::chrono::milliseconds delay);

  Runtime& runtime() { return *runtime_; }
  llm::FakeGateway& gateway() { return gateway_; }
  // The requests about task `id`, in arrival order.
  std::vector<llm::RecordedRequest> RequestsOf(const std::string& id) const;
  // The user message (the packet) of the first request about `id`, parsed.
  platform::Json PacketOf(const std::string& id, size_t request = 0) const;
  // The tool reports the runtime made, as "call id|name".
  std::vector<std::string> Reports() const;

 private:
  // What the gateway's handler and the runtime's hook use: shared with
  // them, so that it outlives every call they are still making.
  struct Scripts {
    std::mutex mu;
    std::condition_variable idle;
    int answering = 0;  // handler calls under way
    bool closed = false;
    std::chrono::milliseconds delay{0};
    std::map<std::string, ScriptedWorker> workers;
    std::function<std::string(const llm::RecordedRequest&)> otherwise;
    std::vector<std::string> reports;
  };
  static llm::FakeReply Answer(Scripts& scripts, const llm::RecordedRequest& request);

  std::shared_ptr<Scripts> scripts_ = std::make_shared<Scripts>();
  llm::FakeGateway gateway_;
  llm::HTTPProvider provider_;
  tools::Registry registry_;
  std::shared_ptr<Runtime> runtime_;
};

// The task a request is about ("" when none), from its first "task-<id>-".
std::string RequestTask(const llm::RecordedRequest& request);
// The number of tool results in a request.
int ToolResults(const llm::RecordedRequest& request);
// A tool-call reply body of one call.
std::string CallReply(std::string_view id, std::string_view name, const platform::Json& args);

// The content of an implementation task with one acceptance entry; `extra`
// is spliced in before the closing brace (e.g. R"(,"serial":true)").
std::string ImplementationTask(const std::string& summary, const std::string& extra = "");
// A worker that writes one file and checks "test -f a.txt".
ScriptedWorker WritingWorker(std::string path, std::string content);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_WAVE_TESTING_H_
