/*
 * Checks tag stripping, white space folding, title extraction and character references, mostly
 * with tables of inputs and expected outputs. The last test builds pages by hand and runs the
 * steps together as Text and Title do.
 */
#include "internal/webfetch/markup.h"

#include <gtest/gtest.h>

#include "internal/webfetch/entities.h"
#include "internal/webfetch/fetch.h"

namespace webfetch {
namespace {

TEST(StripMarkupTest, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "<scripts>" is dropped as a script, and "</scripts>" ends it because "</script" is a prefix of
  // it. In "</script" without a ">" the closing tag itself is unfinished, so everything from the
  // opening tag on is lost.
  const Case cases[] = {
      {"<p>Hello</p><p>World</p>", "HelloWorld"},
      {"plain text", "plain text"},
      {"a < b and c > d", "a  d"},
      {"before<!-- note -->after", "beforeafter"},
      {"before<!-->after", "beforeafter"},
      {"before<!-- never closed <p>x</p>", "before"},
      {"a<script>var x = '<p>';</script>b", "ab"},
      {"a<SCRIPT type=x>evil()</ScRiPt >b", "ab"},
      {"a<script>never closed", "a"},
      {"a<script>x</script", "a"},
      {"a<scripts>x</scripts>b", "ab"},
      {"a<style>p{}</style><noscript>n</noscript><template>t</template>b", "ab"},
      {"a<svg><text>t</text></svg><iframe src=x>i</iframe>b", "ab"},
      {"a<b>bold</b> &amp; <i>it</i>", "abold &amp; it"},
      {"tail <unclosed", "tail "},
  };
  for (const Case& c : cases) EXPECT_EQ(StripMarkup(c.in), c.out) << c.in;
}

TEST(StripMarkupTest, Helpers) {
  EXPECT_EQ(BlockedElement("<script src=x>"), "script");
  EXPECT_EQ(BlockedElement("<StYlE>"), "style");
  EXPECT_EQ(BlockedElement("<scriptx"), "script");
  EXPECT_EQ(BlockedElement("<span>"), "");
  EXPECT_EQ(BlockedElement("script"), "");
  EXPECT_EQ(IndexOfClose("abc</SCRIPT>", "script"), 3);
  EXPECT_EQ(IndexOfClose("abc</scrip", "script"), -1);
}

TEST(CollapseTest, ReferencesAndWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Folding sees the decoded text, so "&nbsp;&#160;" becomes one blank. Bytes that are not UTF-8
  // become one U+FFFD each.
  const Case cases[] = {
      {"&amp; &#38; &#x26; &#X26;", "& & & &"},
      {"  a \t\n b\xc2\xa0\xc2\xa0 c  ", "a b c"},
      {"x&nbsp;&#160;y", "x y"},
      {"{\n  \"a\": 1,\n  \"b\": [\n    2\n  ]\n}", "{ \"a\": 1, \"b\": [ 2 ] }"},
      {"caf\xe9 cr\xe8me",
       "caf\xef\xbf\xbd cr\xef\xbf\xbd"
       "me"},
      {"\u2003em\u3000space\u2028", "em space"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Collapse(c.in), c.out) << c.in;
}

TEST(EntitiesTest, TableIsComplete) {
  EXPECT_EQ(kNamedReferenceCount, 2231u);
  for (size_t i = 1; i < kNamedReferenceCount; ++i) {
    // A strict comparison, so the names are sorted and none occurs twice.
    ASSERT_LT(std::string_view(kNamedReferences[i - 1].name),
              std::string_view(kNamedReferences[i].name));
  }
  const NamedReference* longest = FindNamedReference("CounterClockwiseContourIntegral;");
  ASSERT_NE(longest, nullptr);
  EXPECT_EQ(longest->first, 0x2233u);
  // The form without the semicolon is an entry of its own.
  EXPECT_EQ(FindNamedReference("amp")->first, U'&');
  EXPECT_EQ(FindNamedReference("bogus;"), nullptr);
}

TEST(EntitiesTest, Decoding) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "&notit;" is no known name, so the known start "&not" is decoded and "it;" stays. Zero, a
  // surrogate and numbers beyond 0x10FFFF give U+FFFD, while 128 gives the euro sign. A reference
  // without digits or with an unknown name is left as written.
  const Case cases[] = {
      {"&lt;p&gt;", "<p>"},
      {"&AMP; &amp &ampx", "& & &x"},
      {"&notin; &notit; &not", "\u2209 \u00acit; \u00ac"},
      {"&NotEqualTilde;", "\u2242\u0338"},
      {"&fjlig;", "fj"},
      {"&eacute;&Eacute;", "\u00e9\u00c9"},
      {"&#0; &#xD800; &#x110000; &#99999999999;", "\ufffd \ufffd \ufffd \ufffd"},
      {"&#128; &#x9f; &#x81;", "\u20ac \u0178 \u0081"},
      {"&#65&#x42;C", "ABC"},
      {"&#; &#x; &# &; & &unknown; &", "&#; &#x; &# &; & &unknown; &"},
      {"AT&T", "AT&T"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeCharacterReferences(c.in), c.out) << c.in;
}

TEST(ExtractTagTest, Title) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The search runs on the raw text, so a title inside a script string is found too.
  const Case cases[] = {
      {"<html><head><TITLE lang=en>  Docs &amp; more\n</title>", "Docs & more"},
      {"<title>line one\nline two</title>", "line one\nline two"},
      {"<p>no title here</p>", ""},
      {"<title>never closed", ""},
      {"<title", ""},
      {"<script>document.write('<title>From script</title>')</script>", "From script"},
      {"<title></title>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractTag(c.in, "title"), c.out) << c.in;
}

TEST(PageTest, TextAndTitleByKind) {
  Page html{"http://x/", 200, "html", "<title>T</title><p>Hello&nbsp;<b>big</b>   world</p>",
            false};
  // The tags around "big" leave no gap of their own; the blanks come from "&nbsp;" and from the
  // three spaces, which fold into one.
  EXPECT_EQ(html.Text(), "THello big world");
  EXPECT_EQ(html.Title(), "T");
  Page text{"http://x/", 200, "text", "<title>T</title>\n  raw  text", false};
  // A "text" page keeps its tags, but its white space is still collapsed.
  EXPECT_EQ(text.Text(), "<title>T</title> raw text");
  EXPECT_EQ(text.Title(), "");
  // A single-byte encoding: markup is found at the right places, the bytes
  // that are not UTF-8 become U+FFFD.
  Page latin1{"http://x/", 200, "html",
              "<p>Gr\xfc\xdf"
              "e</p><p>\xe0 bient\xf4t</p>",
              false};
  // The four bytes fc, df, e0 and f4 each give one U+FFFD. The literal is split after \xdf because
  // the following "e" would be read as another hexadecimal digit.
  EXPECT_EQ(latin1.Text(), "Gr\ufffd\ufffde\ufffd bient\ufffdt");
}

}  // namespace
}  // namespace webfetch
