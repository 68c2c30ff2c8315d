/*
 * Drives Store::Save and Store::SetExecutionMode against a project folder on disk and compares the
 * returned Status, the stored state and the artifact files with exact expectations. Tests that
 * need many artifacts or earlier runs build them in state_ and write that state through the
 * fixture's Store(), which has to happen before the save that should see them. Refusals are
 * matched by their full text, and two tests also compare state.json byte for byte with its earlier
 * content. Saves here use flexible mode unless a test first stores a state with another
 * execution_mode.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devuvovidu/paths.h"
#include "devuvovidu/status_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using platform::Json;
using ::testing::Contains;
using ::testing::ElementsAre;

class SaveTest : public TeamTest {
 protected:
  // Success becomes the empty string, so one EXPECT_EQ serves accepted and refused saves alike and
  // prints the refusal when a save should have passed.
  std::string Error(platform::Result<Status> r) { return r.ok() ? "" : r.error().text(); }
  // Masks st_mode down to the nine permission bits; without the mask the file type bits would make
  // a folder or file differ from plain 0700 or 0600.
  mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  // Stores the in-memory state as it is (artifact files already written).
  void Store() {
    // The state that Locked hands in is ignored on purpose: state_ replaces what is on disk, and
    // the lock is held while it is written.
    ASSERT_TRUE(store_->Locked([&](State&) { return store_->Persist(state_); }).ok());
  }
};

// A second save of the same kind and id replaces the entry in the state but adds a file, because
// the file name carries the revision.
TEST_F(SaveTest, TwoSavesOfOneBrief) {
  platform::Result<Status> first = store_->Save("brief", "main", J(R"({"summary":"one"})"));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->revision, 1);
  EXPECT_EQ(first->stage, "design");
  platform::Result<Status> second =
      store_->Save("brief", "main", J(R"({"summary":"a <b>","scope":["x"]})"));
  ASSERT_TRUE(second.ok()) << second.error().text();

  const std::string team = p_.Path(".quarnel/team");
  // Both files remain although just the second still has an entry.
  EXPECT_THAT(*platform::ListDir(team + "/artifacts"),
              ElementsAre("brief-main-1.json", "brief-main-2.json"));
  EXPECT_EQ(Mode(team + "/artifacts"), 0700u);
  EXPECT_EQ(Mode(team + "/artifacts/brief-main-2.json"), 0600u);
  const std::string bytes = *platform::ReadFile(team + "/artifacts/brief-main-2.json");
  // The input gave two members; the other lists are filled in as empty arrays by normalizeBrief,
  // which flexible mode runs before validation. Members come out in sorted order, and the angle
  // brackets are written as escapes.
  EXPECT_EQ(bytes,
            "{\n"
            "  \"exclusions\": [],\n"
            "  \"open_questions\": [],\n"
            "  \"scope\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"summary\": \"a \\u003cb\\u003e\",\n"
            "  \"users\": [],\n"
            "  \"workflows\": []\n"
            "}\n");
  // The hash is taken over the file's bytes, indentation and final newline included, so it must be
  // computed from what was read back and not from the compact JSON. The summary in the entry holds
  // the plain text, without the escapes.
  Artifact want{"brief", "main", "artifacts/brief-main-2.json", hash(bytes), "a <b>", 2};
  EXPECT_THAT(second->artifacts, ElementsAre(want));
  EXPECT_EQ(second->revision, 2);
  EXPECT_EQ(second->stage, "design");
  State stored = Stored();
  EXPECT_THAT(stored.artifacts, ElementsAre(want));
  EXPECT_EQ(stored.revision, 2);

  // One changed byte is found by the next status read.
  std::string changed = bytes;
  // The first "x" is the one in "exclusions", so the file stays valid JSON of the same length and
  // the change shows in the hash, not in the size.
  changed[changed.find("x")] = 'y';
  ASSERT_TRUE(platform::WriteFile(team + "/artifacts/brief-main-2.json", changed, 0600).ok());
  EXPECT_THAT(store_->Status()->errors,
              Contains("artifact main changed outside the workflow; save a new revision"));
}

// Save validates before it raises the revision or creates a file, so a refusal must leave both the
// state and the artifacts folder as the first save left them.
TEST_F(SaveTest, RefusalsChangeNothing) {
  ASSERT_TRUE(store_->Save("brief", "main", J(R"({"summary":"one"})")).ok());
  const std::string before = *platform::ReadFile(p_.Path(".quarnel/team/state.json"));
  // An upper-case ID and an unlisted kind share one error text. The task fails for having no
  // acceptance, and a prototype_html of a single blank counts as none.
  struct Case {
    const char* kind;
    const char* id;
    const char* content;
    const char* error;
  } cases[] = {
      {"brief", "Main", R"({"summary":"x"})", "unknown brief kind or invalid ID"},
      {"plan", "main", R"({"summary":"x"})", "unknown brief kind or invalid ID"},
      {"task", "login", R"({"summary":"x"})", "describe at least one observable task outcome"},
      {"design", "ui", R"({"summary":"x","prototype_html":" "})",
       "design needs a reviewable prototype_html"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Error(store_->Save(c.kind, c.id, J(c.content))), c.error) << c.kind;
  }
  EXPECT_EQ(*platform::ReadFile(p_.Path(".quarnel/team/state.json")), before);
  EXPECT_THAT(*platform::ListDir(p_.Path(".quarnel/team/artifacts")),
              ElementsAre("brief-main-1.json"));
}

TEST_F(SaveTest, ScopedModeChecksTheScopedContract) {
  state_.execution_mode = "scoped";
  Store();
  // Scoped mode does not run normalizeBrief, so a list left out is an error here, where flexible
  // mode would have filled it in.
  EXPECT_EQ(Error(store_->Save("brief", "main", J(R"({"summary":"x"})"))),
            "brief.users is required");
  // Empty lists satisfy the scoped contract as long as they are present, and a null "decisions" is
  // accepted as well.
  auto saved = store_->Save("brief", "main", J(R"({"summary":"x","users":[],"workflows":[],
      "scope":[],"exclusions":[],"decisions":null,"open_questions":[]})"));
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved->kinds, TeamPack().kinds);
}

TEST_F(SaveTest, SizeLimit) {
  Json content = J(R"({"summary":"x","scope":[],"open_questions":[]})");
  content["pad"] = "";
  // Measured with "pad" present but empty, so the key, quotes and comma are already counted. Each
  // 'p' then adds exactly one byte, because it needs no escape.
  const size_t base = platform::WriteJson(content).size();
  content["pad"] = std::string(200000 - base, 'p');
  ASSERT_EQ(platform::WriteJson(content).size(), 200000u);
  // Exactly 200000 bytes still pass, since the limit refuses sizes above it. The compact JSON of
  // the content as passed in is what counts: the lists added by normalizeBrief and the indentation
  // of the written file do not.
  EXPECT_EQ(Error(store_->Save("brief", "main", content)), "");
  // One byte more, 200001, is the smallest refused size.
  content["pad"] = std::string(200000 - base + 1, 'p');
  EXPECT_EQ(Error(store_->Save("brief", "main", content)),
            "artifact exceeds 200 KB; split contracts");
}

TEST_F(SaveTest, ArtifactLimitLeavesResearchAndEvidenceOut) {
  // Placed directly in the state, these 128 designs fill the cap without 128 saves.
  for (int i = 0; i < 128; ++i) {
    Put("design", "d" + std::to_string(i), R"({"summary":"d","prototype_html":"<p/>"})");
  }
  Store();
  const char* design = R"({"summary":"d2","prototype_html":"<p>2</p>"})";
  // At the cap a save of an existing kind and id still passes, because it replaces its entry; the
  // new id "fresh" would be entry 129 and is refused.
  EXPECT_EQ(Error(store_->Save("design", "d5", J(design))), "");
  EXPECT_EQ(Error(store_->Save("design", "fresh", J(design))),
            "beta supports 128 artifacts per project");
  // This review counts as a research report, so it is let in at a full cap. The review named
  // "plan" further down has the same kind but is an ordinary artifact, and is refused.
  EXPECT_EQ(Error(store_->Save("review", "research-1-2",
                               J(R"({"summary":"r","findings":[],"blockers":[]})"))),
            "");
  EXPECT_EQ(Error(store_->Save("evidence", "page",
                               J(R"({"summary":"e","source_url":"https://x","retrieved_at":"t",
                                     "content":"c","content_hash":"h"})"))),
            "");
  EXPECT_EQ(
      Error(store_->Save("review", "plan", J(R"({"summary":"r","findings":[],"blockers":[]})"))),
      "beta supports 128 artifacts per project");
  // 128 designs, one research review and one evidence give 130. The new d5 took the place of the
  // old one, and the two refused saves added nothing.
  EXPECT_EQ(Stored().artifacts.size(), 130u);
}

// The task limit counts tasks with other ids. Saving t7 again sees 63 others and passes; t64 sees
// 64 and is refused.
TEST_F(SaveTest, TaskLimit) {
  for (int i = 0; i < 64; ++i) {
    Put("task", "t" + std::to_string(i), R"({"summary":"t","acceptance":["x"]})");
  }
  Store();
  const char* task = R"({"summary":"again","acceptance":["y"]})";
  EXPECT_EQ(Error(store_->Save("task", "t7", J(task))), "");
  EXPECT_EQ(Error(store_->Save("task", "t64", J(task))), "split release into at most 64 tasks");
}

TEST_F(SaveTest, SavesMarkRunsStaleExceptReleasesAndFindings) {
  Put("brief", "main", R"({"summary":"b"})");
  Put("design", "ui", R"({"summary":"d"})");
  // Starting from 4 lets the four saves below land on revisions 5 to 8, which the expected paths
  // rely on.
  state_.revision = 4;
  state_.runs["a"].status = "passed";
  state_.runs["b"].status = "failed";
  Store();
  // The order matters: all cases share one state, and once the brief has made the runs stale, a
  // later case could no longer show that it left them alone. The brief therefore comes last.
  struct Case {
    const char* kind;
    const char* id;
    const char* content;
    const char* runs;  // the status of both runs afterwards
  } cases[] = {
      {"release", "v1", R"({"summary":"r","setup":[],"verification":[],"limitations":[]})",
       "unchanged"},
      {"evidence", "page",
       R"({"summary":"e","source_url":"u","retrieved_at":"t","content":"c","content_hash":"h"})",
       "unchanged"},
      {"review", "research-12-3", R"({"summary":"r","findings":[],"blockers":[]})", "unchanged"},
      {"brief", "main", R"({"summary":"b2"})", "stale"},
  };
  int64_t revision = 4;
  for (const Case& c : cases) {
    platform::Result<Status> s = store_->Save(c.kind, c.id, J(c.content));
    ASSERT_TRUE(s.ok()) << s.error().text();
    ++revision;
    EXPECT_EQ(s->revision, revision);
    // Save erases the old entry and appends the new one, so the artifact just saved is at the back
    // of the list, even when it replaces an earlier one.
    const Artifact& last = s->artifacts.back();
    EXPECT_EQ(last.kind, c.kind);
    EXPECT_EQ(last.path, std::string("artifacts/") + c.kind + "-" + c.id + "-" +
                             std::to_string(revision) + ".json");
    if (std::string(c.runs) == "stale") {
      // Both runs go stale whatever they were before: a failed run is marked just like a passed
      // one.
      EXPECT_EQ(s->runs.at("a").status, "stale") << c.kind;
      EXPECT_EQ(s->runs.at("b").status, "stale") << c.kind;
    } else {
      EXPECT_EQ(s->runs.at("a").status, "passed") << c.kind;
      EXPECT_EQ(s->runs.at("b").status, "failed") << c.kind;
    }
  }
  State stored = Stored();
  EXPECT_EQ(stored.runs.at("a").status, "stale");
  EXPECT_EQ(stored.artifacts.front().kind, "design");  // the brief moved to the end
  EXPECT_EQ(stored.artifacts.back().path, "artifacts/brief-main-8.json");
}

TEST_F(SaveTest, SetExecutionMode) {
  // An unknown mode is refused before the team folder is created, which the next line confirms.
  EXPECT_EQ(Error(store_->SetExecutionMode("fast")), "choose flexible or scoped execution");
  EXPECT_FALSE(platform::FileExists(p_.Path(".quarnel")));

  FlexiblePlan();
  state_.runs["build"].status = "passed";
  state_.runs["verify"].status = "failed";
  ASSERT_TRUE(store_
                  ->Locked([&](State&) {
                    // Each gate is approved with the hash of what it covers at this moment, so all
                    // three approvals match the plan when the state is stored. The mode switch
                    // below then has something to keep and something to drop.
                    for (const char* gate : {"design", "spec", "release"}) {
                      EXPECT_TRUE(store_->SetApproval(state_, gate, GateHash(state_, gate)).ok());
                    }
                    return store_->Persist(state_);
                  })
                  .ok());
  const int64_t revision = state_.revision;

  // Choosing the mode already in force changes nothing: no new revision, no approval dropped, and
  // the stored state still equals state_.
  platform::Result<Status> same = store_->SetExecutionMode("flexible");
  ASSERT_TRUE(same.ok()) << same.error().text();
  EXPECT_EQ(same->revision, revision);
  EXPECT_EQ(same->approvals.size(), 3u);
  EXPECT_EQ(Stored(), state_);

  platform::Result<Status> scoped = store_->SetExecutionMode("scoped");
  ASSERT_TRUE(scoped.ok()) << scoped.error().text();
  EXPECT_EQ(scoped->revision, revision + 1);
  EXPECT_EQ(scoped->execution_mode, "scoped");
  // A real switch keeps the design approval and drops those of spec and release. It also costs one
  // revision and makes both runs stale.
  EXPECT_THAT(scoped->approvals, ElementsAre(std::pair<const std::string, std::string>(
                                     "design", GateHash(state_, "design"))));
  EXPECT_EQ(scoped->runs.at("build").status, "stale");
  EXPECT_EQ(scoped->runs.at("verify").status, "stale");
  EXPECT_EQ(scoped->kinds, TeamPack().kinds);
  State stored = Stored();
  EXPECT_EQ(stored.execution_mode, "scoped");
  // The seals of the dropped approvals have to go with them, leaving the one for design.
  EXPECT_THAT(stored.seals, ElementsAre(::testing::Key("approvals/design")));
  EXPECT_EQ(stored.approvals.count("design"), 1u);
}

// A save killed after creating its revision file but before its state was
// written leaves the file without an entry, at the name the next save of
// the same artifact reaches; the next save moves past every such file.
TEST_F(SaveTest, RevisionFilesLeftByACrashAreSkippedAndKept) {
  struct Case {
    const char* name;
    std::vector<std::string> leftovers;  // planted in artifacts/
    int64_t revision;                    // the next save's
  };
  // The first save takes revision 1, so the next one tries 2. With files 2 and 3 in the way it
  // ends at 4; with just file 3 there, 2 is free and is used. A design file numbered 2 has a
  // different name and does not get in the way of the brief.
  const Case cases[] = {
      {"none", {}, 2},
      {"one", {"brief-main-2.json"}, 3},
      {"two in a row", {"brief-main-2.json", "brief-main-3.json"}, 4},
      {"one beyond a gap", {"brief-main-3.json"}, 2},
      {"another artifact's", {"design-ui-2.json"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own project, so leftovers and revisions of one case cannot shift the
    // numbers of the next.
    TempProject project;
    auto made = NewStore(project.root(), TestApprovalKey());
    ASSERT_TRUE(made.ok());
    std::shared_ptr<devuvovidu::Store> store = *made;
    ASSERT_TRUE(store->Save("brief", "main", J(R"({"summary":"one"})")).ok());
    const std::string artifacts = project.Path(".quarnel/team/artifacts");
    for (const std::string& name : c.leftovers) {
      // The planted content differs from that of the saves, so an overwritten leftover would be
      // noticed below.
      ASSERT_TRUE(
          platform::WriteFile(artifacts + "/" + name, "{\"summary\":\"cut\"}\n", 0600).ok());
    }

    platform::Result<Status> saved = store->Save("brief", "main", J(R"({"summary":"two"})"));
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    const std::string want = "artifacts/brief-main-" + std::to_string(c.revision) + ".json";
    EXPECT_EQ(saved->revision, c.revision);
    ASSERT_EQ(saved->artifacts.size(), 1u);
    EXPECT_EQ(saved->artifacts[0].path, want);
    EXPECT_EQ(saved->artifacts[0].revision, c.revision);
    // Other errors may be listed, but not a hash mismatch: the entry must describe the file this
    // save created, not a leftover.
    for (const std::string& e : saved->errors) EXPECT_EQ(e.find("changed outside"), e.npos) << e;
    platform::Result<Json> content = store->Content(saved->artifacts[0]);
    ASSERT_TRUE(content.ok()) << content.error().text();
    EXPECT_EQ((*content)["summary"], "two");
    // Files are created once: the leftovers and the first revision stay.
    for (const std::string& name : c.leftovers) {
      EXPECT_EQ(*platform::ReadFile(artifacts + "/" + name), "{\"summary\":\"cut\"}\n") << name;
    }
    EXPECT_TRUE(platform::FileExists(artifacts + "/brief-main-1.json"));
    auto stored = store->Load();
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->revision, c.revision);

    // And the save after it goes on from there.
    platform::Result<Status> next = store->Save("brief", "main", J(R"({"summary":"three"})"));
    // Greater, not one more: in the gap case the save after revision 2 meets the planted file 3
    // and lands on 4.
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_GT(next->revision, c.revision);
  }
}

// Without the approval key a persisted state would drop every approval and
// reference for good: saves and mode switches are refused, writing nothing.
TEST_F(SaveTest, WithoutTheKeySavesAndModeSwitchesAreRefused) {
  FlexiblePlan();
  Approve({"design", "spec"});
  ASSERT_TRUE(store_
                  ->Locked([&](State&) {
                    for (const char* gate : {"design", "spec"}) {
                      EXPECT_TRUE(store_->SetApproval(state_, gate, GateHash(state_, gate)).ok());
                    }
                    return store_->Persist(state_);
                  })
                  .ok());
  const std::string before = *platform::ReadFile(p_.Path(".quarnel/team/state.json"));
  const std::vector<std::string> files_before =
      *platform::ListDir(p_.Path(".quarnel/team/artifacts"));

  // A second store on the same folder, given an error in place of the key; the files it must leave
  // alone were written by the store that has the key.
  auto keyless = NewStore(p_.root(), platform::Error::New("no key file"));
  ASSERT_TRUE(keyless.ok());
  struct Case {
    const char* name;
    std::function<platform::Result<Status>()> call;
  };
  // The key is checked before anything else, so even the switch to the mode already in force,
  // otherwise without effect, is refused.
  const Case cases[] = {
      {"save", [&] { return (*keyless)->Save("brief", "main", J(R"({"summary":"x"})")); }},
      {"evidence", [&] { return (*keyless)->Save("evidence", "page", J(R"({"summary":"x"})")); }},
      {"switch", [&] { return (*keyless)->SetExecutionMode("scoped"); }},
      {"same mode", [&] { return (*keyless)->SetExecutionMode("flexible"); }},
  };
  for (const Case& c : cases) {
    platform::Result<Status> refused = c.call();
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().text(), "team approval key unavailable: no key file") << c.name;
  }
  EXPECT_EQ(*platform::ReadFile(p_.Path(".quarnel/team/state.json")), before);
  EXPECT_EQ(*platform::ListDir(p_.Path(".quarnel/team/artifacts")), files_before);
  // With the key back, the approvals are all there.
  EXPECT_EQ(Stored().approvals.size(), 2u);
}

}  // namespace
}  // namespace devuvovidu
