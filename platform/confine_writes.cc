#include "platform/confine_writes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace platform {
namespace {

// The Landlock interface, declared here as older systems' headers lack it.
constexpr long kWritesCreateRuleset = 444;
constexpr long kWritesAddRule = 445;
constexpr long kWritesRestrictSelf = 446;
constexpr uint32_t kWritesRulesetVersion = 1;
constexpr uint64_t kWritesAccessWriteFile = uint64_t{1} << 1;
constexpr uint64_t kWritesAccessRefer = uint64_t{1} << 13;
// REFER (renaming or linking a file into another folder) came with ABI 2.
// A ruleset that handles any right for files refuses every such move
// unless it handles REFER and grants it, so the rule is put only where it
// can be.
constexpr long kWritesReferAbi = 2;
constexpr uint64_t kWritesScopes = 1 | 2;  // abstract unix sockets, signals
constexpr long kWritesScopeAbi = 6;

struct WritesRulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
constexpr int kWritesRulePathBeneath = 1;

struct __attribute__((packed)) WritesPathBeneath {
  uint64_t allowed_access;
  int32_t parent_fd;
};

std::string WritesFailure(const char* what, int errnum) {
  return std::string(what) + ": " + std::strerror(errnum);
}

bool AddBeneath(int ruleset, int parent, uint64_t access, std::string* why, const std::string& path) {
  WritesPathBeneath rule{access, parent};
  if (::syscall(kWritesAddRule, ruleset, kWritesRulePathBeneath, &rule, 0) == 0) return true;
  *why = WritesFailure(("landlock rule for " + path).c_str(), errno);
  return false;
}

}  // namespace

int RestrictWritesBeneath(const std::vector<std::string>& paths, bool scopes, std::string* why) {
  const long abi = ::syscall(kWritesCreateRuleset, nullptr, 0, kWritesRulesetVersion);
  if (scopes && abi < kWritesScopeAbi) {
    *why = "this kernel's Landlock has no scopes";
    return -1;
  }
  if (abi < kWritesReferAbi) return 0;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    *why = WritesFailure("no_new_privs", errno);
    return -1;
  }
  // Without scopes, only the first member: every ABI reads it.
  const WritesRulesetAttr attr{kWritesAccessWriteFile | kWritesAccessRefer, 0,
                               scopes ? kWritesScopes : 0};
  const long ruleset = ::syscall(kWritesCreateRuleset, &attr,
                                 scopes ? sizeof attr : sizeof attr.handled_access_fs, 0);
  if (ruleset < 0) {
    *why = WritesFailure("landlock ruleset", errno);
    return -1;
  }
  const int fd = static_cast<int>(ruleset);
  // Moves between folders stay as they were everywhere: what may be moved
  // where is the mounts' business. A move into a folder where more may be
  // written than where the file was is still refused (EXDEV), which the
  // writable folders, each a mount of its own, never ask for.
  bool ok = true;
  const int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) {
    *why = WritesFailure("landlock rule for /", errno);
    ok = false;
  } else {
    ok = AddBeneath(fd, top, kWritesAccessRefer, why, "/");
    ::close(top);
  }
  for (size_t i = 0; ok && i < paths.size(); ++i) {
    const int parent = ::open(paths[i].c_str(), O_PATH | O_CLOEXEC);
    if (parent < 0) continue;  // nothing there to write to
    struct stat st;
    const bool folder = ::fstat(parent, &st) == 0 && S_ISDIR(st.st_mode);
    // A rule on a file (a device) may grant only rights for files.
    ok = AddBeneath(fd, parent, kWritesAccessWriteFile | (folder ? kWritesAccessRefer : 0), why,
                    paths[i]);
    ::close(parent);
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  const long restricted = ::syscall(kWritesRestrictSelf, fd, 0);
  const int saved = errno;
  ::close(fd);
  if (restricted != 0) {
    *why = WritesFailure("landlock restrict", saved);
    return -1;
  }
  return static_cast<int>(abi);
}

}  // namespace platform
