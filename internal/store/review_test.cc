/*
 * These tests pin review records on two levels: the exact JSON that EncodeReview and ReadReview
 * exchange, and the per-session log file behind Project's AppendReview and Reviews. Format tests
 * compare whole strings, so key order, omitted keys and escaping are part of the contract. Log
 * tests append turns or write raw lines into the file, then read the result back as short
 * "turn/seq/status" strings. Failures are provoked with real filesystem objects such as
 * directories, symlinks and device files, which makes the expected messages depend on Linux errno
 * behaviour.
 */
#include "internal/store/review.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/store/line_reader.h"
#include "internal/store/project.h"
#include "internal/store/test_util.h"
#include "platform/files.h"

namespace store {
namespace {

// Sets just the fields that the log tests compare, plus a verification status; everything else
// keeps its default and so mostly stays out of the encoded line.
Review Turn(std::string turn_id, int64_t assistant_seq, std::string status) {
  Review r;
  r.turn_id = std::move(turn_id);
  r.assistant_seq = assistant_seq;
  r.status = std::move(status);
  r.verification.status = "not_run";
  return r;
}

class ReviewTest : public TempRootTest {
 protected:
  // The id goes into the path unchanged, so callers must pass ids that the store's file naming
  // leaves as they are.
  std::string LogPath(const std::string& id) {
    return root_ + "/root/projects/" + project_.id() + "/sessions/" + id + ".review.jsonl";
  }
  // Flattens each review to one string, so order and content are checked together. An empty turn
  // id leaves a leading slash, as in "/4/completed". A failed read is recorded as a test failure
  // and gives an empty list.
  std::vector<std::string> States(const std::string& id) {
    platform::Result<std::vector<Review>> reviews = project_.Reviews(id);
    EXPECT_TRUE(reviews.ok()) << reviews.error().text();
    std::vector<std::string> out;
    if (!reviews.ok()) return out;
    for (const Review& r : *reviews) {
      out.push_back(r.turn_id + "/" + std::to_string(r.assistant_seq) + "/" + r.status);
    }
    return out;
  }
};

TEST(ReviewFormatTest, AlwaysWrittenKeysOnly) {
  EXPECT_EQ(EncodeReview(Review{}),
            "{\"assistantSeq\":0,\"status\":\"\",\"verification\":{\"status\":\"\"},\"summary\":"
            "{\"steps\":0,\"toolCalls\":0,\"filesChanged\":0,\"linesAdded\":0,\"linesRemoved\":"
            "0}}");
  Review with_empty_parts;
  // Unlike firstSeq, which is left out here, assistantSeq is written even when it is -1.
  with_empty_parts.assistant_seq = -1;
  // A pause that is set but has no content encodes as {}, which keeps it distinct from no pause at
  // all.
  with_empty_parts.pause = QuotaPause{};
  with_empty_parts.tools.push_back(ReviewTool{});
  with_empty_parts.diffs.push_back(ReviewDiff{});
  EXPECT_EQ(EncodeReview(with_empty_parts),
            "{\"pause\":{},\"assistantSeq\":-1,\"status\":\"\",\"verification\":{\"status\":\"\"},"
            "\"summary\":{\"steps\":0,\"toolCalls\":0,\"filesChanged\":0,\"linesAdded\":0,"
            "\"linesRemoved\":0},\"tools\":[{\"name\":\"\"}],\"diffs\":[{\"target\":\"\","
            "\"added\":0,\"removed\":0}]}");
}

TEST(ReviewFormatTest, EveryKeyInOrderAndRoundTrip) {
  Review r;
  r.pause = QuotaPause{"request_limit", "5h", "2025-01-02T03:04:05Z", true, true};
  r.turn_id = "turn-3";
  r.assistant_seq = 7;
  r.first_seq = 4;
  r.status = "paused";
  r.stopped = true;
  r.recoverable = true;
  r.error = "llm: <limit>";
  r.warnings = {"w1", "w2"};
  r.verification = {"failed", "exit 1"};
  r.summary = {1, 2, 3, 4, 5};
  r.tools = {{"c1", "bash", "{\"command\":\"ls\"}", "out", true}};
  // The "gap" line has empty text, yet its "text" key must still be written.
  r.diffs = {{"c2", "a.txt", 1, 2, {{"same", "x"}, {"add", "y"}, {"del", "z"}, {"gap", ""}}}};
  r.partial_reply = "Half a";
  std::string line = EncodeReview(r);
  EXPECT_EQ(line,
            "{\"pause\":{\"reason\":\"request_limit\",\"window\":\"5h\",\"resetsAt\":"
            "\"2025-01-02T03:04:05Z\",\"teamMode\":true,\"teamExecute\":true},\"turnId\":"
            "\"turn-3\",\"assistantSeq\":7,\"firstSeq\":4,\"status\":\"paused\",\"stopped\":true,"
            "\"recoverable\":true,\"error\":\"llm: \\u003climit\\u003e\",\"warnings\":[\"w1\","
            "\"w2\"],\"verification\":{\"status\":\"failed\",\"output\":\"exit 1\"},\"summary\":{"
            "\"steps\":1,\"toolCalls\":2,\"filesChanged\":3,\"linesAdded\":4,\"linesRemoved\":5},"
            "\"tools\":[{\"callId\":\"c1\",\"name\":\"bash\",\"arguments\":\"{\\\"command\\\":"
            "\\\"ls\\\"}\",\"output\":\"out\",\"isError\":true}],\"diffs\":[{\"callId\":\"c2\","
            "\"target\":\"a.txt\",\"added\":1,\"removed\":2,\"lines\":[{\"kind\":\"same\","
            "\"text\":\"x\"},{\"kind\":\"add\",\"text\":\"y\"},{\"kind\":\"del\",\"text\":\"z\"},"
            "{\"kind\":\"gap\",\"text\":\"\"}]}],\"partialReply\":\"Half a\"}");
  platform::Result<platform::Json> json = platform::ParseJson(line);
  ASSERT_TRUE(json.ok());
  platform::Result<Review> back = ReadReview(*json);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, r);
}

TEST(ReviewFormatTest, ReadingIsLenientAboutKeysStrictAboutTypes) {
  // One input covers four allowances: a key in another letter case, a null for an optional part,
  // an unknown key, and a summary with just some of its counters.
  platform::Result<Review> r = ReadReview(*platform::ParseJson(
      R"({"TURNID":"t","assistantSeq":2,"pause":null,"unknown":{"x":1},"summary":{"steps":3}})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->turn_id, "t");
  EXPECT_EQ(r->summary.steps, 3);
  EXPECT_FALSE(r->pause.has_value());
  EXPECT_EQ(r->first_seq, -1);  // a record written before the turn's first event was kept
  // Each string is well-formed JSON, so the rejection comes from ReadReview and not from the
  // parser. A fraction is refused for an integer field, and so is a digit string.
  for (const char* bad :
       {R"({"assistantSeq":"2"})", R"({"assistantSeq":1.5})", R"({"firstSeq":"3"})",
        R"({"warnings":[1]})", R"({"tools":[{"isError":"yes"}]})", R"([])"}) {
    EXPECT_FALSE(ReadReview(*platform::ParseJson(bad)).ok()) << bad;
  }
}

TEST_F(ReviewTest, LatestStatePerTurnInFirstAppearanceOrder) {
  for (const char* status : {"running", "paused"}) {
    // The turn starts without a known assistant sequence (-1) and gets 3 later. The turn id ties
    // these records together, so the change of sequence does not create a second entry.
    ASSERT_TRUE(project_.AppendReview("s", Turn("turn-1", -1, status)).ok());
  }
  ASSERT_TRUE(project_.AppendReview("s", Turn("", 4, "running")).ok());
  for (const char* status : {"resumed", "completed"}) {
    ASSERT_TRUE(project_.AppendReview("s", Turn("turn-1", 3, status)).ok());
  }
  ASSERT_TRUE(project_.AppendReview("s", Turn("", 9, "failed")).ok());
  // With no turn id, the sequence number identifies the turn: this replaces the "running" state of
  // 4 and leaves 9 alone.
  ASSERT_TRUE(project_.AppendReview("s", Turn("", 4, "completed")).ok());
  // A turn id that reads like a fallback key is the same turn as that key.
  ASSERT_TRUE(project_.AppendReview("s", Turn("assistant-9", 10, "interrupted")).ok());

  // Seven more records collapse into three entries, each at the position where its turn first
  // appeared. The failed state of 9 is gone because "assistant-9" took over its slot.
  EXPECT_EQ(States("s"), (std::vector<std::string>{"turn-1/3/completed", "/4/completed",
                                                   "assistant-9/10/interrupted"}));
  EXPECT_EQ(Mode(LogPath("s")), 0600u);
  // The oldest state is still the first line of the file: appending never rewrites earlier
  // records, and superseded ones are dropped when reading.
  std::string first = EncodeReview(Turn("turn-1", -1, "running")) + "\n";
  EXPECT_EQ(Read(LogPath("s")).substr(0, first.size()), first);
}

TEST_F(ReviewTest, DamagedTornAndMissingLogs) {
  EXPECT_TRUE(States("none").empty());

  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) lines.push_back(EncodeReview(Turn("t" + std::to_string(i), i, "ok")));
  // The second line is broken but ends in a line feed, so it counts as damage and not as a torn
  // write. The three valid records after it are not returned.
  Write(LogPath("s"),
        lines[0] + "\n{\"status\":\n" + lines[2] + "\n" + lines[3] + "\n" + lines[4] + "\n");
  EXPECT_EQ(States("s"), (std::vector<std::string>{"t0/0/ok"}));

  // Blank lines are skipped; a torn last line is ignored, then cut off by
  // the next append.
  Write(LogPath("s"), lines[0] + "\n\n  \n" + lines[1] + "\n" + lines[2].substr(0, 10));
  EXPECT_EQ(States("s"), (std::vector<std::string>{"t0/0/ok", "t1/1/ok"}));
  ASSERT_TRUE(project_.AppendReview("s", Turn("t3", 3, "ok")).ok());
  EXPECT_EQ(States("s"), (std::vector<std::string>{"t0/0/ok", "t1/1/ok", "t3/3/ok"}));
  // Repair removes just the ten torn bytes; the blank lines in the middle stay in the file.
  EXPECT_EQ(Read(LogPath("s")), lines[0] + "\n\n  \n" + lines[1] + "\n" + lines[3] + "\n");
}

TEST_F(ReviewTest, Errors) {
  std::string dir = root_ + "/root/projects/" + project_.id() + "/sessions";
  ASSERT_TRUE(platform::MakeDirs(LogPath("isdir"), 0700).ok());
  platform::Status s = project_.AppendReview("isdir", Review{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "store: opening review log: open " + LogPath("isdir") + ": is a directory");
  // Linux lets a directory be opened read-only, so here the failure shows up at the first read,
  // whereas appending already fails at open.
  platform::Result<std::vector<Review>> read = project_.Reviews("isdir");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), "store: reading review log: read: is a directory");

  // A link to itself fails with ELOOP. Only a missing file counts as an empty log, so this has to
  // surface as an error.
  ASSERT_EQ(::symlink("loop.review.jsonl", LogPath("loop").c_str()), 0);
  read = project_.Reviews("loop");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), "store: opening review log: open " + LogPath("loop") +
                                     ": too many levels of symbolic links");

  // /dev/full can be opened but refuses every write, which takes the call past locking and tail
  // repair to the write step.
  ASSERT_EQ(::symlink("/dev/full", LogPath("full").c_str()), 0);
  s = project_.AppendReview("full", Review{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "store: writing review: write " + LogPath("full") + ": no space left on device");

  // /dev/null accepts the write but cannot be synced, so this reaches the last step of the append.
  ASSERT_EQ(::symlink("/dev/null", LogPath("null").c_str()), 0);
  s = project_.AppendReview("null", Review{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "store: syncing review log: sync " + LogPath("null") + ": invalid argument");

  Review huge;
  // The error text alone fills the limit, so the keys and the line feed push the record over it.
  huge.error = std::string(kMaxLineBytes, 'e');
  s = project_.AppendReview("huge", huge);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("store: encoding review: a record of ", 0), 0u);
  EXPECT_FALSE(platform::FileExists(LogPath("huge")));

  std::string prefix = "{\"status\":\"";
  // An over-long line that is terminated fails the whole read, and the good record before it is
  // not returned. A malformed line, by contrast, keeps what came before.
  Write(LogPath("long"), EncodeReview(Turn("a", 1, "ok")) + "\n" + prefix +
                             std::string(kMaxLineBytes, 'x') + "\"}\n");
  read = project_.Reviews("long");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), "store: reading review log: line longer than 8388608 bytes");
}

}  // namespace
}  // namespace store
