/*
 * Drives the setup routes through a test HTTP client and compares status, body and content type.
 * Small lambdas stand in for the status, saver and picker, so the first tests check routing and
 * error mapping alone. The later ones put a ShellFolderPicker and the real config file behind the
 * same handler, and change captured variables between requests to show that the handler asks its
 * functions anew each time.
 */
#include "desktop/setup_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/desktop_testing.h"
#include "platform/http_testing.h"

namespace desktop {
namespace {

// Stands for the wrapped route table. Status 299 is one the setup routes do not use, and the
// echoed method and path show that the request arrived unchanged.
platform::HttpHandler Next() {
  return [](platform::ResponseWriter& w, platform::ServerRequest& r) {
    w.WriteHeader(299);
    (void)w.Write("next " + r.method + " " + r.path);
  };
}

TEST(SetupRoutesTest, Routes) {
  // Filled by the saver below, so it shows which input got past decoding and validation.
  std::optional<SetupInput> saved;
  SetupStatusFunc status = [] {
    return DesktopSetupStatus("https://gw.example/v1", "m", "", "", false, "");
  };
  SetupSaver saver = [&](const SetupInput& in) -> platform::Status {
    // Fails before `saved` is set, so the later \"fail\" case cannot overwrite the input checked
    // at the end.
    if (in.default_model == "fail") return platform::Error::New("creating config file: boom");
    saved = in;
    return platform::OkStatus();
  };
  FolderPicker picker = [](const platform::Context&) -> platform::Result<std::string> {
    return std::string("/home/u/project <1>");
  };
  platform::HttpHandler h = WithDesktopSetup(Next(), status, saver, picker);
  const std::string model_message =
      "defaultModel must be 1\xE2\x80\x93"
      "200 characters without surrounding whitespace";
  // 31 bytes of prefix, 16400 letters and 2 closing bytes make 16433. The cut at 16384 leaves
  // 16353 letters and no closing quote, so the decoder sees an unfinished string.
  std::string long_body = R"({"defaultModel":"m","baseUrl":")" + std::string(16400, 'a') + "\"}";
  // An absent body (nullopt) and an empty one are separate cases with the same outcome. An empty
  // `answer` beside status 400 means that just the start of the error text is compared.
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/api/setup", std::nullopt, 200,
       R"({"configured":false,"gatewayConfigured":true,"modelConfigured":true,)"
       R"("defaultModel":"m","oauthAvailable":false,"signedIn":false,"apiKeyFallback":false,)"
       R"("baseUrl":"https://gw.example/v1"})"
       "\n"},
      {"POST", "/api/setup", R"({"defaultModel":"gpt-x","baseUrl":"https://gw.example/v1"})", 200,
       "{\"restartRequired\":true}\n"},
      {"POST", "/api/setup", R"({"defaultModel":"m","extra":1})", 400,
       "{\"error\":\"invalid setup: unknown field \\\"extra\\\"\"}\n"},
      {"POST", "/api/setup", long_body, 400, ""},  // cut at 16384 bytes: prefix checked below
      {"POST", "/api/setup", "", 400, ""},
      {"POST", "/api/setup", std::nullopt, 400, ""},
      {"POST", "/api/setup", R"({"defaultModel":"   "})", 400,
       "{\"error\":\"defaultModel is required\"}\n"},
      {"POST", "/api/setup", R"({"defaultModel":" m"})", 400,
       "{\"error\":\"" + model_message + "\"}\n"},
      {"POST", "/api/setup", R"({"defaultModel":"m","panelUrl":"https://p.example/?a=b"})", 400,
       "{\"error\":\"panelUrl must be an http or https URL without credentials, query, or "
       "fragment\"}\n"},
      {"POST", "/api/setup", R"({"defaultModel":"m","authUrl":"http://a.example"})", 400,
       "{\"error\":\"authUrl must be an https URL (http only for this computer)\"}\n"},
      {"POST", "/api/setup", R"({"defaultModel":"fail"})", 500,
       "{\"error\":\"creating config file: boom\"}\n"},
      {"POST", "/api/folder", std::nullopt, 200,
       "{\"path\":\"/home/u/project \\u003c1\\u003e\"}\n"},
      {"GET", "/api/folder", std::nullopt, 299, "next GET /api/folder"},
      {"PUT", "/api/setup", std::nullopt, 299, "next PUT /api/setup"},
      {"GET", "/api/setup/x", std::nullopt, 299, "next GET /api/setup/x"},
      {"GET", "/api/health", std::nullopt, 299, "next GET /api/health"},
  };
  for (const Case& c : cases) {
    platform::TestHttpResult got = platform::DoHttp(h, c.method, c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << " " << c.body.value_or("-");
    // The rest of these texts is the decoder's own wording, which this test leaves open.
    if (c.status == 400 && c.answer.empty()) {
      EXPECT_EQ(got.body.rfind("{\"error\":\"invalid setup: ", 0), 0u) << got.body;
    } else {
      EXPECT_EQ(got.body, c.answer) << c.method << " " << c.path;
    }
    // Next sets no content type, so the check covers the answers of the setup routes alone.
    if (c.status != 299) {
      EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    }
  }
  // Of the posted setups, just the \"gpt-x\" one reaches the assignment in the saver; the others
  // end in 400 or in the saver's failure.
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->default_model, "gpt-x");
  EXPECT_EQ(saved->base_url, "https://gw.example/v1");
}

TEST(SetupRoutesTest, AbsentFunctions) {
  // A null function turns its route into a 503; the request does not fall through to Next.
  platform::HttpHandler h = WithDesktopSetup(Next(), nullptr, nullptr, nullptr);
  struct Case {
    std::string method, path, answer;
  } cases[] = {
      {"GET", "/api/setup", "{\"error\":\"setup status is unavailable\"}\n"},
      {"POST", "/api/setup", "{\"error\":\"setup saving is unavailable\"}\n"},
      {"POST", "/api/folder", "{\"error\":\"native folder picker is unavailable\"}\n"},
  };
  for (const Case& c : cases) {
    // The body \"{}\" has no model and would fail validation, so a 503 for the POST to /api/setup
    // shows that the missing saver is noticed before the body is looked at.
    platform::TestHttpResult got = platform::DoHttp(h, c.method, c.path, std::string("{}"));
    EXPECT_EQ(got.status, 503);
    EXPECT_EQ(got.body, c.answer);
  }
}

TEST(SetupRoutesTest, FolderPickerBeforeAndAfterTheShellIsReady) {
  ShellFolderPicker shell;
  // The handler is built before SetReady and keeps a pointer to `shell`, which is why the dialog
  // set later takes effect without a new handler.
  platform::HttpHandler h = WithDesktopSetup(Next(), nullptr, nullptr, shell.AsFolderPicker());
  platform::TestHttpResult got = platform::DoHttp(h, "POST", "/api/folder");
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, "{\"error\":\"native folder picker is not ready\"}\n");

  std::string asked;
  std::string answer = "/work/project";
  // Captures by reference: `asked` receives the title, and a change to `answer` shows up in the
  // next request.
  shell.SetReady([&](const std::string& title) -> platform::Result<std::string> {
    asked = title;
    return answer;
  });
  got = platform::DoHttp(h, "POST", "/api/folder");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"path\":\"/work/project\"}\n");
  EXPECT_EQ(asked, "Choose project folder");

  answer = "";  // the user cancelled
  // Cancelling is a success with an empty path, not an error, so the page must check for \"\"
  // itself.
  got = platform::DoHttp(h, "POST", "/api/folder");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"path\":\"\"}\n");
}

TEST(SetupRoutesTest, SaveThroughTheRealFile) {
  TestHome home;
  home.WriteConfig(R"({"maxSteps": 40})");
  MemorySecretStore secrets;
  EnvLookup env = home.Lookup();
  // Looks the path up on each save through the captured `env`, so assigning `env` below changes
  // what the same handler does.
  SetupSaver saver = [&](const SetupInput& in) -> platform::Status {
    platform::Result<std::string> path = userConfigPath(env);
    if (!path.ok()) return path.error();
    return SaveDesktopSetupConfig(*path, in, secrets);
  };
  platform::HttpHandler h = WithDesktopSetup(Next(), nullptr, saver, nullptr);
  platform::TestHttpResult got =
      platform::DoHttp(h, "POST", "/api/setup", std::string(R"({"defaultModel":"m"})"));
  EXPECT_EQ(got.status, 200);
  // Empty addresses are written as \"\" and not left out, while maxSteps, which the save does not
  // set, is kept.
  EXPECT_EQ(home.ReadConfig(),
            "{\n  \"authUrl\": \"\",\n  \"baseUrl\": \"\",\n  \"maxSteps\": 40,\n"
            "  \"model\": \"m\",\n  \"panelUrl\": \"\"\n}\n");

  TestHome homeless;
  homeless.env.erase("HOME");
  // Without HOME the path lookup fails, and the saver's error text must reach the client as it is,
  // with status 500.
  env = homeless.Lookup();
  got = platform::DoHttp(h, "POST", "/api/setup", std::string(R"({"defaultModel":"m"})"));
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, "{\"error\":\"$HOME is not defined\"}\n");
}

}  // namespace
}  // namespace desktop
