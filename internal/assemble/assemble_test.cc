/*
 * Checks Assemble by comparing its requests with expected ones. LogOf turns a list of messages
 * into a log by appending them in order, with EventType choosing the event type from the role; the
 * tests then assemble that log and compare the system prompt and the messages. The settings test
 * uses an empty log and compares whole requests.
 */
#include "internal/assemble/assemble.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/session/event.h"
#include "internal/session/log.h"
#include "internal/session/message.h"

namespace assemble {
namespace {

using session::Message;
using session::Text;

Message Msg(std::string role, std::vector<session::Block> blocks, std::string source = "") {
  return Message{std::move(role), std::move(blocks), std::move(source)};
}

// Maps "user" to "user/message" and so on; the tool role has its own event type and is the
// exception.
std::string EventType(const std::string& role) {
  if (role == "tool") return std::string(session::kToolResult);
  return role + "/message";
}

session::Log LogOf(const std::vector<Message>& messages) {
  session::Log log;
  for (const Message& m : messages) {
    // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and cannot stand
    // in a function that returns a Log.
    EXPECT_TRUE(log.Append(EventType(m.role), m, session::AppendOp()).ok());
  }
  return log;
}

TEST(AssembleTest, CopiesSettings) {
  Config config;
  config.provider = "gateway";
  config.model = "m-1";
  config.tools = {{"read", "Reads.", "{}", false}};
  // The wanted request below has no trace of the identity: Assemble does not render the prompt, it
  // takes it from the log.
  config.identity = "not copied";
  config.reasoning_effort = "high";
  config.max_tokens = 32768;
  config.web_search = "auto";
  config.web_search_uses = 3;
  wire::Request request = Assemble(session::Log(), config);

  wire::Request want;
  want.provider = "gateway";
  want.model = "m-1";
  want.tools = config.tools;
  want.reasoning_effort = "high";
  want.max_tokens = 32768;
  want.web_search = "auto";
  want.web_search_uses = 3;
  EXPECT_EQ(request, want);
}

TEST(AssembleTest, LiftsOnlyAFirstSystemMessage) {
  struct Case {
    std::string name;
    std::vector<Message> log;
    std::string want_system;
    std::vector<Message> want_messages;
  };
  Message user = Msg("user", {Text("do it")}, "user");
  Message reply = Msg("assistant", {Text("done"), session::ToolCall("c1", "read", "{}")});
  Message late_system = Msg("system", {Text("late")});
  // A system message is lifted only from the first place. A later one stays among the messages,
  // and a first system message whose one text is empty is still taken out, leaving an empty
  // prompt.
  const Case cases[] = {
      {"Empty", {}, "", {}},
      {"TwoTexts", {Msg("system", {Text("one"), Text("two")}), user}, "one\ntwo", {user}},
      {"EmptyAndOtherBlocksSkipped",
       {Msg("system", {Text(""), Text("a"), session::ToolResult("x", "no", false), Text("b")}),
        user},
       "a\nb",
       {user}},
      {"EmptySystem", {Msg("system", {Text("")}), user}, "", {user}},
      {"NoSystem", {user, reply}, "", {user, reply}},
      {"LaterSystemStays",
       {Msg("system", {Text("s")}), user, late_system, reply},
       "s",
       {user, late_system, reply}},
      {"SystemNotFirst", {user, late_system}, "", {user, late_system}},
  };
  for (const Case& c : cases) {
    session::Log log = LogOf(c.log);
    wire::Request request = Assemble(log, Config{});
    EXPECT_EQ(request.system, c.want_system) << c.name;
    EXPECT_EQ(request.messages, c.want_messages) << c.name;
  }
}

TEST(AssembleTest, FollowsTheSurface) {
  session::Log log = LogOf({Msg("system", {Text("old")}), Msg("user", {Text("a")}),
                            Msg("assistant", {Text("b")}), Msg("user", {Text("c")})});
  Message summary = Msg("user", {Text("summary of a and b")});
  // The four messages are events 0 to 3. Replacing 1 to 2 gives the surface 0, 4, 3, and replacing
  // 0 then gives 5, 4, 3: new prompt, summary, "c".
  ASSERT_TRUE(log.Append(session::kUserMessage, summary, session::ReplaceOp(1, 2)).ok());
  ASSERT_TRUE(log.Append(session::kSystemMessage, Msg("system", {Text("new")}),
                         session::ReplaceOp(0, 0), {0})
                  .ok());
  // An event without a message on the surface path is skipped.
  ASSERT_TRUE(log.Append("note/other", platform::Json::object(), std::nullopt).ok());

  wire::Request request = Assemble(log, Config{});
  EXPECT_EQ(request.system, "new");
  EXPECT_EQ(request.messages, (std::vector<Message>{summary, Msg("user", {Text("c")})}));
}

}  // namespace
}  // namespace assemble
