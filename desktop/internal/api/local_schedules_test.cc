/*
 * Pins down the stored form of the local schedules and the rules for opening their folder, both
 * reached through Server::WithLocalSchedules. A test either lets Open seed schedules.json and then
 * compares the bytes or decoded lists on disk, or it prepares a broken folder or file and compares
 * the exact error text. Opening also saves, so the expected contents are those after repair and
 * rewriting, not the seeded ones. The lock tests set the first server against a second one in the
 * same process, against a helper process, and against a child that outlives the stop.
 */
#include "desktop/internal/api/local_schedules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "desktop/internal/api/local_schedules_testing.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process.h"

namespace api {
namespace {

// A text that does not parse marks the test as failed but still returns the epoch, so the caller
// runs on with a valid value.
platform::SysTime At(std::string_view text) {
  platform::Result<platform::SysTime> t = platform::ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : platform::SysTime();
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: a
  // regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

using LocalSchedulesTest = ScheduleTest;

TEST_F(LocalSchedulesTest, OpeningCreatesTheFilesWithTheirModes) {
  Open();
  // Open seeds nothing when the lists are empty, so these bytes come from the server's own save.
  EXPECT_EQ(FileBytes(), "{\"tasks\":[],\"runs\":[]}");
  EXPECT_EQ(ModeOf(folder_), 0700u);
  EXPECT_EQ(ModeOf(file_), 0600u);
  std::string lock = platform::JoinPath(folder_, kSchedulesLockFile);
  EXPECT_EQ(ModeOf(lock), 0600u);
  EXPECT_EQ(*platform::ReadFile(lock), "");
  // No temporary file is left behind.
  platform::Result<std::vector<std::string>> names = platform::ListDir(folder_);
  ASSERT_TRUE(names.ok());
  EXPECT_THAT(*names, ::testing::UnorderedElementsAre(kSchedulesFile, kSchedulesLockFile));
}

TEST_F(LocalSchedulesTest, ExactBytes) {
  LocalTask task;
  task.mcp_tools = std::map<std::string, std::vector<std::string>>{{"conn-b", {"search", "<b>&"}},
                                                                   {"conn-a", {"read"}}};
  task.cloud_project_id = "p1";
  task.allow_file_writes = true;
  task.id = "0b7f2a54-2a8e-4f0e-9a51-6f3c1c0e9d11";
  task.name = "Nightly <notes> & more";
  task.prompt = "tidy";
  task.workspace = "/home/ada/notes";
  task.model = "m1";
  task.account_id = "42|acct_7";
  task.frequency = "daily";
  task.timezone = "Europe/Paris";
  // The offset must be turned into UTC and the fraction kept without padding: 08:00:00.5 at +01:00
  // is stored as 07:00:00.5Z.
  task.next_run_at = At("2025-03-02T08:00:00.5+01:00");
  task.enabled = true;
  task.revision = 3;
  // The three tasks tell an unset tool map from an empty one: `plain` must give null and
  // `empty_map` must give {}.
  LocalTask plain = task;
  plain.mcp_tools.reset();
  plain.cloud_project_id = "";
  plain.id = "b";
  LocalTask empty_map = plain;
  empty_map.mcp_tools.emplace();
  empty_map.id = "c";

  LocalTaskRun ended;
  ended.id = "r2";
  ended.task_id = task.id;
  ended.session_id = "scheduled-1740830400000000000";
  ended.status = "completed";
  ended.text = "done\n";
  ended.started_at = At("2025-03-01T12:00:00Z");
  ended.completed_at = At("2025-03-01T12:00:01.25Z");
  LocalTaskRun open = ended;
  open.id = "r1";
  open.status = "running";
  open.text = "";
  // An unset completion time is left out of the run's object altogether, whereas an unset tool map
  // is written as null.
  open.completed_at.reset();

  ScheduleLists lists{{task, plain, empty_map}, {open, ended}};
  std::string want =
      "{\"tasks\":["
      "{\"mcp_tools\":{\"conn-a\":[\"read\"],\"conn-b\":[\"search\",\"\\u003cb\\u003e\\u0026\"]},"
      "\"cloud_project_id\":\"p1\",\"allow_file_writes\":true,"
      "\"id\":\"0b7f2a54-2a8e-4f0e-9a51-6f3c1c0e9d11\","
      "\"name\":\"Nightly \\u003cnotes\\u003e \\u0026 more\",\"prompt\":\"tidy\","
      "\"workspace\":\"/home/ada/notes\",\"model\":\"m1\",\"account_id\":\"42|acct_7\","
      "\"frequency\":\"daily\",\"timezone\":\"Europe/Paris\","
      "\"next_run_at\":\"2025-03-02T07:00:00.5Z\",\"enabled\":true,\"revision\":3},"
      "{\"mcp_tools\":null,\"cloud_project_id\":\"\",\"allow_file_writes\":true,\"id\":\"b\","
      "\"name\":\"Nightly \\u003cnotes\\u003e \\u0026 more\",\"prompt\":\"tidy\","
      "\"workspace\":\"/home/ada/notes\",\"model\":\"m1\",\"account_id\":\"42|acct_7\","
      "\"frequency\":\"daily\",\"timezone\":\"Europe/Paris\","
      "\"next_run_at\":\"2025-03-02T07:00:00.5Z\",\"enabled\":true,\"revision\":3},"
      "{\"mcp_tools\":{},\"cloud_project_id\":\"\",\"allow_file_writes\":true,\"id\":\"c\","
      "\"name\":\"Nightly \\u003cnotes\\u003e \\u0026 more\",\"prompt\":\"tidy\","
      "\"workspace\":\"/home/ada/notes\",\"model\":\"m1\",\"account_id\":\"42|acct_7\","
      "\"frequency\":\"daily\",\"timezone\":\"Europe/Paris\","
      "\"next_run_at\":\"2025-03-02T07:00:00.5Z\",\"enabled\":true,\"revision\":3}],"
      "\"runs\":["
      "{\"id\":\"r1\",\"task_id\":\"0b7f2a54-2a8e-4f0e-9a51-6f3c1c0e9d11\","
      "\"session_id\":\"scheduled-1740830400000000000\",\"status\":\"running\",\"text\":\"\","
      "\"error\":\"\",\"started_at\":\"2025-03-01T12:00:00Z\"},"
      "{\"id\":\"r2\",\"task_id\":\"0b7f2a54-2a8e-4f0e-9a51-6f3c1c0e9d11\","
      "\"session_id\":\"scheduled-1740830400000000000\",\"status\":\"completed\","
      "\"text\":\"done\\n\",\"error\":\"\",\"started_at\":\"2025-03-01T12:00:00Z\","
      "\"completed_at\":\"2025-03-01T12:00:01.25Z\"}]}";
  EXPECT_EQ(EncodeSchedules(lists), want);

  // Read back, the same bytes come out; unknown members are dropped.
  std::string with_extra = want;
  // Position 1 is just behind the opening brace, so the unknown member comes before the known
  // ones.
  with_extra.insert(1, "\"version\":2,");
  platform::Result<ScheduleLists> read = DecodeSchedules(with_extra);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(EncodeSchedules(*read), want);

  // The save at opening writes them too (the running run is repaired).
  Open(lists);
  std::string saved = FileBytes();
  // The repair changes r1, so the file can no longer equal `want`. What is checked is that no run
  // is left running and that the file ends at its closing brace, without a newline.
  EXPECT_EQ(saved.find("\"status\":\"running\""), std::string::npos);
  EXPECT_EQ(saved.back(), '}');
}

TEST_F(LocalSchedulesTest, RunningRunsAreRepairedAtOpening) {
  LocalTask crashed = DueTask("crashed");
  LocalTask other = DueTask("other");
  LocalTaskRun a;
  a.id = "a";
  a.task_id = crashed.id;
  a.status = "running";
  a.started_at = now();
  LocalTaskRun b = a;
  b.id = "b";
  LocalTaskRun done = a;
  done.id = "c";
  done.task_id = other.id;
  done.status = "completed";
  done.completed_at = now();
  // Two running runs share one task, so the repair has to reach both of them and not stop at the
  // first. The completed run and its task are there to show that nothing else is changed.
  Open({{crashed, other}, {a, b, done}});

  ScheduleLists stored = Stored();
  ASSERT_EQ(stored.runs.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(stored.runs[i].status, "needs_attention");
    EXPECT_EQ(stored.runs[i].error,
              "The app closed during this task. Review its coding history before retrying.");
    EXPECT_FALSE(stored.runs[i].completed_at.has_value());
  }
  EXPECT_EQ(stored.runs[2].status, "completed");
  EXPECT_EQ(stored.runs[2].error, "");
  ASSERT_EQ(stored.tasks.size(), 2u);
  EXPECT_FALSE(stored.tasks[0].enabled);
  EXPECT_TRUE(stored.tasks[1].enabled);
  // The repair switches the task off without raising its revision, so a page that loaded revision
  // 1 before the crash can still change the task.
  EXPECT_EQ(stored.tasks[0].revision, 1);
}

TEST_F(LocalSchedulesTest, AnEmptyFileCountsAsNoData) {
  ASSERT_TRUE(platform::MakeDirs(folder_, 0700).ok());
  ASSERT_TRUE(platform::WriteFile(file_, "", 0600).ok());
  Open();
  EXPECT_EQ(FileBytes(), "{\"tasks\":[],\"runs\":[]}");
}

TEST_F(LocalSchedulesTest, AFileThatDoesNotDecodeIsLeftUntouched) {
  std::string good = EncodeSchedules({{DueTask("a")}, {}});
  std::string bad_time = good;
  // The searched text is 15 characters long, so the replacement hits the four digits of the year:
  // 2025-03-01T11:00:00Z becomes next-03-01T11:00:00Z.
  bad_time.replace(bad_time.find("\"next_run_at\":\"") + 15, 4, "next");
  std::string far_past = good;
  // The year 0001 is well formed but cannot be held: 64 bits of nanoseconds around 1970 reach back
  // only to 1677. It must be refused, not wrapped to some other date.
  far_past.replace(far_past.find("\"next_run_at\":\"") + 15, 4, "0001");
  // Only a file of zero bytes counts as no data; the single space here must be refused like any
  // other text that does not decode. The last two entries point into the strings above, which have
  // to outlive the loop.
  const char* cases[] = {
      "{\"tasks\":[",
      "not json",
      "{\"tasks\":{},\"runs\":[]}",
      "{\"tasks\":[{\"revision\":1.5}],\"runs\":[]}",
      "{\"tasks\":[],\"runs\":[{\"started_at\":12}]}",
      "[]",
      " ",
      bad_time.c_str(),
      far_past.c_str(),
  };
  ASSERT_TRUE(platform::MakeDirs(folder_, 0700).ok());
  for (const char* bytes : cases) {
    SCOPED_TRACE(bytes);
    // Mode 0640 differs from the 0600 of a saved file, so finding it unchanged below shows that
    // the file was not replaced, even by one with equal bytes.
    ASSERT_TRUE(platform::WriteFile(file_, bytes, 0640).ok());
    platform::Status s = server_->WithLocalSchedules(folder_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(),
              "local schedule history could not be read; existing data was preserved");
    EXPECT_EQ(FileBytes(), bytes);
    EXPECT_EQ(ModeOf(file_), 0640u);
  }
  // Each failure released the lock.
  ASSERT_TRUE(platform::RemoveAll(file_).ok());
  Open();
}

TEST_F(LocalSchedulesTest, AFileThatCannotBeReadIsItsError) {
  ASSERT_TRUE(platform::MakeDirs(file_, 0700).ok());  // a folder in its place
  platform::Status s = server_->WithLocalSchedules(folder_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "read " + file_ + ": is a directory");
  EXPECT_TRUE(platform::IsDirectory(file_));
  // The lock was released.
  std::shared_ptr<Server> other = New(*store_, &runner_);
  ASSERT_TRUE(platform::RemoveAll(file_).ok());
  EXPECT_TRUE(other->WithLocalSchedules(folder_).ok());
  other->StopSchedules();
}

TEST_F(LocalSchedulesTest, TheLockIsRefusedInTheSameProcess) {
  Open();
  // A lock owned by the process as a whole, as fcntl record locks are, would let this second
  // server in. The refusal has to hold between two servers of one process as well.
  std::shared_ptr<Server> second = New(*store_, &runner_);
  platform::Status s = second->WithLocalSchedules(folder_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "local schedules are already open in another Varnoc AI instance");
  // The first keeps its file.
  EXPECT_EQ(FileBytes(), "{\"tasks\":[],\"runs\":[]}");

  server_->StopSchedules();
  server_->StopSchedules();  // a second stop releases nothing
  EXPECT_TRUE(second->WithLocalSchedules(folder_).ok());
  second->StopSchedules();
}

TEST_F(LocalSchedulesTest, TheLockIsRefusedToASecondProcess) {
  // The helper exits with 1 when it is refused, so its printed text is compared and not its exit
  // status. It stops its schedules before it ends, so a successful call leaves the folder free
  // again.
  auto open_elsewhere = [&] {
    platform::ProcessSpec spec;
    spec.program = SCHEDULES_OPENER;
    spec.args = {folder_};
    spec.env = platform::CurrentEnvironment();
    platform::Result<platform::ProcessOutcome> out =
        platform::RunProcess(platform::Context::Background(), spec);
    EXPECT_TRUE(out.ok()) << out.error().text();
    return out.ok() ? out->output : std::string();
  };
  Open();
  EXPECT_EQ(open_elsewhere(), "local schedules are already open in another Varnoc AI instance");
  EXPECT_EQ(FileBytes(), "{\"tasks\":[],\"runs\":[]}");
  server_->StopSchedules();
  EXPECT_EQ(open_elsewhere(), "opened");
}

TEST_F(LocalSchedulesTest, AChildProcessDoesNotKeepTheLock) {
  Open();
  // A child that inherits every descriptor not marked close-on-exec, as a
  // server left running by a shell command would.
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  // The child is still asleep at this point, so a lock descriptor it had inherited could keep the
  // file locked after the server gave up its own.
  server_->StopSchedules();
  std::string lock = platform::JoinPath(folder_, kSchedulesLockFile);
  EXPECT_TRUE(platform::TryLockFile(lock).ok());
  ::kill(pid, SIGKILL);
  // Waiting after the kill reaps the child, so the test neither leaves a zombie nor lasts the 30
  // seconds.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST_F(LocalSchedulesTest, AFolderThatCannotBeMadeIsItsError) {
  // The path asked for lies below this file, yet the error must name the file itself, as the part
  // that is not a directory.
  ASSERT_TRUE(platform::WriteFile(folder_, "", 0600).ok());  // a file in its place
  platform::Status s = server_->WithLocalSchedules(platform::JoinPath(folder_, "inner"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "mkdir " + folder_ + ": not a directory");
}

}  // namespace
}  // namespace api
