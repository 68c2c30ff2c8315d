// Credentials in the arguments of tools that can reach the network.
#ifndef VARNOC_INTERNAL_AUDIT_CREDENTIALS_H_
#define VARNOC_INTERNAL_AUDIT_CREDENTIALS_H_

#include <string>
#include <string_view>
#include <vector>

namespace audit {

// One finding.
struct Credential {
  std::string tool;  // the tool whose arguments hold it
  std::string what;  // the pattern's description, e.g. "a bearer token"
};

// True for the tools whose arguments are searched: "webfetch", "bash", "task".
bool IsNetworkTool(std::string_view tool);

// The credentials in the raw arguments of a network tool, one finding per
// kind in pattern order; empty for other tools.
std::vector<Credential> FindCredentials(std::string_view tool, std::string_view arguments);

// The text with every credential replaced by "[redacted <what>]", the
// description without a leading "a " ("[redacted bearer token]",
// "[redacted an AWS access key id]").
std::string Redact(std::string_view text);

// One description; for several, the first, " and ", then the others joined
// by ", ".
std::string Describe(const std::vector<Credential>& findings);

}  // namespace audit

#endif  // VARNOC_INTERNAL_AUDIT_CREDENTIALS_H_
