// Event records decoded straight from simdjson: the fast path of loading a
// session file.
//
// Decode() takes the records the store writes: an object with "seq",
// "type", "time", "surface", "sources" and a Message payload (or none), every
// key in its written case, every member of its expected type. For every
// other line it answers false and the caller reads the line through the
// generic reader (ReadEventRecord, ReadPayload), whose rules are the
// reference: a key in another letter case or given twice, a member of the
// wrong type or out of range, a payload that is not a Message, and any text
// simdjson refuses where the generic reader is lenient (invalid UTF-8, a
// lone surrogate escape, a number beyond a double's range, deep nesting).
// So every line comes out as the generic reader would read it.
//
//   RecordDecoder decoder;  // one per file; not thread-safe
//   DecodedRecord record;
//   if (!decoder.Decode(line, &record)) ... the generic reader ...
//
// DecodePadded() reads the line where it is, without a copy, when the
// caller's buffer holds kRecordPadding readable bytes after it (of any
// value: the next lines, say); DecodeInto() does the same into an Event
// (a log's next one, see Log::ReplayDecoded).
#ifndef VARNOC_INTERNAL_SESSION_RECORD_DECODER_H_
#define VARNOC_INTERNAL_SESSION_RECORD_DECODER_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/session/event.h"

namespace session {

// The bytes DecodePadded may read after a line.
inline constexpr size_t kRecordPadding = 64;

// What Decode gives of a record: the stored sequence number, the type, the
// decoded payload and the surface operation.
struct DecodedRecord {
  Seq seq = 0;
  std::string type;
  Payload payload;
  std::optional<SurfaceOp> surface;
};

class RecordDecoder {
 public:
  RecordDecoder();
  ~RecordDecoder();
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  // True when `line` is an ordinary record, decoded into `*record`; false
  // when it must be read the generic way (`*record` is then unspecified).
  bool Decode(std::string_view line, DecodedRecord* record);
  // Decode for a line followed by kRecordPadding readable bytes.
  bool DecodePadded(std::string_view line, DecodedRecord* record);
  // DecodePadded straight into an event, which saves moving what it holds:
  // the record's seq (as stored), type, payload and surface; the time and
  // the sources are left as they are.
  bool DecodeInto(std::string_view line, Event* event);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace session

#endif  // VARNOC_INTERNAL_SESSION_RECORD_DECODER_H_
