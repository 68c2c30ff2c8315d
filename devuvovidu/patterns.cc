#include "devuvovidu/patterns.h"

#include <set>
#include <string>

namespace devuvovidu {
const RE2& VersionPattern() {
  static const RE2* re = new RE2(R"(^\d+(?:\.\d+)?\.\*$)");
  return *re;
}

const RE2& DangerPattern() {
  static const RE2* re = new RE2(
      R"((?i)(\.\.[/\\]|~[/\\]|/(?:Users|home|etc|root|private|tmp|var|Applications|Volumes)(?:[/\s]|$)|\b(?:curl|wget|ssh|scp|sftp|rsync|security|sudo)\b|\.quarnel|\.git[/\\]|\b(?:npm|pnpm|yarn|bun)\s+publish\b))");
  return *re;
}

const RE2& SystemFolderPattern() {
  static const RE2* re =
      new RE2(R"((?:^|[\s='"])/(?:proc|sys|usr|opt|srv|run|mnt|boot)(?:[/\s'"]|$))");
  return *re;
}

const RE2& SlugPattern() {
  static const RE2* re = new RE2(R"(^[a-z][a-z0-9-]{0,79}$)");
  return *re;
}

const RE2& MetacharacterPattern() {
  static const RE2* re = new RE2(R"([\n\r;&|<>`$(){}\\])");
  return *re;
}

const RE2& CheckOptionPattern() {
  static const RE2* re = new RE2(
      R"((?:^|\s)(?:--env|--configuration|-c|--help|--version|--list-tests|--listTests|--passWithNoTests|--dry-run)(?:=|\s|$))");
  return *re;
}

const RE2& FileReaderPattern() {
  static const RE2* re =
      new RE2(R"(^([A-Za-z_][A-Za-z_0-9]*)\s*=\s*open\((['"])([^'"\\\n]+)(['"])\)\.read\(\)$)");
  return *re;
}

const RE2& FinderPattern() {
  static const RE2* re = new RE2(
      R"(^([A-Za-z_][A-Za-z_0-9]*)\s*=\s*([A-Za-z_][A-Za-z_0-9]*)\.find\((['"])([^'"\\\n]*)(['"])\)$)");
  return *re;
}

const RE2& CredentialNamePattern() {
  static const RE2* re = new RE2(
      R"((?i)^(?:\.aws|\.ssh|\.npmrc|\.netrc|\.pypirc|\.git-credentials|auth\.json|credentials\.json|service-account\.json)$)");
  return *re;
}

const RE2& ResearchIdPattern() {
  static const RE2* re = new RE2(R"(^research-\d+-\d+$)");
  return *re;
}

const RE2& DigitsPattern() {
  static const RE2* re = new RE2(R"(^\d+$)");
  return *re;
}

namespace {

const std::set<std::string, std::less<>>& IgnoredNames() {
  static const auto* names = new std::set<std::string, std::less<>>{
      ".git",        ".quarnel", "node_modules", "vendor", ".venv",         "venv",
      "__pycache__", ".next",    ".nuxt",        ".cache", ".pytest_cache", ".DS_Store",
      ".aws",        ".ssh",     ".npmrc",       ".netrc", ".pypirc",       "auth.json"};
  return *names;
}

}  // namespace

bool IsIgnoredName(std::string_view name) { return IgnoredNames().count(name) > 0; }

void CompileFixedPatterns() {
  VersionPattern();
  DangerPattern();
  SystemFolderPattern();
  SlugPattern();
  MetacharacterPattern();
  CheckOptionPattern();
  FileReaderPattern();
  FinderPattern();
  CredentialNamePattern();
  ResearchIdPattern();
  DigitsPattern();
}

void BuildFixedNameSets() { IgnoredNames(); }

}  // namespace devuvovidu
