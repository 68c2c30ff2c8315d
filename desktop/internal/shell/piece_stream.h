// A GInputStream fed piece by piece: the body of a streamed answer to the
// web view. WebKit reads it asynchronously on the main thread; a read waits
// until the next piece is pushed or the end is marked, so every flushed
// piece reaches the page as soon as it is pushed.
//
//   GInputStream* body = NewPieceStream([exchange] { exchange->Abandon(); });
//   PushPiece(body, "event: started\n...");   // main thread only
//   EndPieces(body);
//
// When the reader gives up before the end (WebKit cancels the pending read
// and closes the stream when the page aborts the request), `abandoned` is
// called once, on the main thread. Every function here is for the main
// thread alone; no read ever blocks a thread.
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_PIECE_STREAM_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_PIECE_STREAM_H_

#include <gio/gio.h>

#include <functional>
#include <string>

namespace shell {

// A new stream (one reference, owned by the caller).
GInputStream* NewPieceStream(std::function<void()> abandoned);

// Appends bytes; nothing once the stream was closed or ended.
void PushPiece(GInputStream* stream, std::string bytes);

// Marks the end: reads give 0 once the pushed bytes are read.
void EndPieces(GInputStream* stream);

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_PIECE_STREAM_H_
