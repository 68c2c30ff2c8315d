/*
 * Plants a key by raw system calls, builds a command that looks for it by name, and removes it
 * again. RemoveSessionKey needs the id that PlantSessionKey gave, the command only the
 * description.
 */
#include "platform/keyring_testing.h"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr long kSessionKeyring = -3;  // KEY_SPEC_SESSION_KEYRING
constexpr long kKeyctlUnlink = 9;     // KEYCTL_UNLINK
constexpr long kKeyctlInvalidate = 21;

}  // namespace

long PlantSessionKey(const std::string& description, const std::string& payload) {
  long id = ::syscall(SYS_add_key, "user", description.c_str(), payload.data(), payload.size(),
                      kSessionKeyring);
  // On failure errno still holds the reason, for the caller to report.
  return id < 0 ? -1 : id;
}

void RemoveSessionKey(long id) {
  // The -1 of a failed plant may be passed in and does nothing.
  if (id < 0) return;
  ::syscall(SYS_keyctl, kKeyctlUnlink, id, kSessionKeyring);
  ::syscall(SYS_keyctl, kKeyctlInvalidate, id);
}

// The description stands unquoted in the command, so it must be one plain shell word. The number
// after "refused" comes from request_key, the last call tried.
std::string ReadSessionKeyCommand(const std::string& description) {
  // The numbers of this architecture's calls, given to the script.
  return fmt::format(
      "python3 -c '\n"
      "import ctypes, sys\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "req, kctl, name = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode()\n"
      "kid = libc.syscall(kctl, 10, ctypes.c_long(-3), b\"user\", name, 0)\n"
      "if kid < 0:\n"
      "  kid = libc.syscall(req, b\"user\", name, None, 0)\n"
      "if kid < 0:\n"
      "  print(\"refused\", ctypes.get_errno()); sys.exit(0)\n"
      "buf = ctypes.create_string_buffer(512)\n"
      "n = libc.syscall(kctl, 11, ctypes.c_long(kid), buf, 512)\n"
      "print(\"read\", buf.raw[:n].decode() if n > 0 else n)\n"
      "' {} {} {}",
      SYS_request_key, SYS_keyctl, description);
}

}  // namespace platform
