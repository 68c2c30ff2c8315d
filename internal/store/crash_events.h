// The events that the crash test's child process appends: event i of the
// session is a user message whose text is CrashEventText(i). Every fourth
// one is large, so that a kill can land inside its write.
#ifndef VARNOC_INTERNAL_STORE_CRASH_EVENTS_H_
#define VARNOC_INTERNAL_STORE_CRASH_EVENTS_H_

#include <cstdint>
#include <string>

namespace store {

inline std::string CrashEventText(int64_t i) {
  std::string text = "event " + std::to_string(i) + " ";
  size_t pad = i % 4 == 3 ? 8 * 1024 + static_cast<size_t>(i) : static_cast<size_t>(i % 97);
  text.append(pad, static_cast<char>('a' + i % 26));
  return text;
}

}  // namespace store

#endif  // VARNOC_INTERNAL_STORE_CRASH_EVENTS_H_
