/*
 * Checks Runner::Models against a fake gateway that answers from queued replies. One test goes
 * through an HTTPProvider, one through the runner's own URL and key, and the last walks through
 * the failures and the prefix each one gets. A reply has to be queued for "/models" before the
 * call that is to receive it, and LastRequest then shows what was sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/internal/app/runner.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Covers three shapes of entry: a complete one, one with an unknown field, "extra", that must be
// ignored, and one with only an id, whose description and capabilities may be absent.
constexpr char kList[] =
    R"({"data":[{"id":"m-fast","description":"Fast","capabilities":{"reasoning":false}},)"
    R"({"id":"m-deep","description":"Deep","capabilities":{"reasoning":true},"extra":1},)"
    R"({"id":"m-bare"}]})";

TEST(ModelsTest, ThroughTheGatewayClient) {
  llm::FakeGateway gateway;
  gateway.Enqueue(llm::FakeReply::Json(kList), "/models");
  Runner runner;
  llm::HTTPProviderOptions options;
  options.base_url = gateway.url();
  options.api_key = "gateway-key";
  runner.provider = std::make_shared<llm::HTTPProvider>(options);
  // The key below differs from the one in the options, so the Authorization check shows which of
  // the two was sent.
  runner.base_url = "http://127.0.0.1:1";  // not used with the gateway client
  runner.api_key = "unused";
  platform::Result<std::vector<api::Model>> models = runner.Models(platform::Context::Background());
  EXPECT_EQ(gateway.LastRequest().path, "/models");
  EXPECT_EQ(gateway.LastRequest().Header("Authorization"), "Bearer gateway-key");
  ASSERT_TRUE(models.ok()) << models.error().text();
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[0].id, "m-fast");
  EXPECT_EQ((*models)[0].description, "Fast");
  EXPECT_FALSE((*models)[0].reasoning);
  EXPECT_EQ((*models)[1].id, "m-deep");
  EXPECT_TRUE((*models)[1].reasoning);
  EXPECT_EQ((*models)[2].id, "m-bare");
  EXPECT_EQ(gateway.LastRequest().method, "GET");
}

TEST(ModelsTest, WithoutTheGatewayClient) {
  llm::FakeGateway gateway;
  Runner runner;
  // The added slash checks the trimming: the request still has to arrive at "/models", where the
  // reply is queued.
  runner.base_url = gateway.url() + "/";
  runner.api_key = "k";
  gateway.Enqueue(llm::FakeReply::Json(kList), "/models");
  platform::Result<std::vector<api::Model>> models = runner.Models(platform::Context::Background());
  ASSERT_TRUE(models.ok()) << models.error().text();
  EXPECT_EQ(models->size(), 3u);
  EXPECT_EQ(gateway.LastRequest().Header("Authorization"), "Bearer k");

  // The same runner is reused with an empty key, which has to leave the header out altogether.
  runner.api_key = "";
  gateway.Enqueue(llm::FakeReply::Json(R"({"data":[]})"), "/models");
  models = runner.Models(platform::Context::Background());
  ASSERT_TRUE(models.ok());
  EXPECT_TRUE(models->empty());
  EXPECT_FALSE(gateway.LastRequest().HasHeader("Authorization"));
}

TEST(ModelsTest, Errors) {
  struct Case {
    std::string name;
    llm::FakeReply reply;
    std::string error;
  };
  // Apart from the refusal, these replies come with valid HTTP but an unusable body. They are
  // matched by prefix, since the text after it is the decoder's own.
  std::vector<Case> cases = {
      {"refused", llm::FakeReply::Json(R"({"error":"no"})", 401),
       "the gateway returned 401 for its model list"},
      {"not JSON", llm::FakeReply::Json("<html>"), "reading the model list: "},
      {"not an object", llm::FakeReply::Json("[1]"), "reading the model list: "},
      {"data not a list", llm::FakeReply::Json(R"({"data":{}})"), "reading the model list: "},
      {"id not text", llm::FakeReply::Json(R"({"data":[{"id":7}]})"), "reading the model list: "},
      {"flag not a bool",
       llm::FakeReply::Json(R"({"data":[{"id":"m","capabilities":{"reasoning":"yes"}}]})"),
       "reading the model list: "},
  };
  llm::FakeGateway gateway;
  Runner runner;
  runner.base_url = gateway.url();
  for (const Case& c : cases) {
    // One reply is queued for each call, so a case cannot pick up the reply of another.
    gateway.Enqueue(c.reply, "/models");
    platform::Result<std::vector<api::Model>> models =
        runner.Models(platform::Context::Background());
    ASSERT_FALSE(models.ok()) << c.name;
    EXPECT_THAT(models.error().text(), StartsWith(c.error)) << c.name;
  }

  // Nothing is expected to listen on this port, so the failure comes from sending, before there is
  // a status or a body.
  runner.base_url = "http://127.0.0.1:1";
  platform::Result<std::vector<api::Model>> unreachable =
      runner.Models(platform::Context::Background());
  ASSERT_FALSE(unreachable.ok());
  EXPECT_THAT(unreachable.error().text(), StartsWith("reaching the gateway: "));

  // This one fails earlier still, while the request is being built, and so gets a different
  // prefix.
  runner.base_url = "not a url";
  platform::Result<std::vector<api::Model>> bad = runner.Models(platform::Context::Background());
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().text(), HasSubstr("the model request"));
}

}  // namespace
}  // namespace app
