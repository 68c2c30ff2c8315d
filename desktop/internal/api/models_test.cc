/*
 * Checks the answer of GET /api/models against a scripted runner in three states: some models,
 * none, and a failure, which comes back as a 502 with the runner's own text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/internal/api/runner_testing.h"
#include "desktop/internal/api/server_testing.h"

namespace api {
namespace {

using ModelsTest = RouteTest;

TEST_F(ModelsTest, ListsTheRunnersModelsOrItsError) {
  runner_.SetModels(std::vector<Model>{{"m-1", "Fast <one>", true}, {"m-2", "", false}});
  platform::TestHttpResult r = Get("/api/models");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"models\":[{\"id\":\"m-1\",\"description\":\"Fast \\u003cone\\u003e\","
            "\"reasoning\":true},{\"id\":\"m-2\",\"description\":\"\",\"reasoning\":false}]}\n");
  runner_.SetModels(std::vector<Model>{});
  EXPECT_EQ(Get("/api/models").body, "{\"models\":[]}\n");
  runner_.SetModels(platform::Error::New("listing models: 503 Service Unavailable"));
  platform::TestHttpResult failed = Get("/api/models");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "{\"error\":\"listing models: 503 Service Unavailable\"}\n");
}

}  // namespace
}  // namespace api
