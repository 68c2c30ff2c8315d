// The package's fixed regular expressions and name sets. Each is built once
// (Init() builds them all at start-up) and only read afterwards, so they may
// be used from any thread.
#ifndef VARNOC_DEVUVOVIDU_PATTERNS_H_
#define VARNOC_DEVUVOVIDU_PATTERNS_H_

#include <re2/re2.h>

#include <string_view>

namespace devuvovidu {

// A framework version with a wildcard: "13.*" or "11.2.*".
const RE2& VersionPattern();
// Paths and tools that a command run without asking must never name:
// parent and home folder steps, system folders, network copy and privilege
// tools, the team folder, paths into .git and package publishing.
const RE2& DangerPattern();
// The system folders of this platform that DangerPattern() does not name
// (/proc, /sys, /usr, /opt, /srv, /run, /mnt, /boot), as absolute paths
// only: at the start, after white space, "=" or a quote.
const RE2& SystemFolderPattern();
// An artifact id: a lower-case letter, then up to 79 lower-case letters,
// digits and hyphens.
const RE2& SlugPattern();
// A shell metacharacter that makes a check command unapproved.
const RE2& MetacharacterPattern();
// An option that makes a check command unapproved, as a word of its own.
const RE2& CheckOptionPattern();
// A script line `name = open('path').read()`.
const RE2& FileReaderPattern();
// A script line `name2 = name.find('text')`.
const RE2& FinderPattern();
// A file or folder name that holds credentials.
const RE2& CredentialNamePattern();
// The id of a research report: "research-<digits>-<digits>".
const RE2& ResearchIdPattern();
// Decimal digits only.
const RE2& DigitsPattern();

// True for the 18 names that source listings skip wherever they occur.
bool IsIgnoredName(std::string_view name);

// Start-up steps (see Init()).
void CompileFixedPatterns();
void BuildFixedNameSets();

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_PATTERNS_H_
