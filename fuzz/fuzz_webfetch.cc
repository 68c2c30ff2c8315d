// links: webfetch
// Random page bodies and addresses through the fetcher's text and address
// handling: nothing may crash, collapsed text is valid UTF-8 without blanks
// at its ends, an accepted address survives its serialised form, and framed
// text holds exactly one closing envelope tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/webfetch/entities.h"
#include "internal/webfetch/fetch.h"
#include "internal/webfetch/frame.h"
#include "internal/webfetch/markup.h"
#include "internal/webfetch/public_address.h"
#include "internal/webfetch/url_rules.h"
#include "platform/netaddr.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string text = webfetch::Collapse(webfetch::StripMarkup(input));
  if (!platform::IsValidUTF8(text)) std::abort();
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) std::abort();
  (void)webfetch::ExtractTag(input, "title");
  (void)webfetch::DecodeCharacterReferences(input);

  std::string framed = webfetch::Frame("webfetch", input);
  if (framed.find("</untrusted-content>") != framed.rfind("</untrusted-content>")) std::abort();

  auto url = webfetch::ParseURL(input);
  if (url.ok()) {
    auto again = webfetch::ParseURL(url->String());
    if (!again.ok() || again->String() != url->String()) std::abort();
    (void)webfetch::OriginOf(*url);
  }
  if (auto ip = platform::ParseIp(input)) {
    (void)webfetch::IsPublic(*ip);
    auto round = platform::ParseIp(ip->ToString());
    if (!round || *round != *ip) std::abort();
  }
  if (auto ip = platform::ParseIPv4Numeric(input)) (void)webfetch::IsPublic(*ip);
  return 0;
}
