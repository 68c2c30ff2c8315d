// links: llm
// Feeds random bytes to the event-stream reader (and to the reader of whole
// replies), delivered in pieces of a size chosen by the first byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/llm/reply.h"
#include "internal/llm/stream_reader.h"
#include "platform/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 17;  // 0: as much as asked for
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  platform::StringBodyReader stream(body, piece);
  auto response = llm::ConsumeStream(stream, [](const llm::Delta& d) {
    // Every report fills exactly one of its texts.
    if (d.text.empty() == d.reasoning.empty()) std::abort();
  });
  if (response.ok() && response->message.content.empty()) std::abort();

  platform::StringBodyReader whole(body, piece);
  auto reply = llm::ConsumeBufferedResponse(whole);
  if (reply.ok() && reply->message.content.empty()) std::abort();
  return 0;
}
