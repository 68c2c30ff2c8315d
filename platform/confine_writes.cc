#include "platform/confine_writes.h"

#include <errno.h>
#include <fcntl.h>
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
constexpr int kWritesRulePathBeneath = 1;

struct __attribute__((packed)) WritesPathBeneath {
  uint64_t allowed_access;
  int32_t parent_fd;
};

std::string WritesFailure(const char* what, int errnum) {
  return std::string(what) + ": " + std::strerror(errnum);
}

}  // namespace

int RestrictWritesBeneath(const std::vector<std::string>& paths, std::string* why) {
  const long abi = ::syscall(kWritesCreateRuleset, nullptr, 0, kWritesRulesetVersion);
  if (abi <= 0) return 0;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    *why = WritesFailure("no_new_privs", errno);
    return -1;
  }
  // Only the first member: every ABI reads it.
  const uint64_t handled = kWritesAccessWriteFile;
  const long ruleset = ::syscall(kWritesCreateRuleset, &handled, sizeof handled, 0);
  if (ruleset < 0) {
    *why = WritesFailure("landlock ruleset", errno);
    return -1;
  }
  const int fd = static_cast<int>(ruleset);
  for (const std::string& path : paths) {
    const int parent = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (parent < 0) continue;  // nothing there to write to
    WritesPathBeneath rule{kWritesAccessWriteFile, parent};
    const long added = ::syscall(kWritesAddRule, fd, kWritesRulePathBeneath, &rule, 0);
    const int saved = errno;
    ::close(parent);
    if (added != 0) {
      ::close(fd);
      *why = WritesFailure(("landlock rule for " + path).c_str(), saved);
      return -1;
    }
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
