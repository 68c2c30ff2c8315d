// The kernel's Landlock interface, declared here because the system headers
// of older distributions lack parts of it (the scoped member, REFER).
// Header only, with no dependency: the sandbox's agent, which links no
// package of ours, uses it too.
#ifndef VARNOC_PLATFORM_LANDLOCK_INTERFACE_H_
#define VARNOC_PLATFORM_LANDLOCK_INTERFACE_H_

#include <cstdint>

namespace platform::landlock {

constexpr long kCreateRuleset = 444;
constexpr long kAddRule = 445;
constexpr long kRestrictSelf = 446;
// landlock_create_ruleset(NULL, 0, kCreateRulesetVersion) gives the ABI.
constexpr uint32_t kCreateRulesetVersion = 1;

constexpr uint64_t kAccessWriteFile = uint64_t{1} << 1;
// Renaming or linking a file into another folder (ABI 2). Any ruleset that
// handles a right for files refuses every such move unless it handles
// REFER and grants it.
constexpr uint64_t kAccessRefer = uint64_t{1} << 13;
constexpr int kReferAbi = 2;

constexpr uint64_t kScopeAbstractUnixSocket = 1;
constexpr uint64_t kScopeSignal = 2;
constexpr int kScopeAbi = 6;  // the first ABI with scopes

constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

}  // namespace platform::landlock

#endif  // VARNOC_PLATFORM_LANDLOCK_INTERFACE_H_
