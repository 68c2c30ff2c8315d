// A key in the session keyring for tests of what a command can reach, and a
// command that searches for it and reads it the way a hostile script would.
#ifndef VARNOC_PLATFORM_KEYRING_TESTING_H_
#define VARNOC_PLATFORM_KEYRING_TESTING_H_

#include <string>

namespace platform {

// Adds a "user" key named `description` holding `payload` to this process's
// session keyring and gives its id, or -1 when keyrings cannot be used here
// (a container's seccomp profile refuses them, for instance).
long PlantSessionKey(const std::string& description, const std::string& payload);

// Removes the key again.
void RemoveSessionKey(long id);

// A shell command (python3) that searches the session keyring for the key
// `description` (keyctl search, then request_key) and prints "read " and its
// payload, or "refused " and the error number.
std::string ReadSessionKeyCommand(const std::string& description);

}  // namespace platform

#endif  // VARNOC_PLATFORM_KEYRING_TESTING_H_
