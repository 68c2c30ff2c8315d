#include "platform/confine_writes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/landlock_interface.h"

namespace platform {
namespace {

using landlock::kAccessRefer;
using landlock::kAccessWriteFile;

std::string WritesFailure(const char* what, int errnum) {
  return std::string(what) + ": " + std::strerror(errnum);
}

bool AddBeneath(int ruleset, int parent, uint64_t access, std::string* why,
                const std::string& path) {
  landlock::PathBeneathAttr rule{access, parent};
  if (::syscall(landlock::kAddRule, ruleset, landlock::kRulePathBeneath, &rule, 0) == 0)
    return true;
  *why = WritesFailure(("landlock rule for " + path).c_str(), errno);
  return false;
}

}  // namespace

int RestrictWritesBeneath(const std::vector<std::string>& paths, bool scopes, std::string* why) {
  const long abi = ::syscall(landlock::kCreateRuleset, nullptr, 0, landlock::kCreateRulesetVersion);
  if (scopes && abi < landlock::kScopeAbi) {
    *why = "this kernel's Landlock has no scopes";
    return -1;
  }
  if (abi < landlock::kReferAbi) return 0;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    *why = WritesFailure("no_new_privs", errno);
    return -1;
  }
  // Without scopes, only the first member: every ABI reads it.
  const landlock::RulesetAttr attr{
      kAccessWriteFile | kAccessRefer, 0,
      scopes ? (landlock::kScopeAbstractUnixSocket | landlock::kScopeSignal) : 0};
  const long ruleset = ::syscall(landlock::kCreateRuleset, &attr,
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
    ok = AddBeneath(fd, top, kAccessRefer, why, "/");
    ::close(top);
  }
  for (size_t i = 0; ok && i < paths.size(); ++i) {
    const int parent = ::open(paths[i].c_str(), O_PATH | O_CLOEXEC);
    if (parent < 0) continue;  // nothing there to write to
    struct stat st;
    const bool folder = ::fstat(parent, &st) == 0 && S_ISDIR(st.st_mode);
    // A rule on a file (a device) may grant only rights for files.
    ok = AddBeneath(fd, parent, kAccessWriteFile | (folder ? kAccessRefer : 0), why, paths[i]);
    ::close(parent);
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  const long restricted = ::syscall(landlock::kRestrictSelf, fd, 0);
  const int saved = errno;
  ::close(fd);
  if (restricted != 0) {
    *why = WritesFailure("landlock restrict", saved);
    return -1;
  }
  return static_cast<int>(abi);
}

}  // namespace platform
