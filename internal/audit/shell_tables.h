// The fixed tables of the shell command audit. Built once, then only read.
#ifndef VARNOC_INTERNAL_AUDIT_SHELL_TABLES_H_
#define VARNOC_INTERNAL_AUDIT_SHELL_TABLES_H_

#include <string>
#include <string_view>
#include <vector>

namespace audit {

// The words after a command that decide what it does.
struct SubcommandTable {
  std::vector<std::string_view> reads;
  std::vector<std::string_view> changes;
};

// True for the commands that only read (ls, cat, grep, ...).
bool IsReadOnlyCommand(std::string_view name);

// The options that make a read-only command write, in order; empty when it
// has none.
const std::vector<std::string_view>& WriteFlags(std::string_view name);

// The subcommand table of git, go, npm, php, node, docker and kubectl; null
// for other commands.
const SubcommandTable* SubcommandReads(std::string_view name);

// Why a destructive command needs a fresh approval; empty when it is not one.
std::string_view DestructiveReason(std::string_view name);

// Why a command is on the floor (never read-only, always a fresh approval);
// empty when it is not.
std::string_view FloorReason(std::string_view name);

// The path fragments of files that hold credentials, in search order: the
// entries of platform::CredentialPaths() (a folder's with a trailing "/"),
// with the environment files ".env", ".env.local" and ".env.production"
// placed just before "login.keychain", where the audit has always looked for
// them; so the audit's own entries come first, in their order, and the
// list's later additions after them.
const std::vector<std::string_view>& CredentialFragments();

}  // namespace audit

#endif  // VARNOC_INTERNAL_AUDIT_SHELL_TABLES_H_
