// ProjectAutoCommand: whether a shell command may run inside a project
// folder without asking the user. The permission policy of every auto-mode
// turn and the guard of team workers ask it; a false answer only means that
// a person approves the command.
//
//   policy.project_command = [root = workspace.Root()](std::string_view command) {
//     return devuvovidu::ProjectAutoCommand(root, command);
//   };
//
// Pure and safe from any thread after devuvovidu::Init().
#ifndef VARNOC_DEVUVOVIDU_PROJECT_COMMAND_H_
#define VARNOC_DEVUVOVIDU_PROJECT_COMMAND_H_

#include <string_view>

namespace devuvovidu {

// True when `command`, run in the absolute folder `root`, passes all four
// stages: the worker command rules give it an assessment form; the form
// names no dangerous path or tool (parent or home folders, system folders,
// curl, wget, ssh, sudo and the like, the team folder, .git paths, package
// publishing); it escalates nowhere (deploys, cloud tools, global installs,
// location options, non-loopback hosts, database wipes, branch deletion,
// PATH, HOME and loader assignments); and the shell audit does not require a
// fresh approval for it. The form is judged, never run.
bool ProjectAutoCommand(std::string_view root, std::string_view command);

// Adds a folder that holds the program's own secrets (the store root as the
// configuration names it) to those that commands run unasked never reach;
// ~/.ulmor and the folder named by GORVANE_STORE always count. Call at
// start-up; safe from any thread.
void ProtectProgramFolder(std::string_view folder);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_PROJECT_COMMAND_H_
