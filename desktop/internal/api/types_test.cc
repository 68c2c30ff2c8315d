/*
 * Pins the JSON forms of the turn records by comparing exact text and field values. The result
 * cases are written through one helper with a fresh writer each, so key order, left-out keys and
 * number spelling all count. The request tests parse a literal body and read it into a record,
 * once successfully and once with a value that makes the read fail halfway.
 */
#include "desktop/internal/api/types.h"

#include <gtest/gtest.h>

#include <functional>

namespace api {
namespace {

std::string Written(const TurnResult& result) {
  platform::JsonWriter w;
  WriteJson(w, result);
  return w.str();
}

TEST(TurnResultTest, OmissionsAndNumberForms) {
  // Starts from a default result and changes only what the case is about, so the other keys in the
  // expected text show their default form.
  auto with = [](std::function<void(TurnResult&)> set) {
    TurnResult r;
    set(r);
    return r;
  };
  struct Case {
    TurnResult result;
    std::string json;
  } cases[] = {
      {TurnResult{}, R"({"text":"","steps":0,"toolCalls":0,"cacheHit":0,"stopped":false})"},
      {with([](TurnResult& r) {
         r.text = "done";
         r.steps = 3;
         r.tool_calls = 2;
         // The cache-hit cases fix how doubles are spelled: 0.5 as it is, a whole 1 without a
         // decimal point, and 0.000001 without an exponent.
         r.cache_hit = 0.5;
       }),
       R"({"text":"done","steps":3,"toolCalls":2,"cacheHit":0.5,"stopped":false})"},
      {with([](TurnResult& r) { r.cache_hit = 1; }),
       R"({"text":"","steps":0,"toolCalls":0,"cacheHit":1,"stopped":false})"},
      {with([](TurnResult& r) { r.cache_hit = 0.000001; }),
       R"({"text":"","steps":0,"toolCalls":0,"cacheHit":0.000001,"stopped":false})"},
      {with([](TurnResult& r) {
         r.stopped = true;
         r.error = "agent: the turn exceeded its step limit";
         r.warnings = {"w <1>"};
       }),
       R"({"text":"","steps":0,"toolCalls":0,"cacheHit":0,"stopped":true,)"
       R"("error":"agent: the turn exceeded its step limit","warnings":["w \u003c1\u003e"]})"},
      {with([](TurnResult& r) {
         // The optional must hold a value before its fields are set through ->, which is undefined
         // on an empty one.
         r.pause = store::QuotaPause{};
         r.pause->reason = "request_limit";
         r.pause->resets_at = "2026-01-01T00:00:00Z";
         r.stopped = true;
       }),
       R"({"pause":{"reason":"request_limit","resetsAt":"2026-01-01T00:00:00Z"},)"
       R"("text":"","steps":0,"toolCalls":0,"cacheHit":0,"stopped":true})"},
      {with([](TurnResult& r) { r.pause = store::QuotaPause{}; }),
       R"({"pause":{},"text":"","steps":0,"toolCalls":0,"cacheHit":0,"stopped":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(c.result), c.json);
}

TEST(TurnRequestTest, ReadsEveryKeyAndNeverTheScheduledFields) {
  // The last four keys resemble fields that a body must not set. The read still succeeds, so
  // unknown keys are passed over, not refused, and the checks at the end find those fields at
  // their defaults.
  platform::Result<platform::Json> v = platform::ParseJson(R"({
    "cloudProjectId":"p","cloudAccountId":"42|acct","mcpConnectionIds":["c1","c2"],
    "useProjectFiles":true,"workspace":"/w","sessionId":"s","prompt":"go","planMode":true,
    "teamExecute":true,"teamMode":true,"workerModel":"wm","auto":true,"thinking":"high",
    "model":"m","webSearch":"auto","webSearchUses":3,
    "scheduledFileWrites":true,"ScheduledMCP":true,"scheduledMCPTools":["x"],"steering":1})");
  ASSERT_TRUE(v.ok());
  TurnRequest r;
  ASSERT_TRUE(ReadJson(*v, &r).ok());
  EXPECT_EQ(r.cloud_project_id, "p");
  EXPECT_EQ(r.cloud_account_id, "42|acct");
  EXPECT_EQ(r.mcp_connection_ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(r.use_project_files);
  EXPECT_EQ(r.workspace, "/w");
  EXPECT_EQ(r.session_id, "s");
  EXPECT_EQ(r.prompt, "go");
  EXPECT_TRUE(r.plan_mode);
  EXPECT_TRUE(r.team_execute);
  EXPECT_TRUE(r.team_mode);
  EXPECT_EQ(r.worker_model, "wm");
  EXPECT_TRUE(r.auto_mode);
  EXPECT_EQ(r.thinking, "high");
  EXPECT_EQ(r.model, "m");
  EXPECT_EQ(r.web_search, "auto");
  EXPECT_EQ(r.web_search_uses, 3);
  EXPECT_FALSE(r.scheduled_file_writes);
  EXPECT_FALSE(r.scheduled_mcp);
  EXPECT_TRUE(r.scheduled_mcp_tools.empty());
  EXPECT_EQ(r.steering, nullptr);
}

TEST(TurnRequestTest, AFailedReadLeavesTheTargetAsItWas) {
  platform::Result<platform::Json> v =
      platform::ParseJson(R"({"prompt":"new","webSearchUses":1.5})");
  ASSERT_TRUE(v.ok());
  TurnRequest r;
  // prompt is read before webSearchUses, so the working copy already holds "new" when 1.5 is
  // refused. Finding "old" afterwards shows that the copy was dropped.
  r.prompt = "old";
  platform::Status s = ReadJson(*v, &r);
  EXPECT_EQ(s.error().text(), "json: cannot read number \"webSearchUses\" as an integer");
  EXPECT_EQ(r.prompt, "old");
}

}  // namespace
}  // namespace api
