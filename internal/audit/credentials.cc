#include "internal/audit/credentials.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "platform/text.h"

namespace audit {
namespace {

struct Pattern {
  std::string what;
  std::unique_ptr<RE2> re;
};

std::vector<Pattern>* CompilePatterns() {
  static constexpr struct {
    const char* what;
    const char* re;
  } kSources[] = {
      {"an AWS access key id", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"},
      {"a GitHub token", R"(\bgh[pousr]_[A-Za-z0-9]{36,}\b)"},
      {"a GitHub fine-grained token", R"(\bgithub_pat_[A-Za-z0-9_]{22,}\b)"},
      {"an API key", R"(\bsk-[A-Za-z0-9_-]{16,}\b)"},
      {"a Google API key", R"(\bAIza[A-Za-z0-9_-]{35}\b)"},
      {"a Slack token", R"(\bxox[abprs]-[A-Za-z0-9-]{10,}\b)"},
      {"a private key", R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)"},
      {"a JSON web token", R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)"},
      {"a bearer token", R"(\b(?i:bearer)\s+[A-Za-z0-9._~+/-]{20,}=*)"},
  };
  auto* patterns = new std::vector<Pattern>;
  for (const auto& source : kSources) {
    auto re = std::make_unique<RE2>(source.re);
    if (!re->ok()) {
      std::fprintf(stderr, "audit: credential pattern %s does not compile: %s\n", source.what,
                   re->error().c_str());
      std::abort();
    }
    patterns->push_back({source.what, std::move(re)});
  }
  return patterns;
}

const std::vector<Pattern>& Patterns() {
  static const std::vector<Pattern>* patterns = CompilePatterns();
  return *patterns;
}

// Compiled before anything else of the package runs.
[[maybe_unused]] const bool kPatternsReady = (Patterns(), true);

std::string Marker(std::string_view what) {
  if (platform::StartsWith(what, "a ")) what.remove_prefix(2);
  return "[redacted " + std::string(what) + "]";
}

std::vector<Credential> Dedupe(std::vector<Credential> found) {
  std::vector<Credential> out;
  std::set<std::string> seen;
  for (Credential& c : found) {
    if (seen.insert(c.tool + "/" + c.what).second) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

bool IsNetworkTool(std::string_view tool) {
  return tool == "webfetch" || tool == "bash" || tool == "task";
}

std::vector<Credential> FindCredentials(std::string_view tool, std::string_view arguments) {
  if (!IsNetworkTool(tool)) return {};
  std::vector<Credential> found;
  for (const Pattern& p : Patterns()) {
    if (RE2::PartialMatch(arguments, *p.re)) found.push_back({std::string(tool), p.what});
  }
  return Dedupe(std::move(found));
}

std::string Redact(std::string_view text) {
  std::string out(text);
  for (const Pattern& p : Patterns()) {
    std::string marker = Marker(p.what);
    RE2::GlobalReplace(&out, *p.re, marker);
  }
  return out;
}

std::string Describe(const std::vector<Credential>& findings) {
  if (findings.empty()) return "";
  std::string out = findings[0].what;
  if (findings.size() == 1) return out;
  std::vector<std::string> others;
  for (size_t i = 1; i < findings.size(); ++i) others.push_back(findings[i].what);
  return out + " and " + platform::Join(others, ", ");
}

}  // namespace audit
