// Package devuvovidu: the team pipeline. A coordinator model saves versioned
// artifacts through the team tool, the user passes the approval gates, and
// approved tasks run as waves of worker agents in git work trees. This
// package owns everything the pipeline keeps in a project's team folder
// ".quarnel/team" and the rules that let shell commands of workers and of
// ordinary auto-mode turns run without a question.
//
// Start-up, before anything else of the program:
//
//   if (platform::Status s = devuvovidu::Init(); !s.ok()) { log(s); exit(1); }
//
// Then:
//
//   auto key = devuvovidu::LoadApprovalKey(store_root);       // once: seals approvals
//   auto store = devuvovidu::NewStore(project_folder, key);   // the team store
//   auto status = (*store)->Status();                         // stage, gates, readiness
//   policy.project_command = [root](std::string_view command) {
//     return devuvovidu::ProjectAutoCommand(root, command);    // auto-mode shell rule
//   };
//
// A team-mode turn builds one Runtime (runtime.h), registers it as the tool
// "team" (team_tool.h) and puts a PlannerGuard (planner_guard.h) in front of
// the turn's permission guard; the team's child agents get role guards
// (role_guards.h).
//
// Threads: the pack, the fixed patterns and the command rules are read-only
// after Init() and safe from any thread. A Store orders its own operations
// with a mutex and all others (other values, other processes) with the lease
// folder; see store.h.
#ifndef VARNOC_DEVUVOVIDU_DEVUVOVIDU_H_
#define VARNOC_DEVUVOVIDU_DEVUVOVIDU_H_

#include "devuvovidu/contract.h"
#include "devuvovidu/flexible.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/patterns.h"
#include "devuvovidu/planner_guard.h"
#include "devuvovidu/project_command.h"
#include "devuvovidu/role_guards.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/seal.h"
#include "devuvovidu/state.h"
#include "devuvovidu/status.h"
#include "devuvovidu/store.h"
#include "devuvovidu/team_tool.h"

#endif  // VARNOC_DEVUVOVIDU_DEVUVOVIDU_H_
