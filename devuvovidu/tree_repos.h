// Nested repositories in a team work tree, taken out before its commit.
//
// A worker's commands may leave a repository inside their tree (a `.git`
// folder or file below it) or record one as a gitlink in the tree's index.
// The team's git would then reach into it (a gitlink's status runs git in
// the nested repository, with that repository's settings), and a `.git`
// would travel with the work towards a release. Before a checkpoint, every
// nested `.git` is removed from the tree (its files stay, as plain files of
// the tree) and every gitlink is dropped from the index; and the settings of
// the team's own repository that name a program are removed (the boundary
// keeps commands from writing them; this holds the rest).
#ifndef VARNOC_DEVUVOVIDU_TREE_REPOS_H_
#define VARNOC_DEVUVOVIDU_TREE_REPOS_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"

namespace devuvovidu {

// Does the above in the work tree `folder`; gives one entry per thing taken
// out ("lib/.git", "the gitlink lib", "the setting filter.x.clean of the
// team's repository"), none when there was nothing.
platform::Result<std::vector<std::string>> takeOutNestedRepositories(const platform::Context& ctx,
                                                                     std::string_view folder);

// The line of a run's report that names what was taken out; "" for none.
std::string nestedRepositoriesNote(const std::vector<std::string>& taken_out);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_TREE_REPOS_H_
