/*
 * These tests check how Project stores session events as JSON lines and gets them back through
 * Append, Load, Sessions and Delete. Events are made in an in-memory log, appended to a file under
 * a temporary root, then compared as raw bytes, as a replayed log or as listing entries. Many
 * tests rewrite the file by hand between calls to imitate torn, blank, damaged or over-long lines.
 * Load and Sessions treat such lines differently, and several tests check both on the same file.
 * Error tests use directories, symlinks and device files to stop the store at a chosen step.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/session/encoding.h"
#include "internal/store/line_reader.h"
#include "internal/store/project.h"
#include "internal/store/test_util.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/time.h"

namespace store {
namespace {

using platform::Json;
using session::Event;
using session::Log;

class SessionsTest : public TempRootTest {
 protected:
  std::string SessionsDir() { return root_ + "/root/projects/" + project_.id() + "/sessions"; }

  // Appends user messages with the given texts to `id`, one call each.
  void AppendUsers(const std::string& id, const std::vector<std::string>& texts) {
    // Each call starts a new log, so a second call for the same id writes sequence numbers from 0
    // again. That works because loading numbers the events afresh.
    Log log = FixedLog();
    for (const std::string& text : texts) {
      Event e = MustAppend(log, session::kUserMessage, UserText(text));
      platform::Status s = project_.Append(id, e);
      // A failed ASSERT leaves just this helper; the calling test carries on.
      ASSERT_TRUE(s.ok()) << s.error().text();
    }
  }

  // Gives the text of the first content part per event. An event without a message or without
  // content appears as its type in angle brackets, so it still takes up a place in the comparison.
  std::vector<std::string> UserTexts(const Log& log) {
    std::vector<std::string> out;
    for (const Event& e : log.Events()) {
      std::optional<session::Message> m = e.Message();
      out.push_back(m && !m->content.empty() ? m->content[0].text : "<" + e.type + ">");
    }
    return out;
  }

  void SetMtime(const std::string& path, int64_t seconds) {
    // The two entries are access and modification time. Whole seconds set by hand keep the listing
    // order independent of how fast the test runs.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(SessionsTest, RecordsByteForByte) {
  // A fixed clock makes the time field predictable, which the byte comparison below needs.
  Log log = FixedLog(1700000000123);
  std::vector<Event> events;
  session::Message user{"user", {session::Text("hi <b> & \"q\"")}, "user"};
  events.push_back(MustAppend(log, session::kUserMessage, user));
  // The empty source must leave out the "source" key. The tool arguments go in as a string but are
  // stored as a nested JSON object, since they are valid JSON.
  session::Message reply{
      "assistant", {session::Text("ok"), session::ToolCall("c1", "read", "{\"path\":\"a\"}")}, ""};
  events.push_back(MustAppend(log, session::kAssistantMessage, reply));
  // An event with neither payload nor surface operation is written with just seq, type and time.
  events.push_back(MustAppend(log, "note/plain", session::Payload(), std::nullopt));
  // The keys are given as b, a and are expected in the file as a, b.
  events.push_back(MustAppend(log, "meta/info", Json{{"b", 2}, {"a", "x"}}, std::nullopt, {0, 1}));
  session::Message summary{"user", {session::Text("summary")}, ""};
  // Replaces the surface range from 1 to 1, so this event takes the place of the assistant message
  // on the surface.
  events.push_back(MustAppend(log, session::kUserMessage, summary, session::ReplaceOp(1, 1)));
  ASSERT_TRUE(project_.Append("s1", events).ok());

  std::string path = SessionsDir() + "/s1.jsonl";
  EXPECT_EQ(project_.SessionPath("s1"), path);
  EXPECT_EQ(Read(path),
            "{\"seq\":0,\"type\":\"user/message\",\"time\":1700000000123,\"payload\":{\"role\":"
            "\"user\",\"content\":[{\"type\":\"text\",\"text\":\"hi \\u003cb\\u003e \\u0026 "
            "\\\"q\\\"\"}],\"source\":\"user\"},\"surface\":{\"Kind\":1,\"Start\":0,\"End\":0}}\n"
            "{\"seq\":1,\"type\":\"assistant/message\",\"time\":1700000000123,\"payload\":{"
            "\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"ok\"},{\"type\":"
            "\"tool_call\",\"callId\":\"c1\",\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}]},"
            "\"surface\":{\"Kind\":1,\"Start\":0,\"End\":0}}\n"
            "{\"seq\":2,\"type\":\"note/plain\",\"time\":1700000000123}\n"
            "{\"seq\":3,\"type\":\"meta/info\",\"time\":1700000000123,\"payload\":{\"a\":\"x\","
            "\"b\":2},\"sources\":[0,1]}\n"
            "{\"seq\":4,\"type\":\"user/message\",\"time\":1700000000123,\"payload\":{\"role\":"
            "\"user\",\"content\":[{\"type\":\"text\",\"text\":\"summary\"}]},\"surface\":{"
            "\"Kind\":2,\"Start\":1,\"End\":1}}\n");
  EXPECT_EQ(Mode(path), 0600u);

  // Loading replays through the log: payloads and surface operations come
  // back, while numbering, time and sources are the loaded log's own.
  int64_t before = platform::NowUnixMillis();
  // The lower bound for the clock was read just before this call, so a time carried over from the
  // file, which lies in the past, would fail the check on got.time.
  platform::Result<Log> loaded = project_.Load("s1");
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_EQ(loaded->Len(), 5);
  for (size_t i = 0; i < 5; ++i) {
    const Event& got = loaded->Events()[i];
    EXPECT_EQ(got.seq, static_cast<int64_t>(i));
    EXPECT_EQ(got.type, events[i].type);
    EXPECT_EQ(got.payload, events[i].payload);
    EXPECT_EQ(got.surface, events[i].surface);
    EXPECT_GE(got.time, before);
    // Event 3 was stored with sources 0 and 1, so this shows that they are dropped on loading.
    EXPECT_TRUE(got.source_event_seqs.empty());
  }
  // Events 2 and 3 carry no surface operation, and 1 was replaced by 4, which leaves 0 and 4.
  EXPECT_EQ(loaded->SurfaceNodes(), (std::vector<session::Seq>{0, 4}));
}

TEST_F(SessionsTest, ToolArgumentsReadBackAsSentAfterAReload) {
  // A JSON string (as some models send their arguments), text that is not
  // JSON, and JSON holding a number beyond a double's range each come back
  // byte for byte, so a reloaded session sends the gateway what the model
  // sent.
  const std::vector<std::string> arguments = {
      R"("{\"command\":\"ls\"}")", R"({"command": "ls)", "ls -la",
      R"("a<b \u0041")",           R"({"n":1e400})",     R"({"path":"a"})",
  };
  Log log = FixedLog();
  std::vector<Event> events;
  for (size_t i = 0; i < arguments.size(); ++i) {
    // Each argument text gets its own event, so the index in the loaded log is also the index in
    // the list of arguments.
    session::Message reply{
        "assistant", {session::ToolCall("c" + std::to_string(i), "bash", arguments[i])}, ""};
    events.push_back(MustAppend(log, session::kAssistantMessage, reply));
  }
  ASSERT_TRUE(project_.Append("args", events).ok());
  platform::Result<Log> loaded = project_.Load("args");
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_EQ(loaded->Len(), static_cast<int64_t>(arguments.size()));
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::optional<session::Message> m = loaded->Events()[i].Message();
    ASSERT_TRUE(m);
    // The comparison is on the exact text: {"n":1e400} must not come back rounded, and the broken
    // {"command": "ls must not be repaired or dropped.
    EXPECT_EQ(m->content.at(0).arguments, arguments[i]);
  }
}

TEST_F(SessionsTest, StoredNumbersAreNotCarriedIntoTheLoadedLog) {
  // The file is written directly because the log would not produce these numbers: sequences 7 and
  // 9, with a source 3 that does not exist here.
  Write(SessionsDir() + "/s.jsonl",
        "{\"seq\":7,\"type\":\"note\",\"time\":5,\"sources\":[3]}\n"
        "{\"seq\":9,\"type\":\"user/message\",\"time\":6,\"payload\":null,\"surface\":{\"Kind\":"
        "1}}\n");
  platform::Result<Log> log = project_.Load("s");
  ASSERT_TRUE(log.ok()) << log.error().text();
  ASSERT_EQ(log->Len(), 2);
  EXPECT_EQ(log->Events()[0].seq, 0);
  EXPECT_TRUE(log->Events()[0].source_event_seqs.empty());
  // The stored time is 5, so any value this large must come from the clock at loading.
  EXPECT_GT(log->Events()[0].time, 1000000);
  // An explicit null payload reads the same as a missing one.
  EXPECT_FALSE(log->Events()[1].payload.has_value());
}

TEST_F(SessionsTest, SessionIdsMapToSafeFileNames) {
  AppendUsers("a/b c", {"first"});
  EXPECT_TRUE(platform::FileExists(SessionsDir() + "/a-b-c.jsonl"));
  // Both ids lead to the same file: the slash and the space turn into dashes, and a name that
  // already has dashes is unchanged. Different ids can therefore share one session.
  platform::Result<Log> by_id = project_.Load("a/b c");
  platform::Result<Log> by_name = project_.Load("a-b-c");
  ASSERT_TRUE(by_id.ok() && by_name.ok());
  EXPECT_EQ(UserTexts(*by_id), (std::vector<std::string>{"first"}));
  EXPECT_EQ(UserTexts(*by_name), (std::vector<std::string>{"first"}));
  platform::Result<std::vector<Info>> list = project_.Sessions();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // The listing takes its id from the file name, so the spelling the caller used is not recovered.
  EXPECT_EQ((*list)[0].id, "a-b-c");

  // No id reaches outside the sessions folder.
  AppendUsers("../../../escape", {"x"});
  // The nine characters of "../../../" become nine dashes, which leaves one plain file name
  // without any path separator.
  EXPECT_TRUE(platform::FileExists(SessionsDir() + "/---------escape.jsonl"));
  EXPECT_FALSE(platform::FileExists(root_ + "/escape.jsonl"));
}

TEST_F(SessionsTest, AppendWithNoEventsCreatesNoFile) {
  // An empty span returns before the file is opened, and opening is what would create it.
  ASSERT_TRUE(project_.Append("empty", std::span<const Event>()).ok());
  EXPECT_FALSE(platform::FileExists(SessionsDir() + "/empty.jsonl"));
}

TEST_F(SessionsTest, TornAndBlankLines) {
  AppendUsers("s", {"one", "two", "three"});
  std::string path = SessionsDir() + "/s.jsonl";
  std::string full = Read(path);
  // Position of the second line feed. The first second_end + 1 bytes are two whole lines, and the
  // 20 bytes kept after them are the torn third.
  size_t second_end = full.find('\n', full.find('\n') + 1);
  // The third line cut off in the middle.
  Write(path, full.substr(0, second_end + 1 + 20));
  platform::Result<Log> log = project_.Load("s");
  ASSERT_TRUE(log.ok()) << log.error().text();
  EXPECT_EQ(UserTexts(*log), (std::vector<std::string>{"one", "two"}));
  platform::Result<std::vector<Info>> list = project_.Sessions();
  ASSERT_TRUE(list.ok());
  // The listing leaves out the torn line too, so both ways of reading agree here.
  EXPECT_EQ((*list)[0].events, 2);

  // The next append cuts the torn line off first, so nothing later is lost.
  AppendUsers("s", {"four"});
  log = project_.Load("s");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(UserTexts(*log), (std::vector<std::string>{"one", "two", "four"}));
  // Cutting off the torn part must leave the two complete lines unchanged to the byte.
  EXPECT_EQ(Read(path).substr(0, second_end + 1), full.substr(0, second_end + 1));

  // A blank line is skipped by Load but ends the count of the listing.
  std::string lines = Read(path);
  size_t first_end = lines.find('\n');
  // Puts a line of two spaces behind the first record. Load trims and skips it, while the listing
  // parses the raw line, fails and stops at a count of 1.
  Write(path, lines.substr(0, first_end + 1) + "  \n" + lines.substr(first_end + 1));
  log = project_.Load("s");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->Len(), 3);
  list = project_.Sessions();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[0].events, 1);

  // A line that is not a record ends the replay quietly.
  Write(path, lines.substr(0, first_end + 1) + "{\"seq\":\"x\"}\n" + lines.substr(first_end + 1));
  log = project_.Load("s");
  ASSERT_TRUE(log.ok());
  // The inserted line is valid JSON but its seq is a string, so it is no event record. "two" and
  // "four" behind it are lost to the result, although Load reports success.
  EXPECT_EQ(UserTexts(*log), (std::vector<std::string>{"one"}));
}

TEST_F(SessionsTest, LoadTellsWhetherItStoppedBeforeTheEnd) {
  AppendUsers("s", {"one", "two"});
  std::string path = SessionsDir() + "/s.jsonl";
  std::string whole = Read(path);
  size_t first_end = whole.find('\n');
  // One file content, with the flag and the number of events that Load should give for it.
  struct Case {
    std::string name;
    std::string content;
    bool stopped_early;
    size_t events;
  };
  // A torn last line and blank lines do not count as stopping early, since no complete record is
  // passed over. A complete line that cannot be read does, even as the very first one with nothing
  // loaded.
  std::vector<Case> cases = {
      {"whole file", whole, false, 2},
      {"torn last line", whole + "{\"seq\":2,\"ty", false, 2},
      {"blank line", whole + "\n  \n", false, 2},
      {"record that is not an event",
       whole.substr(0, first_end + 1) + "{\"seq\":\"x\"}\n" + whole.substr(first_end + 1), true, 1},
      {"line that is not JSON", "not json\n" + whole, true, 0},
  };
  for (const Case& c : cases) {
    Write(path, c.content);
    // Starts as the opposite of the expected value, so the check fails if Load leaves the flag
    // untouched.
    bool stopped_early = !c.stopped_early;
    platform::Result<Log> log = project_.Load("s", &stopped_early);
    ASSERT_TRUE(log.ok()) << c.name << ": " << log.error().text();
    EXPECT_EQ(stopped_early, c.stopped_early) << c.name;
    EXPECT_EQ(log->Events().size(), c.events) << c.name;
  }
}

TEST_F(SessionsTest, LineLimitOfEightMebibytes) {
  std::string path = SessionsDir() + "/big.jsonl";
  AppendUsers("big", {"one", "two"});
  std::string head = Read(path);
  // Longest line that fits: 8 MiB with its line feed, a valid record.
  std::string prefix = "{\"seq\":2,\"type\":\"note\",\"time\":1,\"payload\":{\"pad\":\"";
  std::string suffix = "\"}}";
  // The 1 taken off is for the line feed, which is part of the limit.
  std::string fits =
      prefix + std::string(kMaxLineBytes - 1 - prefix.size() - suffix.size(), 'x') + suffix;
  // Guards the arithmetic above: if the padding were off by one, the test would no longer sit on
  // the boundary.
  ASSERT_EQ(fits.size() + 1, kMaxLineBytes);
  Write(path, head + fits + "\n");
  platform::Result<Log> log = project_.Load("big");
  ASSERT_TRUE(log.ok()) << log.error().text();
  EXPECT_EQ(log->Len(), 3);

  // One byte more does not fit: Load fails, the listing counts the lines
  // before it.
  std::string too_long = prefix + "x" + fits.substr(prefix.size());
  // The two records after the long line show where reading stops: the listing must report 2, not
  // 4.
  Write(path, head + too_long + "\n" + head);
  log = project_.Load("big");
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error().text(), "store: reading " + path + ": line longer than 8388608 bytes");
  platform::Result<std::vector<Info>> list = project_.Sessions();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // The listing ignores the reader's error and keeps the count so far, so one bad session does not
  // make the whole listing fail.
  EXPECT_EQ((*list)[0].events, 2);

  // An over-long last line without a line feed is a torn write, not a failure.
  Write(path, head + too_long);
  // Without a line feed the same bytes are an unfinished write, and the two records before them
  // load normally.
  log = project_.Load("big");
  ASSERT_TRUE(log.ok()) << log.error().text();
  EXPECT_EQ(log->Len(), 2);

  // Append refuses a record that could not be read back, and writes nothing.
  Log fresh = FixedLog();
  // The in-memory log accepts a text of this size; the limit applies only when the record is
  // written as a line.
  Event huge = MustAppend(fresh, session::kUserMessage, UserText(std::string(kMaxLineBytes, 'y')));
  // Restores a known content first, so the final comparison proves that the refused append did not
  // touch the file.
  Write(path, head);
  platform::Status s = project_.Append("big", huge);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("store: encoding event 0: a record of ", 0), 0u)
      << s.error().text();
  EXPECT_EQ(Read(path), head);
}

TEST_F(SessionsTest, PreviewsAndNewestFirst) {
  // The five bytes put in for four hold three characters, so the text has 131 bytes but 129
  // characters. A cut by bytes would therefore give a different preview.
  std::string long_text(130, 'x');
  long_text.replace(0, 4, "\xC3\xA9t\xC3\xA9");  // multi-byte characters count once
  Log log = FixedLog();
  std::vector<Event> events;
  events.push_back(MustAppend(log, session::kSystemMessage,
                              session::Message{"system", {session::Text("system prompt")}, ""}));
  // The expected listing shows that this message yields no preview despite its last part, so the
  // search moves on to the next user message. All three events still count.
  events.push_back(MustAppend(
      log, session::kUserMessage,
      session::Message{
          "user", {session::Text(""), session::Text("  \n\t "), session::Text("no")}, "user"}));
  events.push_back(MustAppend(log, session::kUserMessage, UserText(long_text)));
  ASSERT_TRUE(project_.Append("long", events).ok());

  // The bracketed header is dropped from the preview, and runs of spaces and line feeds shrink to
  // single spaces.
  AppendUsers("team",
              {"[Vidoririre RIV Ezov (Beta): stage=design; gate]\n\n  Build   the\nthing  "});
  // The opening is the same but the header is incomplete, so it stays in the preview. The tab
  // still becomes a space.
  AppendUsers("untidy", {"[Vidoririre RIV Ezov (Beta): no end marker] keep\tall"});
  // Holds just the system message, which counts as an event but never supplies a preview.
  ASSERT_TRUE(project_.Append("none", events[0]).ok());

  // Set after the appends, because writing would change the times again. The resulting order
  // matches neither the order of creation nor the alphabet.
  SetMtime(SessionsDir() + "/long.jsonl", 1000);
  SetMtime(SessionsDir() + "/team.jsonl", 4000);
  SetMtime(SessionsDir() + "/untidy.jsonl", 3000);
  SetMtime(SessionsDir() + "/none.jsonl", 2000);
  // Review logs and folders are not sessions.
  Project review_owner = project_;
  // The name team.review.jsonl also ends in .jsonl, so the listing has to exclude it by its longer
  // suffix.
  ASSERT_TRUE(review_owner.AppendReview("team", Review{}).ok());
  // Has the right suffix but is a directory, so it must be skipped by its file type.
  ASSERT_TRUE(platform::MakeDirs(SessionsDir() + "/dir.jsonl", 0700).ok());

  platform::Result<std::vector<Info>> list = project_.Sessions();
  ASSERT_TRUE(list.ok()) << list.error().text();
  std::vector<std::string> got;
  for (const Info& info : *list) {
    // Joins id, event count, preview and time in seconds, so one comparison covers the fields and
    // the order.
    got.push_back(info.id + "|" + std::to_string(info.events) + "|" + info.preview + "|" +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                     info.updated.time_since_epoch())
                                     .count()));
  }
  std::string cut = std::string(platform::CutRunes(long_text, 120)) + "...";
  EXPECT_EQ(got, (std::vector<std::string>{
                     "team|1|Build the thing|4000",
                     "untidy|1|[Vidoririre RIV Ezov (Beta): no end marker] keep all|3000",
                     "none|1||2000",
                     "long|3|" + cut + "|1000",
                 }));
  // 120 characters of text and three dots, counted as characters and not as bytes.
  EXPECT_EQ(platform::RuneCount(cut), 123u);
}

TEST_F(SessionsTest, MissingSessionsFolderAndListingFailure) {
  std::string dir = SessionsDir();
  // A folder that does not exist means no sessions and is not an error.
  ASSERT_TRUE(platform::RemoveAll(dir).ok());
  platform::Result<std::vector<Info>> none = project_.Sessions();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // A plain file in place of the folder gives a different error from a missing one, and that must
  // be reported.
  Write(dir, "file");
  platform::Result<std::vector<Info>> bad = project_.Sessions();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "store: reading " + dir + ": open " + dir + ": not a directory");
}

TEST_F(SessionsTest, LoadErrors) {
  std::string path = SessionsDir() + "/s.jsonl";
  platform::Result<Log> missing = project_.Load("s");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "store: opening " + path + ": open " + path + ": no such file or directory");
  // The cause survives the wrapping, so callers can tell a missing session from other failures
  // without reading the text.
  EXPECT_TRUE(platform::IsNotExist(missing.error()));

  // The line is a valid event record, but a user message needs an object as payload. This makes
  // Load fail, whereas a line that is no record at all just ends the replay.
  Write(path,
        "{\"seq\":0,\"type\":\"user/message\",\"time\":1,\"payload\":\"text\",\"surface\":"
        "{\"Kind\":1}}\n");
  platform::Result<Log> payload = project_.Load("s");
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error().text().rfind("store: decoding the payload of user/message: ", 0), 0u)
      << payload.error().text();

  // A type with no message format is checked too: an array is refused as its payload.
  Write(path, "{\"seq\":0,\"type\":\"note\",\"time\":1,\"payload\":[1]}\n");
  payload = project_.Load("s");
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error().text().rfind("store: decoding the payload of note: ", 0), 0u);

  // The second event lacks the surface operation its type requires. The error must name the stored
  // number 41, which can be found in the file, and not 1, the place it would get in the loaded
  // log.
  Write(path,
        "{\"seq\":0,\"type\":\"note\",\"time\":1}\n"
        "{\"seq\":41,\"type\":\"user/message\",\"time\":1,\"payload\":{\"role\":\"user\"}}\n");
  platform::Result<Log> replay = project_.Load("s");
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().text(),
            "store: replaying event 41: session: surface marker does not match event type: "
            "\"user/message\" is surface-eligible and requires a surface operation");
  // The specific error has to stay recognisable beneath the text the store adds.
  EXPECT_TRUE(replay.error().Is(session::ErrSurfaceMarker()));
}

TEST_F(SessionsTest, AppendErrors) {
  Log log = FixedLog();
  Event e = MustAppend(log, session::kUserMessage, UserText("x"));
  std::string dir = SessionsDir();

  // Opening for writing fails on a directory, so this stops at the first step.
  ASSERT_TRUE(platform::MakeDirs(dir + "/isdir.jsonl", 0700).ok());
  platform::Status s = project_.Append("isdir", e);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "store: opening " + dir + "/isdir.jsonl: open " + dir + "/isdir.jsonl: is a directory");

  // Opens normally but has no room for data, so the error comes from writing and names the event.
  ASSERT_EQ(::symlink("/dev/full", (dir + "/full.jsonl").c_str()), 0);
  s = project_.Append("full", e);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "store: writing event 0: write " + dir + "/full.jsonl: no space left on device");

  // Takes the data but rejects the sync, which shows that a failed sync fails the append even
  // though the write succeeded.
  ASSERT_EQ(::symlink("/dev/null", (dir + "/null.jsonl").c_str()), 0);
  s = project_.Append("null", e);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "store: syncing " + dir + "/null.jsonl: sync " + dir + "/null.jsonl: invalid argument");
}

TEST_F(SessionsTest, Delete) {
  AppendUsers("gone", {"x"});
  ASSERT_TRUE(project_.AppendReview("gone", Review{}).ok());
  // The branch file lies beside the sessions folder, not in it, and must outlive the session.
  std::string origin = root_ + "/root/projects/" + project_.id() + "/gone.branch.json";
  Write(origin, "{}\n");
  ASSERT_TRUE(project_.Delete("gone").ok());
  EXPECT_FALSE(platform::FileExists(SessionsDir() + "/gone.jsonl"));
  EXPECT_FALSE(platform::FileExists(SessionsDir() + "/gone.review.jsonl"));
  EXPECT_TRUE(platform::FileExists(origin));
  EXPECT_TRUE(project_.Delete("gone").ok());  // missing files are fine

  // unlink cannot remove a directory, and the error is not "no such file", so Delete must report
  // it. The id d/1 maps to d-1 on disk, while the message repeats the id as given.
  ASSERT_TRUE(platform::MakeDirs(SessionsDir() + "/d-1.jsonl/x", 0700).ok());
  platform::Status s = project_.Delete("d/1");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("store: removing session d/1: remove ", 0), 0u)
      << s.error().text();
  // With the event log path clear again, the first removal counts as done and the call gets as far
  // as the review log.
  ASSERT_TRUE(platform::RemoveAll(SessionsDir() + "/d-1.jsonl").ok());
  ASSERT_TRUE(platform::MakeDirs(SessionsDir() + "/d-1.review.jsonl/x", 0700).ok());
  s = project_.Delete("d/1");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("store: removing review log for session d/1: remove ", 0), 0u)
      << s.error().text();
}

TEST_F(SessionsTest, WritersWaitForEachOthersLock) {
  // Threads of one process each open the file on their own and so contend
  // for the OFD lock like separate processes.
  constexpr int kThreads = 4;
  // Four threads with 25 appends each should leave 100 records.
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Each thread numbers its events from 0, so the shared file holds repeated sequence numbers;
      // Load replaces them with its own.
      Log log = FixedLog();
      for (int i = 0; i < kEach; ++i) {
        // Big enough records that unlocked writers would interleave.
        Event e = MustAppend(log, session::kUserMessage,
                             UserText(std::to_string(t) + std::string(20000, 'a' + t)));
        EXPECT_TRUE(project_.Append("shared", e).ok());
      }
    });
  }
  // All writers must be finished before the load, or the count could come up short.
  for (std::thread& th : threads) th.join();
  platform::Result<Log> log = project_.Load("shared");
  ASSERT_TRUE(log.ok()) << log.error().text();
  // A mixed-up line would end the replay early or make it fail, so the full count shows that no
  // record was lost or broken into by another.
  EXPECT_EQ(log->Len(), kThreads * kEach);
}

}  // namespace
}  // namespace store
