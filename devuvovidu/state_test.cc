/*
 * Pins the stored JSON form of a team state from both directions. FullState builds one richly
 * filled state; the encoding test compares its bytes with a literal, and the round-trip test feeds
 * those bytes back through the decoder, so the two share that fixture. The other decoder tests use
 * small hand-written documents instead, which lets them hold input the encoder would not produce:
 * missing members, wrong types and out-of-range numbers. The last test adds model calls up by hand
 * and touches no JSON.
 */
#include "devuvovidu/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;

// Sets the members that may be omitted to non-empty values so that they show up in the encoding.
// Changing a value here means changing the literal in EncodesTheFullStateByteForByte too. `seals`
// stays empty, which is why that literal has no such member. Map entries are listed out of order
// on purpose: "src/b.js" comes before "src/a.js" here but after it in the output.
State FullState() {
  State s;
  s.files = {{"src/b.js", "hb"}, {"src/a.js", "ha"}};
  s.execution_mode = "flexible";
  ExecutionWorkspace ex;
  ex.verified_files = {{"z.txt", "hz"}};
  ex.path = "execution/7/worktree";
  ex.branch = "team-8";
  ex.base_commit = "c0";
  ex.base_files = {{"a.txt", "h1"}};
  ex.commit = "c1";
  ex.applied_commit = "c2";
  s.execution = ex;
  s.schema_version = 1;
  s.revision = 4;
  s.artifacts.push_back({"task", "login", "artifacts/task-login-3.json", "ab12", "A <b> & c", 3});
  s.approvals = {{"spec", "h-spec"}, {"design", "h-design"}};
  // Positional order is final, log, command, passed, output. With final true and a log path, both
  // omittable members are written; the check inside `rec` has false and "" there and encodes to
  // three members only.
  Check check{true, ".quarnel/team/checks/login-1-0.log", "npm test", true, "ok"};
  Recovery rec;
  rec.plan = {"continue", "almost", {"finish the form"}};
  rec.source_hash = "sh";
  rec.checks = {Check{false, "", "npm test", false, "fail"}};
  rec.usage = {10, 2, 3, 1, 1};
  rec.archive = ".quarnel/team/recovery/r1.json";
  rec.changed_files = {"src/a.js"};
  Run run;
  run.quota_window = "5h";
  run.quota_reset = "2026-01-01T00:00:00Z";
  run.qa_test_files = {"test/a.test.js"};
  run.qa_repair_rounds = 1;
  run.reviewed_source_hash = "rsh";
  run.repair_from = "qa";
  // The same record goes into the trail and the current recovery, so one literal, kRecovery, can
  // describe both places.
  run.recovery_trail = {rec};
  run.recovery = rec;
  run.recent_actions = {WorkerAction{"bash", "npm test", "ok", false}};
  run.stop_reason = "step_limit";
  run.steps_used = 100;
  run.step_limit = 100;
  run.usage = {160, 50, 7, 3, 2};
  run.duration_ms = 1234;
  run.branch = "task-login-99";
  run.workspace = "execution/7/workers/login-99";
  run.commit = "c3";
  run.merged = true;
  run.id = "99";
  run.archive = ".quarnel/team/runs/login-99.json";
  run.status = "failed";
  run.attempts = 2;
  run.output = "out";
  run.checks = {check};
  run.bootstrap = Check{false, "", "composer create-project", true, ""};
  s.runs["login"] = run;
  // A run with nothing optional set must shrink to status, attempts, output and checks, the last
  // two written even though empty. It is inserted after "login" but sorts before it.
  Run bare;
  bare.status = "stale";
  bare.attempts = 1;
  s.runs["a-first"] = bare;
  s.references = {{"reference-1", "/designs/one"}};
  return s;
}

// Indented for its place as the value of "recovery": the opening brace follows the key and so has
// no indent, and the closing brace sits at six spaces.
constexpr std::string_view kRecovery = R"({
        "plan": {
          "action": "continue",
          "summary": "almost",
          "next_steps": [
            "finish the form"
          ]
        },
        "source_hash": "sh",
        "checks": [
          {
            "command": "npm test",
            "passed": false,
            "output": "fail"
          }
        ],
        "usage": {
          "input_tokens": 10,
          "cached_input_tokens": 2,
          "output_tokens": 3,
          "reasoning_tokens": 1,
          "calls": 1
        },
        "archive": ".quarnel/team/recovery/r1.json",
        "changed_files": [
          "src/a.js"
        ]
      })";

// Pads after each line feed, so the first line is left alone and the caller supplies its indent.
// In the trail the record lies one array level deeper, hence `by` is 2 and the closing brace moves
// from six spaces to eight. `by` must not be negative, as it is cast to an unsigned size.
std::string Indent(std::string_view text, int by) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(static_cast<size_t>(by), ' ');
  }
  return out;
}

TEST(StateTest, EncodesTheFullStateByteForByte) {
  std::string expected = std::string(R"({
  "files": {
    "src/a.js": "ha",
    "src/b.js": "hb"
  },
  "execution_mode": "flexible",
  "execution": {
    "verified_files": {
      "z.txt": "hz"
    },
    "path": "execution/7/worktree",
    "branch": "team-8",
    "base_commit": "c0",
    "base_files": {
      "a.txt": "h1"
    },
    "commit": "c1",
    "applied_commit": "c2"
  },
  "schema_version": 1,
  "revision": 4,
  "artifacts": [
    {
      "kind": "task",
      "id": "login",
      "path": "artifacts/task-login-3.json",
      "hash": "ab12",
      "summary": "A \u003cb\u003e \u0026 c",
      "revision": 3
    }
  ],
  "approvals": {
    "design": "h-design",
    "spec": "h-spec"
  },
  "runs": {
    "a-first": {
      "status": "stale",
      "attempts": 1,
      "output": "",
      "checks": []
    },
    "login": {
      "quota_window": "5h",
      "quota_reset": "2026-01-01T00:00:00Z",
      "qa_test_files": [
        "test/a.test.js"
      ],
      "qa_repair_rounds": 1,
      "reviewed_source_hash": "rsh",
      "repair_from": "qa",
      "recovery_trail": [
        )") + Indent(kRecovery, 2) +
                         R"(
      ],
      "recovery": )" + std::string(kRecovery) +
                         R"(,
      "recent_actions": [
        {
          "tool": "bash",
          "target": "npm test",
          "output": "ok",
          "failed": false
        }
      ],
      "stop_reason": "step_limit",
      "steps_used": 100,
      "step_limit": 100,
      "usage": {
        "input_tokens": 160,
        "cached_input_tokens": 50,
        "output_tokens": 7,
        "reasoning_tokens": 3,
        "calls": 2
      },
      "duration_ms": 1234,
      "branch": "task-login-99",
      "workspace": "execution/7/workers/login-99",
      "commit": "c3",
      "merged": true,
      "id": "99",
      "archive": ".quarnel/team/runs/login-99.json",
      "status": "failed",
      "attempts": 2,
      "output": "out",
      "checks": [
        {
          "final": true,
          "log": ".quarnel/team/checks/login-1-0.log",
          "command": "npm test",
          "passed": true,
          "output": "ok"
        }
      ],
      "bootstrap": {
        "command": "composer create-project",
        "passed": true,
        "output": ""
      }
    }
  },
  "references": {
    "reference-1": "/designs/one"
  }
}
)";
  // One comparison of the whole text covers member order, indent, escaping and the final line feed
  // together.
  EXPECT_EQ(EncodeState(FullState()), expected);
}

// Empty containers must be written as {} or [], because the decoder refuses null for artifacts,
// approvals, runs and references; a fresh state written with nulls could not be loaded again.
TEST(StateTest, FreshStateEncodesEmptyMembersNotNull) {
  EXPECT_EQ(EncodeState(State{}), R"({
  "files": {},
  "execution_mode": "flexible",
  "schema_version": 1,
  "revision": 0,
  "artifacts": [],
  "approvals": {},
  "runs": {},
  "references": {}
}
)");
}

TEST(StateTest, DecodeReadsBackWhatEncodeWrote) {
  State full = FullState();
  platform::Result<State> back = DecodeState(EncodeState(full));
  ASSERT_TRUE(back.ok()) << back.error().text();
  // The defaulted operator== compares nested records as well, so a new field is covered here as
  // soon as FullState gives it a value other than its default.
  EXPECT_EQ(*back, full);
  EXPECT_EQ(EncodeState(*back), EncodeState(full));
}

// Apart from the first two, each document departs from an acceptable one in a single member, so
// the error can be traced to it. Null artifacts give the general message, while an object in their
// place gives the message naming the key. None of them has files or execution_mode, since both may
// be missing.
TEST(StateTest, DecodeRefusals) {
  struct Case {
    std::string_view bytes;
    std::string_view error;  // a part of the error text
  } cases[] = {
      {"not json", "parse error"},
      {"[]", "unsupported or invalid team state"},
      {R"({"schema_version":2,"artifacts":[],"approvals":{},"runs":{},"references":{}})",
       "unsupported or invalid team state"},
      {R"({"artifacts":[],"approvals":{},"runs":{},"references":{}})",
       "unsupported or invalid team state"},
      {R"({"schema_version":1,"artifacts":null,"approvals":{},"runs":{},"references":{}})",
       "unsupported or invalid team state"},
      {R"({"schema_version":1,"artifacts":[],"approvals":{},"references":{}})",
       "unsupported or invalid team state"},
      {R"({"schema_version":1,"artifacts":[],"runs":{},"references":{}})",
       "unsupported or invalid team state"},
      {R"({"schema_version":1,"artifacts":[],"approvals":{},"runs":{}})",
       "unsupported or invalid team state"},
      {R"({"schema_version":1,"artifacts":{},"approvals":{},"runs":{},"references":{}})",
       "team state: artifacts: expected an array"},
      {R"({"schema_version":1,"artifacts":[],"approvals":{},"runs":{"t":{"attempts":"2"}},"references":{}})",
       "team state: runs.t.attempts: expected an integer"},
      {R"({"schema_version":"1","artifacts":[],"approvals":{},"runs":{},"references":{}})",
       "team state: schema_version: expected an integer"},
  };
  for (const Case& c : cases) {
    platform::Result<State> s = DecodeState(c.bytes);
    ASSERT_FALSE(s.ok()) << c.bytes;
    EXPECT_THAT(s.error().text(), HasSubstr(c.error)) << c.bytes;
  }
}

// Every integer member goes through one reader: numbers outside the 64-bit
// range are refused whatever their JSON form, and whole numbers at its
// edges, or written as floats, still read.
TEST(StateTest, IntegersOutsideTheRangeAreRefused) {
  // Pastes the number in as raw text, because its spelling is what is tested: "3.0" and "3" would
  // be the same once converted to a C++ number.
  auto state_with = [](std::string_view attempts) {
    return std::string(R"({"schema_version":1,"artifacts":[],"approvals":{},"references":{},)") +
           R"("runs":{"t":{"status":"failed","attempts":)" + std::string(attempts) + "}}}";
  };
  // The edges are exact. 9223372036854775808 is one above INT64_MAX, and 18446744073709551616 no
  // longer fits 64 unsigned bits either. -9223372036854774784 is the closest double above
  // INT64_MIN, 1024 away, and -9223372036854777856 the closest below it, 2048 away. For 1e400,
  // beyond a double's range, just the key is checked.
  struct Case {
    std::string_view number;
    std::string_view error;  // empty: it reads
    int64_t value = 0;
  } cases[] = {
      {"9223372036854775807", "", INT64_MAX},
      {"-9223372036854775808", "", INT64_MIN},
      {"3.0", "", 3},
      {"1e3", "", 1000},
      {"-9.2233720368547748e18", "", -9223372036854774784},
      {"9223372036854775808", "team state: runs.t.attempts: integer out of range"},
      {"18446744073709551615", "team state: runs.t.attempts: integer out of range"},
      {"18446744073709551616", "team state: runs.t.attempts: integer out of range"},
      {"-9223372036854777856", "team state: runs.t.attempts: integer out of range"},
      {"1e19", "team state: runs.t.attempts: integer out of range"},
      {"-1e300", "team state: runs.t.attempts: integer out of range"},
      {"1e400", "runs.t.attempts"},
      {"2.5", "team state: runs.t.attempts: expected an integer"},
  };
  for (const Case& c : cases) {
    platform::Result<State> s = DecodeState(state_with(c.number));
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << c.number << ": " << s.error().text();
      EXPECT_EQ(s->runs.at("t").attempts, c.value) << c.number;
    } else {
      ASSERT_FALSE(s.ok()) << c.number;
      EXPECT_THAT(s.error().text(), HasSubstr(c.error)) << c.number;
    }
  }
  // The same reader serves the top level and nested records.
  for (
      std::string_view bytes : {
          R"({"schema_version":1e19,"artifacts":[],"approvals":{},"runs":{},"references":{}})",
          R"({"schema_version":1,"revision":18446744073709551615,"artifacts":[],"approvals":{},"runs":{},"references":{}})",
          R"({"schema_version":1,"artifacts":[{"revision":-1e19}],"approvals":{},"runs":{},"references":{}})",
          R"({"schema_version":1,"artifacts":[],"approvals":{},"references":{},"runs":{"t":{"usage":{"calls":1e30}}}})",
      }) {
    // The range error also wins for schema_version 1e19: the number has to be read before it can
    // be compared with the supported version.
    platform::Result<State> s = DecodeState(bytes);
    ASSERT_FALSE(s.ok()) << bytes;
    EXPECT_THAT(s.error().text(), HasSubstr("integer out of range")) << bytes;
  }
}

TEST(StateTest, OldFormatReadsAsScopedWithEmptyFiles) {
  platform::Result<State> s = DecodeState(
      R"({"schema_version":1,"revision":3,"artifacts":[],"approvals":{},"runs":{},"references":{}})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  // A default-constructed State says "flexible", so the decoder has to replace that value when the
  // member is missing; otherwise an old project would change mode just by being loaded.
  EXPECT_EQ(s->execution_mode, "scoped");
  EXPECT_TRUE(s->files.empty());
  EXPECT_EQ(s->revision, 3);
  EXPECT_FALSE(s->execution.has_value());
}

TEST(RunUsageTest, AddCountsOneCallWithReasoning) {
  RunUsage u;
  llm::Usage call;
  call.uncached_input_tokens = 100;
  call.cache_read_tokens = 50;
  call.cache_write_tokens = 10;
  call.output_tokens = 20;
  call.reasoning_tokens = 5;
  call.web_searches = 3;
  u.Add(call);
  // Input is 100 + 50 + 10 = 160, while the cached count takes the 50 read and not the 10 written.
  // The 3 web searches appear nowhere.
  EXPECT_EQ(u, (RunUsage{160, 50, 20, 5, 1}));
  u.Add(call);
  // A second identical call doubles every total, which shows that Add accumulates instead of
  // overwriting.
  EXPECT_EQ(u, (RunUsage{320, 100, 40, 10, 2}));
}

}  // namespace
}  // namespace devuvovidu
