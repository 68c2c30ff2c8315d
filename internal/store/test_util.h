// Shared pieces of the store's tests: a temporary store root and event
// builders.
#ifndef VARNOC_INTERNAL_STORE_TEST_UTIL_H_
#define VARNOC_INTERNAL_STORE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/session/log.h"
#include "internal/store/store.h"
#include "platform/files.h"

namespace store {

// Gives each test its own temporary folder with an open store and one registered project. gtest
// builds a new fixture object per test, so no state carries over.
class TempRootTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp and gtest then skips the test body, so tests can use store_ and
  // project_ without checking them. The "work" folder itself is not created.
  void SetUp() override {
    platform::Result<std::string> dir = platform::MakeTempDir("store-test-");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    root_ = *dir;
    platform::Result<Store> s = Store::Open(platform::JoinPath(root_, "root"));
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = *s;
    platform::Result<Project> p = store_->Project(platform::JoinPath(root_, "work"));
    ASSERT_TRUE(p.ok()) << p.error().text();
    project_ = *p;
  }
  void TearDown() override { (void)platform::RemoveAll(root_); }

  // ASSERT needs a function returning void, so a failed read is recorded with EXPECT and gives an
  // empty string; the test goes on.
  std::string Read(const std::string& path) {
    platform::Result<std::string> data = platform::ReadFile(path);
    EXPECT_TRUE(data.ok()) << data.error().text();
    return data.ok() ? *data : "";
  }
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void Write(const std::string& path, const std::string& data) {
    platform::Status s = platform::WriteFile(path, data, 0600);
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  // The mask drops the file type and keeps the permission and special bits, so the result compares
  // directly with 0700. A path that cannot be examined gives 0.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::string root_;  // the temporary folder; the store root is root_/root
  // Optional because Store has no public default constructor; SetUp fills it.
  std::optional<Store> store_;
  Project project_;
};

inline session::Message UserText(const std::string& text) {
  return session::Message{std::string(session::kRoleUser), {session::Text(text)}, "user"};
}

// A log with a fixed clock.
inline session::Log FixedLog(int64_t now = 1700000000123) {
  // The lambda holds its own copy of `now`, so it stays valid after this function returns.
  return session::Log([now] { return now; });
}

// A failed append marks the test as failed and gives back an empty event, so the caller carries
// on.
inline session::Event MustAppend(session::Log& log, std::string_view type, session::Payload payload,
                                 std::optional<session::SurfaceOp> op = session::AppendOp(),
                                 std::vector<session::Seq> sources = {}) {
  platform::Result<session::Event> e = log.Append(type, std::move(payload), op, std::move(sources));
  EXPECT_TRUE(e.ok()) << e.error().text();
  return e.ok() ? *e : session::Event{};
}

}  // namespace store

#endif  // VARNOC_INTERNAL_STORE_TEST_UTIL_H_
