/*
 * Builds store fixtures by hand. Seals come straight from the HMAC, and an artifact is written as
 * a file while its entry goes into the caller's state. A test that wants the store to see that
 * entry must persist the state afterwards.
 */
#include "devuvovidu/team_testing.h"

#include <gtest/gtest.h>

#include "devuvovidu/paths.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace devuvovidu {

std::string TestApprovalKey() { return std::string(32, 'k'); }
std::string OtherApprovalKey() { return std::string(32, 'o'); }

std::string TestSeal(std::string_view key, std::string_view root, std::string_view name,
                     std::string_view value) {
  std::string data(root);
  // The NUL keeps the parts apart, so "ab" with "c" and "a" with "bc" give different data.
  data.push_back('\0');
  data += name;
  data.push_back('\0');
  data += value;
  return platform::HmacSha256Hex(key, data);
}

Artifact PutArtifact(const Store& store, State& state, std::string_view kind, std::string_view id,
                     const platform::Json& content) {
  // Raised first because the number goes into the file name: a state at 4 writes
  // "artifacts/brief-main-5.json".
  state.revision += 1;
  Artifact a;
  a.kind = std::string(kind);
  a.id = std::string(id);
  a.path = "artifacts/" + a.kind + "-" + a.id + "-" + std::to_string(state.revision) + ".json";
  std::string bytes = platform::WriteJsonIndented(content, 2) + "\n";
  // Covers the exact bytes written below, the final newline included.
  a.hash = hash(bytes);
  if (content.is_object() && content.contains("summary") && content["summary"].is_string()) {
    a.summary = content["summary"].get<std::string>();
  }
  a.revision = state.revision;
  platform::Result<std::string> path = store.Path(a.path);
  EXPECT_TRUE(path.ok());
  // A failed EXPECT does not stop the function, so the path is tested again before use.
  if (path.ok()) {
    EXPECT_TRUE(platform::MakeDirs(platform::DirName(*path), 0700).ok());
    EXPECT_TRUE(platform::WriteFile(*path, bytes, 0600).ok());
  }
  std::erase_if(state.artifacts,
                [&](const Artifact& e) { return e.kind == a.kind && e.id == a.id; });
  state.artifacts.push_back(a);
  return a;
}

platform::Json J(std::string_view text) {
  platform::Result<platform::Json> parsed = platform::ParseJson(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : platform::Json();
}

}  // namespace devuvovidu
