// Parts of the HTTP client that need no network: status phrases, header
// fields, request checks and the line reader. The exchanges themselves are
// tested against a loopback server in internal/llm/http_transport_test.cc.
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"

namespace platform {
namespace {

TEST(HttpStatusTextTest, StandardPhrases) {
  EXPECT_EQ(HttpStatusText(200), "OK");
  EXPECT_EQ(HttpStatusText(404), "Not Found");
  EXPECT_EQ(HttpStatusText(429), "Too Many Requests");
  EXPECT_EQ(HttpStatusText(500), "Internal Server Error");
  EXPECT_EQ(HttpStatusText(418), "I'm a teapot");
  EXPECT_EQ(HttpStatusText(299), "");
  EXPECT_EQ(HttpStatusText(0), "");
  EXPECT_EQ(HttpStatusText(-1), "");
}

TEST(HttpHeadersTest, SetReplacesIgnoringCase) {
  HttpHeaders h;
  h.Add("Accept", "a");
  h.Add("accept", "b");
  h.Add("X-Other", "c");
  EXPECT_EQ(h.Values("ACCEPT"), (std::vector<std::string>{"a", "b"}));
  h.Set("ACCEPT", "text/event-stream");
  EXPECT_EQ(h.Values("accept"), (std::vector<std::string>{"text/event-stream"}));
  EXPECT_EQ(h.Get("x-other"), "c");
  EXPECT_TRUE(h.Has("X-OTHER"));
  h.Remove("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.Get("X-Other"), "");
}

TEST(NewHttpRequestTest, ChecksMethodAndAddress) {
  struct Case {
    std::string method, url, error;
  };
  const std::vector<Case> cases = {
      {"POST", "http://127.0.0.1:8080/v1/chat", ""},
      {"GET", "https://example.com", ""},
      {"GE T", "http://x/", "invalid method \"GE T\""},
      {"", "http://x/", "invalid method \"\""},
      {"GET", "ftp://x/", "parse \"ftp://x/\": unsupported protocol scheme \"ftp\""},
      {"GET", "not a url", "parse \"not a url\": "},
      {"GET", "/relative/path", "parse \"/relative/path\": "},
      {"GET", std::string("http://x/\0y", 11), "parse \"http://x/\\x00y\": "},
  };
  for (const Case& c : cases) {
    Result<HttpRequest> r = NewHttpRequest(c.method, c.url, std::string("body"));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().text();
      EXPECT_EQ(r->method, c.method);
      EXPECT_EQ(r->url, c.url);
      EXPECT_EQ(r->body, "body");
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_TRUE(StartsWith(r.error().text(), c.error)) << r.error().text();
    }
  }
}

std::vector<std::string> AllLines(const std::string& data, size_t piece, size_t initial, size_t max,
                                  Error* err) {
  StringBodyReader body(data, piece);
  LineReader reader(&body, initial, max);
  std::vector<std::string> lines;
  while (reader.Next()) lines.emplace_back(reader.line());
  *err = reader.error();
  return lines;
}

TEST(LineReaderTest, SplitsLines) {
  struct Case {
    std::string data;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {"a\rb\n", {"a\rb"}},  // a carriage return inside a line stays
      {"tail\r", {"tail"}},
  };
  for (size_t piece : {0, 1, 3}) {
    for (const Case& c : cases) {
      Error err;
      EXPECT_EQ(AllLines(c.data, piece, 16, 1024, &err), c.lines) << Quote(c.data) << " " << piece;
      EXPECT_FALSE(err);
    }
  }
}

TEST(LineReaderTest, GrowsUpToTheMaximum) {
  const size_t max = 1000;
  std::string exact(max, 'x');
  Error err;
  // A line of exactly the maximum, fed in small pieces through a buffer that
  // must grow several times.
  std::vector<std::string> lines = AllLines(exact + "\nnext\n", 7, 16, max, &err);
  EXPECT_FALSE(err);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], exact);
  EXPECT_EQ(lines[1], "next");
  // Also at the end of the body without a line feed.
  lines = AllLines(exact, 0, 16, max, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(lines, std::vector<std::string>{exact});

  // One byte more is too long, with or without the line feed; the lines
  // before it are read.
  for (const std::string& tail : {std::string("\n"), std::string("")}) {
    lines = AllLines("first\n" + exact + "y" + tail, 5, 16, max, &err);
    EXPECT_TRUE(err.Is(ErrLineTooLong())) << err.text();
    EXPECT_EQ(lines, std::vector<std::string>{"first"});
  }
}

TEST(LineReaderTest, KeepsPaddingAfterEveryLine) {
  const size_t padding = 64;
  // A line that fills the first buffer exactly, one that makes it grow
  // twice, an empty one and a last one without a line feed.
  const std::string data = std::string(15, 'a') + "\n" + std::string(40, 'b') + "\r\n\nc\nlast";
  const std::vector<std::string> want = {std::string(15, 'a'), std::string(40, 'b'), "", "c",
                                         "last"};
  for (size_t piece : {0, 1, 5, 16}) {
    StringBodyReader body(data, piece);
    LineReader reader(&body, 16, 1024, padding);
    std::vector<std::string> lines;
    while (reader.Next()) {
      lines.emplace_back(reader.line());
      // Every padding byte can be read (AddressSanitizer checks).
      const volatile char* after = reader.line().data() + reader.line().size();
      for (size_t i = 0; i < padding; i++) (void)after[i];
    }
    EXPECT_FALSE(reader.error()) << reader.error().text();
    EXPECT_EQ(lines, want) << piece;
  }
  // The padding does not count towards the longest line.
  StringBodyReader body(std::string(100, 'x') + "y\n", 7);
  LineReader reader(&body, 16, 100, padding);
  EXPECT_FALSE(reader.Next());
  EXPECT_TRUE(reader.error().Is(ErrLineTooLong())) << reader.error().text();
}

class FailingBody : public BodyReader {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    if (!sent_) {
      sent_ = true;
      std::memcpy(buf, "ok\npart", 7);
      return size_t{7};
    }
    return Error::New("connection reset");
  }

 private:
  bool sent_ = false;
};

TEST(LineReaderTest, ReportsReadFailures) {
  FailingBody body;
  LineReader reader(&body, 64, 1024);
  ASSERT_TRUE(reader.Next());
  EXPECT_EQ(reader.line(), "ok");
  EXPECT_FALSE(reader.Next());
  EXPECT_EQ(reader.error().text(), "connection reset");
  EXPECT_FALSE(reader.Next());
}

TEST(HttpResponseTest, ReadAtMostStopsAtTheLimit) {
  HttpResponse res(200, HttpHeaders(), std::make_unique<StringBodyReader>("0123456789", 3));
  std::string out;
  EXPECT_FALSE(res.ReadAtMost(5, &out));
  EXPECT_EQ(out, "01234");
  EXPECT_FALSE(res.ReadAtMost(100, &out));
  EXPECT_EQ(out, "0123456789");
}

}  // namespace
}  // namespace platform
