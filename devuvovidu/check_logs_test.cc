/*
 * Checks that compactCheckOutput shortens a phpunit report and leaves other output alone up to the
 * 8000-byte cut, and that the Store writes its evidence files once, with owner-only modes and
 * inside the team folder. The first part compares strings in a table; the second opens a store on
 * a temporary project, calls recordCheck and archiveRun, and reads the files back from disk.
 * Expected cuts are built from literal sizes rather than the header's constants, so the tests do
 * not follow a change of a constant.
 */
#include "devuvovidu/check_logs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devuvovidu/execution_testing.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/store.h"
#include "devuvovidu/truncate.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;

// The failures list holds one object and the bare number 7, so each report built here also takes
// an entry that is not an object through the compaction.
std::string Phpunit(const std::string& message) {
  platform::Json report = {{"tool", "phpunit"},
                           {"summary", "1 failure"},
                           {"failures", {{{"test", "LoginTest"}, {"message", message}}, 7}}};
  return platform::WriteJson(report);
}

TEST(CompactCheckOutput, Cases) {
  const std::string big(9000, 'x');
  // 5000 bytes, well past 1200, with a different letter for each zone: the a's and c's have to
  // survive and the b's have to go.
  const std::string body = std::string(500, 'a') + std::string(3850, 'b') + std::string(650, 'c');
  struct Case {
    std::string name;
    std::string output;
    std::string want;
  } cases[] = {
      {"short text", "ok\n", "ok\n"},
      {"long text", big, big.substr(0, 8000) + std::string(kTruncationNote)},
      {"exactly 8000", big.substr(0, 8000), big.substr(0, 8000)},
      {"phpunit with a long message", Phpunit(body),
       Phpunit(std::string(500, 'a') + "\n[body omitted; see log]\n" + std::string(650, 'c'))},
      {"phpunit with a stack trace", Phpunit(std::string(300, 'm') + "\nStack trace:\n#0 a.php"),
       Phpunit(std::string(300, 'm'))},
      {"phpunit then trailing text", Phpunit("failed") + "\nTime: 0.2s\n", Phpunit("failed")},
      {"text before the report", "Running\n" + Phpunit("failed"), "Running\n" + Phpunit("failed")},
      {"another tool", R"({"tool":"jest","failures":[]} rest)",
       R"({"tool":"jest","failures":[]} rest)"},
      {"keys come out sorted", R"({"tool":"phpunit","b":1,"a":2})",
       R"({"a":2,"b":1,"tool":"phpunit"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compactCheckOutput(c.output), c.want) << c.name;
  }
  // 500 + 25 + 650 bytes of message.
  auto compact = platform::ParseJson(compactCheckOutput(Phpunit(body)));
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ((*compact)["failures"][0]["message"].get<std::string>().size(), 1175u);
}

class CheckLogTest : public ::testing::Test {
 protected:
  TempProject p_;
  std::shared_ptr<Store> store_ = OpenTestStore(p_.root());
};

TEST_F(CheckLogTest, RecordsTheFullOutputOnceAndTheCompactFormInTheCheck) {
  const std::string output(250000, 'o');
  auto check = store_->recordCheck("api-1712", 2, 2, "npm test", output, false);
  ASSERT_TRUE(check.ok()) << check.error().text();
  EXPECT_EQ(check->log, ".quarnel/team/checks/api-1712-2-2.log");
  EXPECT_EQ(check->command, "npm test");
  EXPECT_FALSE(check->passed);
  EXPECT_FALSE(check->final);
  // 250000 bytes exceed both limits, so the same output is cut twice: to 8000 bytes in the
  // returned check and to 200000 in the log file.
  EXPECT_EQ(check->output, output.substr(0, 8000) + std::string(kTruncationNote));
  const std::string path = p_.Path(check->log);
  EXPECT_EQ(*platform::ReadFile(path), output.substr(0, 200000) + std::string(kTruncationNote));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(p_.Path(".quarnel/team/checks")), 0700u);

  // Write-once: the same name again is an error and the log stays.
  auto again = store_->recordCheck("api-1712", 2, 2, "npm test", "other", true);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(platform::IsExist(again.error()));
  // A size of five bytes here would mean that the second output had replaced the first.
  EXPECT_EQ(platform::ReadFile(path)->size(), 200000 + kTruncationNote.size());

  // A bootstrap check is number 0; a diagnosis names itself.
  EXPECT_EQ(store_->recordCheck("api-1712", 1, 0, "composer", "", true)->log,
            ".quarnel/team/checks/api-1712-1-0.log");
  EXPECT_EQ(store_->recordCheck("recovery-99", 1, 1, "phpunit", "", true)->log,
            ".quarnel/team/checks/recovery-99-1-1.log");
}

TEST_F(CheckLogTest, ArchivesTheRunWithItsOwnPath) {
  devuvovidu::Run run;
  run.id = "1712";
  run.status = "passed";
  run.attempts = 1;
  run.output = "done";
  ASSERT_TRUE(store_->archiveRun("api", run).ok());
  EXPECT_EQ(run.archive, ".quarnel/team/runs/api-1712.json");
  std::string bytes = *platform::ReadFile(p_.Path(run.archive));
  EXPECT_EQ(bytes.back(), '}');  // no trailing newline
  // Serializing the record after the call gives the same bytes, so archiveRun has to set
  // run.archive on the caller's record before it writes the file.
  platform::JsonWriter w(2);
  WriteRun(w, run);
  EXPECT_EQ(bytes, w.str());
  EXPECT_THAT(bytes, HasSubstr("\"archive\": \".quarnel/team/runs/api-1712.json\""));
  EXPECT_EQ(ModeOf(p_.Path(run.archive)), 0600u);
  EXPECT_FALSE(store_->archiveRun("api", run).ok());  // written once
}

// The error quotes the name as the caller gave it, without the attempt and number that recordCheck
// adds. For a run it is the run id that is refused here, while the task id "api" is acceptable.
TEST_F(CheckLogTest, NamesThatCouldLeaveTheFolderAreRefused) {
  EXPECT_EQ(store_->recordCheck("../../src/x", 1, 1, "c", "o", true).error().text(),
            "invalid evidence file name ../../src/x");
  devuvovidu::Run run;
  run.id = "../../../src/index";
  EXPECT_EQ(store_->archiveRun("api", run).error().text(),
            "invalid evidence file name ../../../src/index");
  EXPECT_FALSE(platform::FileExists(p_.Path("src")));
}

}  // namespace
}  // namespace devuvovidu
