// Fixtures for the team store's tests: a fixed approval key, seals made
// independently of the store's own code, and artifacts written straight
// into the team folder.
#ifndef VARNOC_DEVUVOVIDU_TEAM_TESTING_H_
#define VARNOC_DEVUVOVIDU_TEAM_TESTING_H_

#include <string>
#include <string_view>

#include "devuvovidu/state.h"
#include "devuvovidu/store.h"
#include "platform/json.h"

namespace devuvovidu {

// A fixed 32-byte key, and another one.
std::string TestApprovalKey();
std::string OtherApprovalKey();

// HMAC-SHA256 under `key` of root, NUL, name, NUL, value, in hex.
std::string TestSeal(std::string_view key, std::string_view root, std::string_view name,
                     std::string_view value);

// Writes `content` as the artifact file of (kind, id) at the state's next
// revision, raises the revision and puts the entry into the state's list
// the way a save does (replacing an entry of the same kind and id). The
// state is not persisted.
Artifact PutArtifact(const Store& store, State& state, std::string_view kind, std::string_view id,
                     const platform::Json& content);

// Parses JSON written in a test; fails the test on bad text.
platform::Json J(std::string_view text);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_TEAM_TESTING_H_
