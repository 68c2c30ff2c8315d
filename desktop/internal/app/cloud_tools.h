// Cloud tools: the tools of the MCP connections a turn selected and the
// shared files of its cloud project, offered to the model as ordinary tools
// whose calls go to the account service through the API server's cloud
// workspace access (api::CloudToolClient).
//
//   Status s = registerCloudTools(ctx, registry, request, runner_cloud);
//   if (!s.ok()) return s.error();  // the turn fails before it starts
//
// MCP tools may act on outside services: every call carries a new random
// idempotency key, and within one turn one tool is never called twice with
// the same arguments. The arguments' key is the SHA-256 of their canonical
// form (keys sorted, no white space, numbers as doubles in their shortest
// form, <, > and & escaped), so arguments that differ only in key order or
// white space are the same call. A repeat is answered from the first call's
// result; while that call was failing or has failed it is answered with
// kCloudAlreadyStarted. A tool's lock is held across its network call, so a
// second call waits for the first. The cache lives as long as the tool,
// which is one turn. Shared-file calls and calls of different tools run in
// parallel.
//
// Registration fails with the k*Error texts below, a CloudToolClient error
// unchanged, "loading selected MCP tools: <cause>" for an MCP tool the
// registry refuses (a name already taken, a name with white space, an
// unusable schema), or the registry's error for a shared-file tool. Call
// failures are error results: kCloudActionFailed followed by the client's
// error text, and the fixed texts below.
#ifndef VARNOC_DESKTOP_INTERNAL_APP_CLOUD_TOOLS_H_
#define VARNOC_DESKTOP_INTERNAL_APP_CLOUD_TOOLS_H_

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/internal/api/account.h"
#include "desktop/internal/api/types.h"
#include "internal/tools/registry.h"
#include "internal/tools/tool.h"
#include "platform/context.h"
#include "platform/result.h"

namespace app {

inline constexpr char kCloudNotSignedIn[] = "sign in to Varnoc AI to use cloud workspace tools";
inline constexpr char kCloudNoAccount[] = "choose a signed-in account for this workspace";
inline constexpr char kCloudToolsUnreadable[] = "Varnoc AI could not load connected tools";
inline constexpr char kCloudTooManyTools[] = "select fewer connected tools";
inline constexpr char kCloudSelectScheduledTools[] =
    "select individual MCP tools for this local task";
inline constexpr char kCloudScheduledToolGone[] =
    "a selected scheduled MCP tool is no longer available; review this task";
inline constexpr char kCloudNoProject[] = "choose a cloud project to use its shared files";
inline constexpr int kCloudMaxTools = 40;

inline constexpr char kCloudActionFailed[] = "Varnoc AI could not complete this workspace action: ";
inline constexpr char kCloudAlreadyStarted[] =
    "This MCP action already started for these arguments. Check the connected service before "
    "retrying in a new turn.";
inline constexpr char kCloudBadMCPArguments[] = "Invalid MCP tool arguments";
inline constexpr char kCloudBadFileArguments[] = "Invalid project file arguments";
inline constexpr char kCloudBadFileData[] = "Invalid project file data";
inline constexpr char kCloudNeedFileID[] = "Choose an existing project file ID";

// Adds the cloud tools `request` selects to `registry`: nothing when it
// names no MCP connection and does not use project files. `cloud` is the
// runner's client and may be null. One workspace-tools request is made when
// MCP connections are selected, none otherwise. In a scheduled run
// (scheduled_mcp) only the selected tools are registered.
platform::Status registerCloudTools(const platform::Context& ctx, tools::Registry& registry,
                                    const api::TurnRequest& request, api::CloudToolClient* cloud);

// One cloud tool of one turn. `file_action` is "list", "read" or "write"
// for the shared-file tools and empty for an MCP tool. Execute never
// returns an error. The client must outlive the tool.
class cloudTool : public tools::Tool {
 public:
  struct Settings {
    api::CloudToolClient* client = nullptr;
    std::string project;
    std::string account;
    std::vector<std::string> ids;  // MCP tools only
    tools::Definition definition;
    std::string file_action;
    bool scheduled = false;             // MCP tools only
    std::vector<std::string> selected;  // MCP tools only
  };

  explicit cloudTool(Settings settings) : s_(std::move(settings)) {}

  tools::Definition GetDefinition() const override { return s_.definition; }
  platform::Result<tools::Result> Execute(const platform::Context& ctx,
                                          std::string_view arguments) override;

 private:
  tools::Result ExecuteFile(const platform::Context& ctx, std::string_view arguments);
  tools::Result ExecuteMCP(const platform::Context& ctx, std::string_view arguments);

  const Settings s_;
  std::mutex mu_;                                 // held for the whole of one MCP call
  std::map<std::string, tools::Result> results_;  // by argument hash
};

// The key under which an MCP call's result is kept: SHA-256 (32 bytes) of
// the canonical form of the arguments, or an error when they are not JSON.
platform::Result<std::string> cloudArgumentKey(std::string_view arguments);

// The shared-file tools' definitions, in registration order.
std::vector<tools::Definition> projectFileDefinitions();

}  // namespace app

#endif  // VARNOC_DESKTOP_INTERNAL_APP_CLOUD_TOOLS_H_
