/*
 * Builds a small seccomp BPF program and installs it on the calling thread. The kernel then runs
 * it at every system call of that thread, checking the architecture first and the call number
 * second. An installed filter cannot be taken off again, and it survives fork and exec.
 */
#include "platform/key_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace platform {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kKeyFilterArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kKeyFilterArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kKeyFilterArch = 0;  // no filter for this architecture
#endif

}  // namespace

Status RefuseKeyringsThisThread() {
  // Returns before anything about the thread is changed.
  if (kKeyFilterArch == 0) return Error::New("no keyring filter for this architecture");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Errorf("no_new_privs: {}", ErrnoText(errno));
  }
  constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  // Another architecture numbers its calls differently, so the number checks would not fit; such
  // calls are all refused.
  constexpr uint32_t kDenyOtherArch = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  // The last two fields of a jump are the instructions to skip on a match and otherwise. A keyctl
  // match skips 3, over two tests and the allow, and lands on kDeny, so inserting a line there
  // means recounting.
  struct sock_filter filter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kKeyFilterArch, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, kDenyOtherArch),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#if defined(__x86_64__)
    // The x32 calling convention has its own numbers for the same calls.
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, kDenyOtherArch),
#endif
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_keyctl, 3, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_add_key, 2, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_request_key, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_RET | BPF_K, kDeny),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])),
                               filter};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
    return Errorf("seccomp: {}", ErrnoText(errno));
  }
  return OkStatus();
}

}  // namespace platform
