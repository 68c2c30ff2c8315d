#include "internal/agent/steering.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace agent {
namespace {

TEST(SteeringQueueTest, AddTrimsAndRefusesBlankText) {
  SteeringQueue q;
  EXPECT_TRUE(q.Add("  look at main.cc first \n"));
  EXPECT_FALSE(q.Add(" \t\n"));
  EXPECT_FALSE(q.Add(""));
  EXPECT_TRUE(q.Add("then\u00a0run tests\u3000"));
  EXPECT_EQ(q.Drain(), (std::vector<std::string>{"look at main.cc first", "then\u00a0run tests"}));
}

TEST(SteeringQueueTest, DrainEmptiesAndKeepsState) {
  SteeringQueue q;
  EXPECT_TRUE(q.Drain().empty());
  ASSERT_TRUE(q.Add("a"));
  ASSERT_TRUE(q.Add("b"));
  EXPECT_EQ(q.Drain(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(q.Drain().empty());
  EXPECT_TRUE(q.Add("c"));  // still open
}

TEST(SteeringQueueTest, CloseKeepsWaitingItemsButRefusesNewOnes) {
  SteeringQueue q;
  ASSERT_TRUE(q.Add("waiting"));
  q.Close();
  EXPECT_FALSE(q.Add("late"));
  EXPECT_EQ(q.Drain(), (std::vector<std::string>{"waiting"}));
  EXPECT_FALSE(q.Add("later"));
}

TEST(SteeringQueueTest, CloseIfEmptyOnlyWhenNothingWaits) {
  SteeringQueue q;
  ASSERT_TRUE(q.Add("one"));
  EXPECT_FALSE(q.CloseIfEmpty());
  EXPECT_TRUE(q.Add("two"));  // left open
  EXPECT_EQ(q.Drain().size(), 2u);
  EXPECT_TRUE(q.CloseIfEmpty());
  EXPECT_FALSE(q.Add("three"));
  EXPECT_TRUE(q.CloseIfEmpty());  // closed and empty stays so
}

// Senders race the turn's task, which drains and finally closes the queue.
// Every direction must be either taken by the turn or refused to its
// sender: none may be lost and none taken twice.
TEST(SteeringQueueTest, ConcurrentAddsAreTakenOrRefusedNeverLost) {
  for (int round = 0; round < 50; ++round) {
    SteeringQueue q;
    constexpr int kSenders = 4;
    constexpr int kPerSender = 200;
    std::atomic<int> accepted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPerSender; ++i) {
          if (q.Add(std::to_string(s) + ":" + std::to_string(i))) accepted.fetch_add(1);
        }
      });
    }
    go.store(true);
    std::vector<std::string> taken;
    for (int i = 0; i < 100; ++i) {
      for (auto& d : q.Drain()) taken.push_back(std::move(d));
    }
    while (true) {
      for (auto& d : q.Drain()) taken.push_back(std::move(d));
      if (q.CloseIfEmpty()) break;
    }
    for (auto& t : senders) t.join();
    EXPECT_TRUE(q.Drain().empty()) << "a direction was accepted after the close";
    EXPECT_EQ(static_cast<int>(taken.size()), accepted.load());
    // Each sender's directions arrive in its own order.
    std::vector<int> next(kSenders, -1);
    for (const auto& d : taken) {
      int s = d[0] - '0';
      int i = std::stoi(d.substr(2));
      EXPECT_GT(i, next[s]);
      next[s] = i;
    }
  }
}

}  // namespace
}  // namespace agent
