/*
 * Checks how the provider encodes requests, picks a route, decodes buffered replies, lists models
 * and words its failures. Most network tests queue a reply on a fake gateway, point a provider at
 * its address, make one call and then compare the result, often together with the request the
 * gateway recorded. The reply has to be queued before the call, since the call blocks until it is
 * answered. The encoding and decoding tests need no gateway: they call EncodeChatRequest,
 * ConsumeBufferedResponse and DecodeContent directly. Gateways and providers are local to a test
 * or a table row, so no state passes between tests.
 */
#include "internal/llm/http_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/llm/fake_gateway.h"
#include "internal/llm/reply.h"
#include "internal/llm/service_error.h"
#include "platform/text.h"

namespace llm {
namespace {

using platform::Context;
using platform::Error;
using platform::Result;

// A token source that gives a fixed answer and counts the calls.
class FixedTokenSource : public AccessTokenSource {
 public:
  explicit FixedTokenSource(Result<std::string> answer) : answer_(std::move(answer)) {}
  // Hands out a copy of the stored answer, be it a token, an empty string or an error, so repeated
  // calls see the same thing.
  Result<std::string> AccessToken(const Context&) override {
    calls++;
    return answer_;
  }
  // Atomic, so the count stays right even if a provider asks from several threads; tests read it
  // to prove how often, or whether, a token was asked for.
  std::atomic<int> calls{0};

 private:
  Result<std::string> answer_;
};

// Model, system text and the other optional members stay unset; a test adds the ones it wants to
// see in the body.
wire::Request UserTextRequest(const std::string& text) {
  wire::Request r;
  r.messages.push_back(session::Message{
      .role = std::string(session::kRoleUser), .content = {session::Text(text)}, .source = ""});
  return r;
}

// The two routes get different path prefixes, "/direct" and "/app/v1", so the path the gateway
// records tells which one was taken. `oauth` stays null, which selects "/direct" until a test sets
// a source.
HTTPProviderOptions DirectOptions(const FakeGateway& gateway) {
  HTTPProviderOptions o;
  o.base_url = gateway.url() + "/direct";
  o.api_key = "key-1";
  o.oauth_base_url = gateway.url() + "/app/v1";
  o.model = "provider-model";
  return o;
}

// Bodies are compared as exact strings, so a changed member order or added whitespace fails the
// test even where the JSON would mean the same.
TEST(ChatRequestTest, KeysInOrderWithOmissions) {
  HTTPProviderOptions o;
  o.model = "fallback";
  HTTPProvider provider(o);

  wire::Request full = UserTextRequest("hi");
  full.model = "m1";
  // This value must not show up in the expected body: the provider name is not part of what the
  // gateway receives.
  full.provider = "not-sent";
  full.system = "sys";
  // The schema's `parameters` is JSON text and is embedded as an object, not as a quoted string;
  // its space after the colon is gone in the body. `defer_load` is not sent.
  full.tools = {wire::ToolSchema{.name = "read",
                                 .description = "Reads",
                                 .parameters = R"({"type": "object"})",
                                 .defer_load = true}};
  full.max_tokens = 100;
  full.web_search = "auto";
  full.web_search_uses = 3;
  full.reasoning_effort = "high";
  EXPECT_EQ(provider.EncodeChatRequest(full, false),
            R"({"model":"m1","messages":[{"role":"system","content":"sys"},)"
            R"({"role":"user","content":"hi"}],"tools":[{"type":"function","function":)"
            R"({"name":"read","description":"Reads","parameters":{"type":"object"}}}],)"
            R"("max_tokens":100,"web_search":"auto","web_search_uses":3,"stream":false,)"
            R"("reasoning":{"effort":"high"}})");
  // The same request with streaming on differs in two places: "stream" is true, and
  // "stream_options" appears between "stream" and "reasoning".
  EXPECT_EQ(provider.EncodeChatRequest(full, true),
            R"({"model":"m1","messages":[{"role":"system","content":"sys"},)"
            R"({"role":"user","content":"hi"}],"tools":[{"type":"function","function":)"
            R"({"name":"read","description":"Reads","parameters":{"type":"object"}}}],)"
            R"("max_tokens":100,"web_search":"auto","web_search_uses":3,"stream":true,)"
            R"("stream_options":{"include_usage":true},"reasoning":{"effort":"high"}})");

  // Nothing optional: only model, messages and stream; the provider's model.
  EXPECT_EQ(provider.EncodeChatRequest(UserTextRequest("hi"), false),
            R"({"model":"fallback","messages":[{"role":"user","content":"hi"}],"stream":false})");
  // Both models empty: the empty string.
  EXPECT_EQ(HTTPProvider(HTTPProviderOptions()).EncodeChatRequest(UserTextRequest("x"), false),
            R"({"model":"","messages":[{"role":"user","content":"x"}],"stream":false})");
}

// The comparison with "default" and "auto" is exact, so "Auto" and "Default" count as real efforts
// and are sent unchanged.
TEST(ChatRequestTest, ReasoningEffort) {
  struct Case {
    std::string effort;
    std::string reasoning;  // the member as written, or empty when absent
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"default", ""},
      {"auto", ""},
      {"high", R"(,"reasoning":{"effort":"high"})"},
      {"Auto", R"(,"reasoning":{"effort":"Auto"})"},
      {"Default", R"(,"reasoning":{"effort":"Default"})"},
  };
  // The extra parentheses matter: without them this line would declare a function named `provider`
  // instead of an object.
  HTTPProvider provider((HTTPProviderOptions()));
  for (const Case& c : cases) {
    wire::Request r = UserTextRequest("x");
    r.reasoning_effort = c.effort;
    // The expected text leaves the object open, appends the member with its leading comma, if
    // there is one, and then closes it. For "high" the end is
    // `"stream":false,"reasoning":{"effort":"high"}}`.
    EXPECT_EQ(provider.EncodeChatRequest(r, false),
              R"({"model":"","messages":[{"role":"user","content":"x"}],"stream":false)" +
                  c.reasoning + "}")
        << c.effort;
  }
}

// A usable token selects "/app/v1" and replaces the API key. A missing source, a failing source
// and an empty token all lead to "/direct", where the key is sent if there is one.
TEST(EndpointRequestTest, RoutingAndHeaders) {
  struct Case {
    std::string name;
    std::shared_ptr<FixedTokenSource> source;
    std::string api_key;
    std::string session_id;
    std::string want_path;
    std::string want_authorization;  // empty: no header
  };
  // Taking a Result lets the rows pass either a string or an Error. The source is shared with the
  // row, so its counter can be read after the provider has used it.
  auto token = [](Result<std::string> r) { return std::make_shared<FixedTokenSource>(r); };
  const std::vector<Case> cases = {
      {"token", token(std::string("tok-9")), "key-1", "", "/app/v1/chat/completions",
       "Bearer tok-9"},
      {"source fails", token(Error::New("not signed in")), "key-1", "", "/direct/chat/completions",
       "Bearer key-1"},
      {"empty token", token(std::string("")), "key-1", "", "/direct/chat/completions",
       "Bearer key-1"},
      {"no source", nullptr, "key-1", "", "/direct/chat/completions", "Bearer key-1"},
      {"no key", nullptr, "", "", "/direct/chat/completions", ""},
      {"source fails, no key", token(Error::New("not signed in")), "", "s-1",
       "/direct/chat/completions", ""},
  };
  for (const Case& c : cases) {
    // A new gateway for each row keeps LastRequest from returning a request of an earlier row.
    FakeGateway gateway;
    gateway.Enqueue(FakeReply::Json(ChatReply("ok")));
    HTTPProviderOptions o = DirectOptions(gateway);
    o.oauth = c.source;
    o.api_key = c.api_key;
    o.session_id = c.session_id;
    HTTPProvider provider(o);
    Result<Response> r = provider.Complete(Context::Background(), UserTextRequest("hi"));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    RecordedRequest got = gateway.LastRequest();
    EXPECT_EQ(got.method, "POST") << c.name;
    EXPECT_EQ(got.path, c.want_path) << c.name;
    EXPECT_EQ(got.Header("Authorization"), c.want_authorization) << c.name;
    // Comparing the value alone cannot tell a missing header from an empty one, because the row
    // without a key expects "" above; this line demands that the header is absent.
    EXPECT_EQ(got.HasHeader("Authorization"), !c.want_authorization.empty()) << c.name;
    EXPECT_EQ(got.Header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(got.Header("Accept"), "application/json") << c.name;
    EXPECT_EQ(got.Header("X-Session-Id"), c.session_id) << c.name;
    EXPECT_EQ(got.HasHeader("X-Session-Id"), !c.session_id.empty()) << c.name;
    if (c.source) {
      // The source is asked exactly once per call, also when it fails or gives an empty token: the
      // provider neither retries it nor asks again for the second route.
      EXPECT_EQ(c.source->calls.load(), 1) << c.name;
    }
  }
}

// The failing source selects `base_url`, which is empty here. The call must report that and must
// not fall back to the account route, although its address is set.
TEST(EndpointRequestTest, BaseURLRequired) {
  auto failing = std::make_shared<FixedTokenSource>(Error::New("not signed in"));
  HTTPProviderOptions o;
  o.oauth_base_url = "http://127.0.0.1:1/app/v1";
  o.oauth = failing;
  HTTPProvider provider(o);
  auto req = provider.NewEndpointRequest(Context::Background(), "GET", "/models");
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().text(), "llm: BaseURL is required");
  EXPECT_EQ(failing->calls.load(), 1);

  // Both addresses empty: no token is asked for.
  auto unused = std::make_shared<FixedTokenSource>(std::string("tok"));
  HTTPProviderOptions none;
  none.oauth = unused;
  // With no address on either route no token could help, so the check comes before the source is
  // asked. Complete and Stream share this rule, and the count is still 0 after both.
  HTTPProvider empty(none);
  Result<Response> r = empty.Complete(Context::Background(), UserTextRequest("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "llm: BaseURL is required");
  r = empty.Stream(Context::Background(), UserTextRequest("x"), nullptr);
  EXPECT_EQ(r.error().text(), "llm: BaseURL is required");
  EXPECT_EQ(unused->calls.load(), 0);
}

// Three bases and three paths give nine pairs, with zero to two slashes on each side of the joint,
// and each pair must yield the same address.
TEST(EndpointRequestTest, JoinsWithOneSlash) {
  for (std::string base : {"http://h:1/v1", "http://h:1/v1/", "http://h:1/v1//"}) {
    for (std::string path : {"chat/completions", "/chat/completions", "//chat/completions"}) {
      HTTPProviderOptions o;
      o.base_url = base;
      auto req = HTTPProvider(o).NewEndpointRequest(Context::Background(), "POST", path, "{}");
      ASSERT_TRUE(req.ok()) << req.error().text();
      EXPECT_EQ(req->url, "http://h:1/v1/chat/completions") << base << " + " << path;
      EXPECT_EQ(req->method, "POST");
      EXPECT_EQ(req->body, "{}");
    }
  }
  // A base that is not empty but cannot be parsed passes the first check and fails when the
  // request is built, so the error has a different prefix.
  HTTPProviderOptions bad;
  bad.base_url = "not an address";
  auto req = HTTPProvider(bad).NewEndpointRequest(Context::Background(), "GET", "/models");
  ASSERT_FALSE(req.ok());
  EXPECT_TRUE(platform::StartsWith(req.error().text(), "llm: building request: parse "))
      << req.error().text();
}

// Each row runs one body through ConsumeBufferedResponse. A row with an empty `error` expects
// success and compares blocks and tokens; otherwise `error` is the start of the expected text.
TEST(BufferedReplyTest, Decoding) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<session::Block> blocks;  // when `error` is empty
    std::string error;
    // Rows that leave this out expect 0, which is what a reply without usage gives.
    int64_t output_tokens = 0;
  };
  using session::Text;
  using session::ToolCall;
  // Some rules in these rows are easy to break. Text parts are joined ("a" + "b" gives "ab") and a
  // part of another type is skipped even if it has text. Tool arguments are trimmed but otherwise
  // kept as sent, and blank ones become "{}". A call without a name is dropped, and a reply left
  // with nothing is an error. Both "completion_tokens" and "output_tokens" are read as the output
  // count. Decoding stops after the first JSON value, so a second object is ignored.
  const std::vector<Case> cases = {
      {"string content",
       R"({"choices":[{"message":{"content":"hello"}}],"usage":{"completion_tokens":4}})",
       {Text("hello")},
       "",
       4},
      {"text parts",
       R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},)"
       R"({"type":"image","text":"x"},{"type":"text","text":"b"}]}}]})",
       {Text("ab")},
       ""},
      {"null content and a tool call",
       R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"read","arguments":" {\"path\": \"a\"} "}}]}}]})",
       {ToolCall("c1", "read", R"({"path": "a"})")},
       ""},
      {"text then calls, blank arguments, nameless call dropped",
       R"({"choices":[{"message":{"content":"t","tool_calls":[)"
       R"({"id":"c1","function":{"name":"glob","arguments":"  "}},)"
       R"({"id":"c2","function":{"name":"","arguments":"{}"}}]}}]})",
       {Text("t"), ToolCall("c1", "glob", "{}")},
       ""},
      {"invalid arguments",
       R"({"choices":[{"message":{"tool_calls":[{"id":"c1","function":{"name":"edit","arguments":"{"}}]}}]})",
       {},
       "llm: tool call \"edit\" carried invalid argument JSON"},
      {"only a nameless call",
       R"({"choices":[{"message":{"tool_calls":[{"id":"c1","function":{"arguments":"{}"}}]},)"
       R"("finish_reason":"tool_calls"}],"usage":{"output_tokens":7}})",
       {},
       "llm: the response contained neither text nor a tool call (finish_reason=\"tool_calls\", "
       "output_tokens=7)"},
      {"error object with status 200",
       R"({"error":{"code":"rate_limit"}})",
       {},
       "Varnoc AI: Request traffic is temporarily limited. Retry after current requests finish or "
       "the rate window resets."},
      {"null error", R"({"error":null})", {}, "llm: response contained no choices"},
      {"empty choices", R"({"choices":[]})", {}, "llm: response contained no choices"},
      {"two objects",
       R"({"choices":[{"message":{"content":"first"}}]}{"choices":[]})",
       {Text("first")},
       ""},
      {"a number beyond a double's range in an ignored member",
       R"({"created":1e400,"choices":[{"message":{"content":"ok","x":[-1e999]}}],)"
       R"("usage":{"completion_tokens":2,"cost":1e400}})",
       {Text("ok")},
       "",
       2},
      {"tool arguments holding such a number pass through as sent",
       R"({"choices":[{"message":{"tool_calls":[{"id":"c1","function":{"name":"calc",)"
       R"("arguments":"{\"x\": 1e400}"}}]}}]})",
       {ToolCall("c1", "calc", R"({"x": 1e400})")},
       ""},
      {"not JSON", "<html>", {}, "llm: decoding response: "},
      {"empty body", "", {}, "llm: decoding response: "},
      {"choices of the wrong type",
       R"({"choices":{"message":{}}})",
       {},
       "llm: decoding response: json: \"choices\" holds an object where an array belongs"},
      {"content of the wrong type",
       R"({"choices":[{"message":{"content":5}}]})",
       {},
       "llm: unrecognised message content: "},
  };
  for (const Case& c : cases) {
    platform::StringBodyReader body(c.body, 5);
    Result<Response> r = ConsumeBufferedResponse(body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      // The body of these rows names no role, so "assistant" is supplied by the decoder, and
      // `source` stays empty.
      EXPECT_EQ(r->message.role, "assistant") << c.name;
      EXPECT_EQ(r->message.source, "") << c.name;
      EXPECT_EQ(r->message.content, c.blocks) << c.name;
      EXPECT_EQ(r->usage.output_tokens, c.output_tokens) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // Comparing the start alone lets a row such as "not JSON" leave out the parser's own wording
      // after "llm: decoding response: ".
      EXPECT_TRUE(platform::StartsWith(r.error().text(), c.error))
          << c.name << ": " << r.error().text();
    }
  }
}

TEST(BufferedReplyTest, ErrorObjectIsAServiceError) {
  // "choices" is present but empty, so this body could also fail for having no choices; the error
  // object must win, as it carries the code that callers act on.
  platform::StringBodyReader body(R"({"choices":[],"error":{"code":"rate_limit"}})");
  Result<Response> r = ConsumeBufferedResponse(body);
  ASSERT_FALSE(r.ok());
  const ServiceError* se = FindServiceError(r.error());
  ASSERT_NE(se, nullptr);
  // The gateway's "rate_limit" is mapped to the provider's own code, and that code counts as
  // retryable.
  EXPECT_EQ(se->code, "temporary_rate_limit");
  EXPECT_TRUE(se->Retryable());
}

TEST(DecodeContentTest, Forms) {
  // The argument is the raw JSON of the "content" member. An absent member (empty text) and null
  // both mean no text, not an error.
  EXPECT_EQ(*DecodeContent(""), "");
  EXPECT_EQ(*DecodeContent("  null "), "");
  // In the raw string `\n` is two characters, a backslash and an n; decoding the JSON string turns
  // them into one line break.
  EXPECT_EQ(*DecodeContent(R"("x\ny")"), "x\ny");
  // A null element and a text part without "text" add nothing and do not fail the array.
  EXPECT_EQ(*DecodeContent(R"([{"type":"text","text":"a"},null,{"type":"text"}])"), "a");
  EXPECT_FALSE(DecodeContent("true").ok());
  EXPECT_FALSE(DecodeContent(R"({"type":"text"})").ok());
  // A null in the array is tolerated but a number is not, so the whole content is refused.
  EXPECT_FALSE(DecodeContent("[1]").ok());
}

// Cached tokens are counted inside "prompt_tokens" and are taken out again: 100 - 30 gives 70
// uncached input tokens and 30 read from the cache.
TEST(CompleteTest, ReturnsTheReply) {
  FakeGateway gateway;
  gateway.Enqueue(FakeReply::Json(
      R"({"choices":[{"message":{"role":"assistant","content":"done"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}}})"));
  HTTPProvider provider(DirectOptions(gateway));
  Result<Response> r = provider.Complete(Context::Background(), UserTextRequest("hi"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->message.content, std::vector<session::Block>{session::Text("done")});
  EXPECT_EQ(r->usage.uncached_input_tokens, 70);
  EXPECT_EQ(r->usage.cache_read_tokens, 30);
  EXPECT_EQ(r->usage.output_tokens, 20);
  EXPECT_EQ(gateway.LastRequest().JsonBody()["stream"], false);
  // "stream" is written even when false, while "stream_options" belongs to streamed requests and
  // must be missing here.
  EXPECT_FALSE(gateway.LastRequest().JsonBody().contains("stream_options"));
}

TEST(CompleteTest, ReturnsOnceTheReplyIsCompleteThoughTheConnectionStaysOpen) {
  FakeGateway gateway;
  FakeReply reply = FakeReply::Json("");
  FakePiece piece;
  piece.data = ChatReply("done", 3, 1) + "\n";
  reply.pieces.push_back(std::move(piece));
  // The gateway sends a whole reply and then keeps the connection open, so the end of the body
  // never comes. Complete has to stop reading once the JSON value is closed.
  reply.hold_open = true;
  gateway.Enqueue(std::move(reply));
  HTTPProviderOptions o = DirectOptions(gateway);
  o.oauth_base_url.clear();
  // Were the rest of the body awaited, the exchange's limit would end the call.
  platform::HttpClientOptions client;
  client.timeout = std::chrono::seconds(30);
  o.client = std::make_shared<platform::HttpClient>(client);
  HTTPProvider provider(o);
  auto start = std::chrono::steady_clock::now();
  Result<Response> r = provider.Complete(Context::Background(), UserTextRequest("hi"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->message.content, std::vector<session::Block>{session::Text("done")});
  EXPECT_EQ(r->usage.output_tokens, 1);
  EXPECT_EQ(gateway.RequestCount(), 1u);
  // The bound lies below the client's 30 second limit, so a call that ended through that limit
  // could not pass, and it leaves ample time for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Checks the text and the kind of error for answers with a failure status. The codes of the two
// 429 rows are mapped to service codes; the other rows must give plain errors, for which
// FindServiceError finds nothing.
TEST(CompleteTest, FailedAnswers) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string text;
    std::string service_code;  // empty: a plain error
    int max_error_body_bytes = 0;
  };
  // The text is built from the status and the message, then the code and type when the answer has
  // them. An HTML page is replaced by a fixed sentence. In the last row the limit of 10 cuts the
  // 16 byte body to "0123456789".
  const std::vector<Case> cases = {
      {"quota 429",
       FakeReply::Json(R"({"error":{"code":"insufficient_quota","type":"quota","message":"no"}})",
                       429),
       "llm: Varnoc AI returned 429: no; code=insufficient_quota; type=quota", "request_limit"},
      {"rate limit 429",
       FakeReply::Json(R"({"error":{"message":"slow down","code":"rate_limit_exceeded"}})", 429),
       "llm: Varnoc AI returned 429: slow down; code=rate_limit_exceeded", "temporary_rate_limit"},
      {"html 500", FakeReply::Body(500, "text/html", "<html><body>oops</body></html>"),
       "llm: Varnoc AI returned 500: Internal Server Error. The gateway returned an HTML error "
       "page. Please retry shortly.",
       ""},
      {"auth 401", FakeReply::Json(R"({"error":{"message":"bad key","type":"auth_error"}})", 401),
       "llm: Varnoc AI returned 401: bad key; type=auth_error", ""},
      {"body cut to the limit", FakeReply::Body(503, "text/plain", "0123456789ABCDEF"),
       "llm: Varnoc AI returned 503: 0123456789", "", 10},
  };
  for (const Case& c : cases) {
    FakeGateway gateway;
    gateway.Enqueue(c.reply);
    // Queued twice because the loop below makes two calls, one buffered and one streamed, and each
    // uses up one reply.
    gateway.Enqueue(c.reply);
    HTTPProviderOptions o = DirectOptions(gateway);
    o.max_error_body_bytes = c.max_error_body_bytes;
    HTTPProvider provider(o);
    // Both calls must give the same error, so a failed answer is handled alike whether or not a
    // stream was asked for.
    for (bool stream : {false, true}) {
      Result<Response> r =
          stream ? provider.Stream(Context::Background(), UserTextRequest("x"), nullptr)
                 : provider.Complete(Context::Background(), UserTextRequest("x"));
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.text) << c.name;
      const ServiceError* se = FindServiceError(r.error());
      EXPECT_EQ(se != nullptr ? se->code : "", c.service_code) << c.name;
    }
  }
}

TEST(CompleteTest, TransportFailure) {
  std::string base;
  {
    // The inner scope destroys the gateway and leaves `base` as the address of a server that is
    // gone, so the connection itself fails.
    FakeGateway gone;
    base = gone.url();
  }
  HTTPProviderOptions o;
  o.base_url = base;
  Result<Response> r = HTTPProvider(o).Complete(Context::Background(), UserTextRequest("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(platform::StartsWith(
      r.error().text(),
      "llm: transport: Post " + platform::Quote(base + "/chat/completions") + ": "))
      << r.error().text();
  // No answer came from the gateway, so the failure must not look like a service error with a
  // code.
  EXPECT_EQ(FindServiceError(r.error()), nullptr);
}

// The id " a " comes back as "a", the card with an empty id is dropped, and "b" gets an empty
// description and zero limits for the members it lacks. The recorded path and header show that
// listing models uses the same token routing as chat calls.
TEST(ModelsTest, ListsTrimmedCards) {
  FakeGateway gateway;
  gateway.Enqueue(FakeReply::Json(
      R"({"data":[{"id":" a ","description":"A","context_window":1000,"max_output_tokens":10},)"
      R"({"id":"","description":"none"},{"id":"b"}],"object":"list"})"));
  auto token = std::make_shared<FixedTokenSource>(std::string("tok"));
  HTTPProviderOptions o = DirectOptions(gateway);
  o.oauth = token;
  Result<std::vector<ModelCard>> cards = HTTPProvider(o).Models(Context::Background());
  ASSERT_TRUE(cards.ok()) << cards.error().text();
  // The parentheses around the vector are needed: the preprocessor would otherwise split the
  // macro's argument at the commas inside the braces.
  EXPECT_EQ(*cards, (std::vector<ModelCard>{{"a", "A", 1000, 10}, {"b", "", 0, 0}}));
  RecordedRequest got = gateway.LastRequest();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.path, "/app/v1/models");
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok");
}

// A list with no usable id is an error, not an empty result. One card with a fractional
// "context_window" (1.5) fails the whole list, and a failure status is worded as "model list
// returned" where chat calls say "Varnoc AI returned".
TEST(ModelsTest, Failures) {
  struct Case {
    FakeReply reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {FakeReply::Json(R"({"data":[{"id":"  "},{"id":""}]})"),
       "llm: the Gateway returned no enabled models"},
      {FakeReply::Json(R"({"data":[]})"), "llm: the Gateway returned no enabled models"},
      {FakeReply::Json(R"({"data":"x"})"), "llm: decoding model list: "},
      {FakeReply::Json(R"({"data":[{"id":"a","context_window":1.5}]})"),
       "llm: decoding model list: "},
      {FakeReply::Json("nope"), "llm: decoding model list: "},
      {FakeReply::Json(R"({"error":{"message":"down"}})", 502),
       "llm: model list returned 502: down"},
  };
  for (const Case& c : cases) {
    FakeGateway gateway;
    gateway.Enqueue(c.reply);
    Result<std::vector<ModelCard>> cards =
        HTTPProvider(DirectOptions(gateway)).Models(Context::Background());
    ASSERT_FALSE(cards.ok()) << c.text;
    // A prefix is enough, since the decoding rows leave out the detail that follows "llm: decoding
    // model list: ".
    EXPECT_TRUE(platform::StartsWith(cards.error().text(), c.text)) << cards.error().text();
  }
}

}  // namespace
}  // namespace llm
