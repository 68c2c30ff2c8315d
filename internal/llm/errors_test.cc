/*
 * Checks the texts and classifications that ResponseError, ClassifyErrorObject and EventError give
 * for sample bodies. Three tables drive parameterized tests: answers that must stay plain errors,
 * 429 answers that must carry a ServiceError, and error objects with the code each one maps to.
 * Single tests cover what the tables leave out: length limits, usage windows and status phrases.
 * Expected texts are mostly written out in full, so a change of wording in the code under test
 * shows up here as a failure.
 */
#include "internal/llm/errors.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/error.h"

namespace llm {
namespace {

// One failed answer and the exact error text it must give. `name` becomes part of the test's name,
// so it must be unique in its table and hold only letters, digits and underscores.
struct ResponseCase {
  std::string name;
  int status;
  std::string content_type;
  std::string body;
  std::string want_text;
};

// GoogleTest finds this overload by argument type and uses it to show the parameter; without it
// the struct would be printed as raw bytes.
void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class ResponseErrorTextTest : public testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseErrorTextTest, GivesPlainErrorWithDetail) {
  const ResponseCase& c = GetParam();
  platform::Error err = ResponseError(kServiceModelCalls, c.status, c.content_type, c.body);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), c.want_text);
  // The text alone would not tell a plain error from a 429's ServiceError, whose display has the
  // same form, so the absence of a ServiceError is checked separately.
  EXPECT_EQ(FindServiceError(err), nullptr);
}

// A std::string, so that a literal can be joined to it with +. It repeats the sentence from
// HtmlDetail after the status phrase.
const std::string kHtmlTail = ". The gateway returned an HTML error page. Please retry shortly.";

// The 429 rows show that the status alone does not make a ServiceError: "auth" is classified, but
// as access denied, which is not resumable. In BlankMembersSkipped the message and code are only
// spaces and the type is a number, so the status phrase is all that remains. AllFourKeysInOrder
// lists the members backwards in the body to prove that the output order is fixed by the code.
// Status 599 has no standard phrase and shows the "Request failed" fallback.
INSTANTIATE_TEST_SUITE_P(
    Answers, ResponseErrorTextTest,
    testing::Values(
        ResponseCase{"PlainText429", 429, "text/plain", "  too many\n",
                     "llm: Varnoc AI returned 429: too many"},
        ResponseCase{"InvalidRequest429IsPlain", 429, "application/json",
                     R"({"error":{"message":"no","type":"invalid_request_error"}})",
                     "llm: Varnoc AI returned 429: no; type=invalid_request_error"},
        ResponseCase{"Classified429OtherThanLimits", 429, "", R"({"error":{"code":"auth"}})",
                     "llm: Varnoc AI returned 429: Too Many Requests; code=auth"},
        ResponseCase{"HtmlPage", 500, "", "<!DOCTYPE html><html><body>oops</body></html>",
                     "llm: Varnoc AI returned 500: Internal Server Error" + kHtmlTail},
        ResponseCase{"HtmlContentTypeAnyBody", 502, "Text/HTML; charset=utf-8", "fine words",
                     "llm: Varnoc AI returned 502: Bad Gateway" + kHtmlTail},
        ResponseCase{"MarkupInsidePlainText", 503, "text/plain", "upstream said </p> bye",
                     "llm: Varnoc AI returned 503: Service Unavailable" + kHtmlTail},
        ResponseCase{"LessThanNotMarkup", 400, "text/plain", "a < b and 3<4",
                     "llm: Varnoc AI returned 400: a < b and 3<4"},
        ResponseCase{"EscapedMarkupInMessage", 400, "application/json",
                     R"({"error":{"message":"\u003cb\u003ehi\u003c/b\u003e"}})",
                     "llm: Varnoc AI returned 400: Bad Request" + kHtmlTail},
        ResponseCase{"AuthError", 401, "application/json",
                     R"({"error":{"message":"bad key","type":"auth_error"}})",
                     "llm: Varnoc AI returned 401: bad key; type=auth_error"},
        ResponseCase{
            "AllFourKeysInOrder", 400, "",
            R"({"error":{"resets_at":"r","window":"w","type":"t","code":"c","message":"m"}})",
            "llm: Varnoc AI returned 400: m; code=c; type=t; window=w; resets_at=r"},
        ResponseCase{"BlankMembersSkipped", 400, "",
                     R"({"error":{"message":"  ","code":" ","type":7}})",
                     "llm: Varnoc AI returned 400: Bad Request"},
        ResponseCase{"ErrorString", 400, "", R"({"error":"boom happened"})",
                     "llm: Varnoc AI returned 400: boom happened"},
        ResponseCase{"ErrorNumber", 400, "", R"({"error":42})",
                     "llm: Varnoc AI returned 400: Bad Request"},
        ResponseCase{"NoErrorMemberUsesBody", 403, "", R"({"message":"nope","code":"x"})",
                     "llm: Varnoc AI returned 403: nope; code=x"},
        ResponseCase{"JsonList", 500, "", R"([{"message":"x"}])",
                     "llm: Varnoc AI returned 500: Internal Server Error"},
        ResponseCase{"BrokenJsonObject", 500, "", R"({"message": )",
                     "llm: Varnoc AI returned 500: Internal Server Error"},
        ResponseCase{"EmptyBody", 404, "", "", "llm: Varnoc AI returned 404: Not Found"},
        ResponseCase{"UnknownStatusEmptyBody", 599, "", " \n",
                     "llm: Varnoc AI returned 599: Request failed"},
        ResponseCase{"WhiteSpaceCollapsed", 400, "", "line one\n\n\t line   two",
                     "llm: Varnoc AI returned 400: line one line two"},
        ResponseCase{"MessageWhiteSpaceCollapsed", 400, "",
                     R"({"error":{"message":"  spaced\n out  "}})",
                     "llm: Varnoc AI returned 400: spaced out"}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return info.param.name; });

// An empty body leaves only the status phrase as detail, so the service name is the part of the
// text under test.
TEST(ResponseErrorTest, NamesTheService) {
  EXPECT_EQ(ResponseError(kServiceModelList, 500, "", "").text(),
            "llm: model list returned 500: Internal Server Error");
}

TEST(ResponseErrorTest, CutsLongDetailsByCodePoints) {
  struct Case {
    size_t runes;
    std::string want_detail;
  };
  // Two bytes in UTF-8 but one code point. 512 of them take 1024 bytes, so a limit counted in
  // bytes would wrongly shorten the 512 row; even 600 take just 1200 bytes, well inside the
  // default body limit.
  std::string e_acute = "\xc3\xa9";
  auto repeat = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += e_acute;
    return s;
  };
  // 512 is the longest detail left whole. At 513 the result drops to 509 characters plus "...",
  // which is 512 again.
  for (const Case& c :
       {Case{600, repeat(509) + "..."}, Case{512, repeat(512)}, Case{513, repeat(509) + "..."}}) {
    platform::Error err = ResponseError(kServiceModelCalls, 400, "", repeat(c.runes));
    EXPECT_EQ(err.text(), "llm: Varnoc AI returned 400: " + c.want_detail) << c.runes;
  }
}

TEST(ResponseErrorTest, ReadsOnlyTheBodyLimit) {
  struct Case {
    int limit;
    std::string want;
  };
  // The digits mark the start of the body, so the expected text shows that the front is what is
  // kept. With limit 10 exactly the digits remain; with 0 or -1 the default of 4096 bytes applies,
  // and the detail is then shortened by the separate 512-character rule.
  std::string body(5000, 'a');
  body.replace(0, 10, "0123456789");
  for (const Case& c : {Case{10, "0123456789"}, Case{0, body.substr(0, 509) + "..."},
                        Case{-1, body.substr(0, 509) + "..."}}) {
    EXPECT_EQ(ResponseError(kServiceModelCalls, 400, "", body, c.limit).text(),
              "llm: Varnoc AI returned 400: " + c.want)
        << c.limit;
  }
  // The default limit is 4096 bytes: markup after it is never seen.
  std::string late_markup = std::string(4096, 'x') + "<html>";
  // Had the tag been noticed, the detail would be the fixed sentence, which contains "HTML" in
  // capitals. The tag itself is lower case and cannot cause a match.
  EXPECT_EQ(ResponseError(kServiceModelCalls, 400, "", late_markup).text().find("HTML"),
            std::string::npos);
}

// A 429 body and the whole ServiceError expected from it, including the display text.
struct LimitCase {
  std::string name;
  std::string body;
  ServiceError want;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// Separate from ResponseErrorTextTest because the two demand opposite results from
// FindServiceError.
class ResponseErrorLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(ResponseErrorLimitTest, Gives429ServiceError) {
  const LimitCase& c = GetParam();
  platform::Error err = ResponseError(kServiceModelCalls, 429, "application/json", c.body);
  const ServiceError* got = FindServiceError(err);
  // ASSERT rather than EXPECT, since the next check dereferences the pointer.
  ASSERT_NE(got, nullptr) << err.text();
  EXPECT_EQ(*got, c.want);
  // The error reads as the display text, with the service and status, and not as the friendlier
  // message stored beside it.
  EXPECT_EQ(err.text(), c.want.display);
}

// The arguments follow the order of ServiceError's initializer. Five of the six are strings, so
// swapping two of them would still compile and only fail in the comparison.
ServiceError Want(std::string code, std::string message, bool retry, std::string window,
                  std::string resets_at, std::string display) {
  return ServiceError{std::move(code),   std::move(message),   retry,
                      std::move(window), std::move(resets_at), std::move(display)};
}

// In FiveHourWindow the message gives the reset time in UTC (10:00 at +02:00 is 08:00Z), while the
// display repeats the body's own text with its offset. In OtherWindow "monthly" is not a known
// window: the message stays general and both window fields stay empty, yet the display still lists
// what the body said. RateLimit is the row that expects a retry to be allowed; its body has a
// message, which takes the place of the status phrase in the display.
INSTANTIATE_TEST_SUITE_P(
    Limits, ResponseErrorLimitTest,
    testing::Values(
        LimitCase{
            "FiveHourWindow",
            R"({"error":{"code":"insufficient_quota","type":"quota","window":"h5","resets_at":"2025-03-04T10:00:00+02:00"}})",
            Want("request_limit",
                 "The five-hour allowance cannot cover this request. Resets at "
                 "2025-03-04T08:00:00Z.",
                 false, "h5", "2025-03-04T08:00:00Z",
                 "llm: Varnoc AI returned 429: Too Many Requests; code=insufficient_quota; "
                 "type=quota; window=h5; resets_at=2025-03-04T10:00:00+02:00")},
        LimitCase{
            "OtherWindow",
            R"({"error":{"code":"insufficient_quota","type":"quota","window":"monthly","resets_at":"2025-03-04T10:00:00+02:00"}})",
            Want("request_limit",
                 "The request limit has been reached. Check account limits before retrying.", false,
                 "", "",
                 "llm: Varnoc AI returned 429: Too Many Requests; code=insufficient_quota; "
                 "type=quota; window=monthly; resets_at=2025-03-04T10:00:00+02:00")},
        LimitCase{"RateLimit", R"({"error":{"message":"slow down","code":"rate_limit_exceeded"}})",
                  Want("temporary_rate_limit",
                       "Request traffic is temporarily limited. Retry after current requests "
                       "finish or the rate window resets.",
                       true, "", "",
                       "llm: Varnoc AI returned 429: slow down; code=rate_limit_exceeded")}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

// An error object body and the code it must map to, with no HTTP status involved.
struct ClassifyCase {
  std::string name;
  std::string body;
  std::string want_code;  // empty: no error
};

void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class ClassifyTest : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, FirstMatchingRowWins) {
  const ClassifyCase& c = GetParam();
  platform::Error err = EventError(c.body);
  // Both entry points must agree that there is nothing to report: EventError with an empty error,
  // ClassifyErrorObject with no value.
  if (c.want_code.empty()) {
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(ClassifyErrorObject(c.body).has_value());
    return;
  }
  const ServiceError* got = FindServiceError(err);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->code, c.want_code);
  // Message and retry flag are compared with a fresh ServiceError of the same code, so their
  // wording is not fixed here. This holds because no row of the table names a window, which would
  // replace the message.
  ServiceError row = NewServiceError(c.want_code);
  EXPECT_EQ(got->message, row.message);
  EXPECT_EQ(got->can_retry, row.can_retry);
  // Only ResponseError fills the display; without one, the error's text is the service name
  // followed by the message.
  EXPECT_EQ(got->display, "");
  EXPECT_EQ(err.text(), "Varnoc AI: " + row.message);
}

// Several rows fit more than one group of words and so pin the order: "quota" with "rate_limit"
// must give request_limit, and "invalid_api_key" with "invalid_request_error" must give
// access_denied. Others show where words are not looked for: "quota" in the message, in a bare
// string or inside a list does not count, and the result is service_unavailable. The upper-case
// rows depend on the text being lowered before matching. The last five rows have no usable "error"
// member, so no error comes back.
INSTANTIATE_TEST_SUITE_P(
    Objects, ClassifyTest,
    testing::Values(
        ClassifyCase{"Quota", R"({"error":{"code":"insufficient_quota"}})", "request_limit"},
        ClassifyCase{"QuotaBeforeRateLimit", R"({"error":{"code":"quota","type":"rate_limit"}})",
                     "request_limit"},
        ClassifyCase{"RateLimitType", R"({"error":{"type":"rate_limit_error"}})",
                     "temporary_rate_limit"},
        ClassifyCase{"ConcurrencyLimit", R"({"error":{"code":"concurrency_limit"}})",
                     "temporary_rate_limit"},
        ClassifyCase{"ApiKeyUnderInvalidRequest",
                     R"({"error":{"code":"invalid_api_key","type":"invalid_request_error"}})",
                     "access_denied"},
        ClassifyCase{"Permission", R"({"error":{"code":"permission_denied"}})", "access_denied"},
        ClassifyCase{"AccessDenied", R"({"error":{"type":"access_denied"}})", "access_denied"},
        ClassifyCase{"OAuth", R"({"error":{"type":"oauth_failure"}})", "access_denied"},
        ClassifyCase{
            "ContextLength",
            R"({"error":{"code":"context_length_exceeded","type":"invalid_request_error"}})",
            "context_limit"},
        ClassifyCase{"ContextWindowUpperCase", R"({"error":{"code":"CONTEXT_WINDOW"}})",
                     "context_limit"},
        ClassifyCase{"InvalidRequest", R"({"error":{"type":"invalid_request_error"}})",
                     "invalid_request"},
        ClassifyCase{"InvalidArgument", R"({"error":{"code":"INVALID_ARGUMENT"}})",
                     "invalid_request"},
        ClassifyCase{"NoWords", R"({"error":{"code":"server_error","message":"quota"}})",
                     "service_unavailable"},
        ClassifyCase{"EmptyObject", R"({"error":{}})", "service_unavailable"},
        ClassifyCase{"ErrorString", R"({"error":"quota"})", "service_unavailable"},
        ClassifyCase{"CodeNotString", R"({"error":{"code":5,"type":["quota"]}})",
                     "service_unavailable"},
        ClassifyCase{"NullError", R"({"error":null})", ""},
        ClassifyCase{"NoErrorMember", R"({"choices":[]})", ""},
        ClassifyCase{"List", R"([{"error":{}}])", ""}, ClassifyCase{"NotJson", "data: nope", ""},
        ClassifyCase{"Empty", "", ""}),
    [](const testing::TestParamInfo<ClassifyCase>& info) { return info.param.name; });

// Follows the window and reset time of a quota error into the ServiceError's fields and message.
TEST(EventErrorTest, WindowForms) {
  struct Case {
    std::string window;
    // Inserted into the body as it stands, so a string needs its own quotes; 1741082400 without
    // them tests a number, which is ignored.
    std::string resets_at;  // JSON value
    std::string want_window;
    std::string want_resets_at;
    std::string want_message;
  };
  const std::string general =
      "The request limit has been reached. Check account limits before retrying.";
  // The weekly row crosses midnight: 23:30:15.250 on the 9th at -01:00 is 00:30:15Z on the 10th,
  // and the fraction is dropped. "next monday" is a string but not a time, so the window survives
  // without a reset. "H5" fails because windows are compared case-sensitively, unlike codes; for
  // an unknown window even a valid reset time is discarded.
  const Case cases[] = {
      {"h5", R"("2025-03-04T10:00:00+02:00")", "h5", "2025-03-04T08:00:00Z",
       "The five-hour allowance cannot cover this request. Resets at 2025-03-04T08:00:00Z."},
      {"weekly", R"("2025-03-09T23:30:15.250-01:00")", "weekly", "2025-03-10T00:30:15Z",
       "The weekly allowance cannot cover this request. Resets at 2025-03-10T00:30:15Z."},
      {"weekly", R"("next monday")", "weekly", "",
       "The weekly allowance cannot cover this request."},
      {"h5", "1741082400", "h5", "", "The five-hour allowance cannot cover this request."},
      {"H5", R"("2025-03-04T10:00:00Z")", "", "", general},
      {"monthly", R"("2025-03-04T10:00:00Z")", "", "", general},
      {"", R"("2025-03-04T10:00:00Z")", "", "", general},
  };
  for (const Case& c : cases) {
    std::string body = R"({"error":{"code":"quota_exceeded","window":")" + c.window +
                       R"(","resets_at":)" + c.resets_at + "}}";
    std::optional<ServiceError> got = ClassifyErrorObject(body);
    // The body is added to each failure message, since all rows run in one test and have no names
    // of their own.
    ASSERT_TRUE(got.has_value()) << body;
    EXPECT_EQ(got->code, "request_limit") << body;
    EXPECT_EQ(got->window, c.want_window) << body;
    EXPECT_EQ(got->resets_at, c.want_resets_at) << body;
    EXPECT_EQ(got->message, c.want_message) << body;
  }
}

// The window and time here would be accepted for a quota error. With "rate_limit" the function
// returns before it looks at them, so both fields stay empty.
TEST(EventErrorTest, WindowIsReadOnlyForRequestLimits) {
  std::optional<ServiceError> got = ClassifyErrorObject(
      R"({"error":{"code":"rate_limit","window":"h5","resets_at":"2025-03-04T10:00:00Z"}})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->code, "temporary_rate_limit");
  EXPECT_EQ(got->window, "");
  EXPECT_EQ(got->resets_at, "");
}

// 299 and -1 have no standard phrase and give an empty text, the case in which ResponseError
// writes "Request failed" instead.
TEST(StatusTextTest, StandardPhrases) {
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(299), "");
  EXPECT_EQ(StatusText(-1), "");
}

}  // namespace
}  // namespace llm
