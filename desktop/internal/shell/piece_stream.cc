/*
 * Implements a GInputStream over a queue of strings held in PieceState. PushPiece and EndPieces
 * change the state and call Deliver, which answers a read that ReadAsync had to park; a read that
 * finds bytes is answered at once through Take. Cancelling goes from OnCancelled through an idle
 * source to AnswerCancelled, and that path, like closing, ends in ReportAbandoned. The state has
 * no lock, so everything that touches it belongs on the main thread.
 */
#include "desktop/internal/shell/piece_stream.h"

#include <cstring>
#include <deque>
#include <utility>

namespace shell {
namespace {

struct PieceState {
  std::deque<std::string> pieces;
  size_t offset = 0;  // bytes of pieces.front() already read
  bool ended = false;
  bool closed = false;
  bool abandoned_reported = false;
  std::function<void()> abandoned;

  // The read that waits for bytes.
  GTask* pending = nullptr;
  // The reader's own memory, which must stay valid until the read is answered.
  void* buffer = nullptr;
  gsize count = 0;
  GCancellable* cancellable = nullptr;
  // 0 while no handler is connected.
  gulong cancel_handler = 0;
};

}  // namespace
}  // namespace shell

extern "C" {

struct VarnocPieceStream {
  GInputStream parent_instance;
  shell::PieceState* state;
};

struct VarnocPieceStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(VarnocPieceStream, varnoc_piece_stream, G_TYPE_INPUT_STREAM)

}  // extern "C"

namespace shell {
namespace {

PieceState* StateOf(gpointer stream) {
  return G_TYPE_CHECK_INSTANCE_CAST(stream, varnoc_piece_stream_get_type(), VarnocPieceStream)
      ->state;
}

// Copies what is there, up to `count` bytes.
gssize Take(PieceState* s, void* buffer, gsize count) {
  gsize copied = 0;
  auto* out = static_cast<char*>(buffer);
  while (copied < count && !s->pieces.empty()) {
    const std::string& front = s->pieces.front();
    // One read may span pieces: with "abc" and "defgh" queued and a count of 6, it copies 3 bytes,
    // then min(3, 5) = 3, and leaves `offset` at 3 so that the next read starts at "gh".
    gsize n = std::min<gsize>(count - copied, front.size() - s->offset);
    std::memcpy(out + copied, front.data() + s->offset, n);
    copied += n;
    s->offset += n;
    if (s->offset == front.size()) {
      s->pieces.pop_front();
      s->offset = 0;
    }
  }
  return static_cast<gssize>(copied);
}

void ReportAbandoned(PieceState* s) {
  // Once the end is marked nothing is reported, even if pieces are still unread. The flag is set
  // before the call, so a callback that closes the stream cannot cause a second report.
  if (s->ended || s->abandoned_reported) return;
  s->abandoned_reported = true;
  if (s->abandoned) s->abandoned();
}

// Takes the waiting read off the state, disconnected from its cancellable.
GTask* DetachPending(PieceState* s) {
  GTask* task = s->pending;
  s->pending = nullptr;
  if (s->cancellable != nullptr) {
    // Disconnecting waits for a handler that is still running, so doing this inside OnCancelled
    // would wait for itself.
    if (s->cancel_handler != 0) g_cancellable_disconnect(s->cancellable, s->cancel_handler);
    g_object_unref(s->cancellable);
    s->cancellable = nullptr;
    s->cancel_handler = 0;
  }
  return task;
}

// Answers the waiting read when there is something to answer.
void Deliver(PieceState* s) {
  if (s->pending == nullptr) return;
  if (s->pieces.empty() && !s->ended && !s->closed) return;
  void* buffer = s->buffer;
  gsize count = s->count;
  // The read leaves the state before it is answered, because answering may run the reader's
  // callback at once, and that may start the next read.
  GTask* task = DetachPending(s);
  g_task_return_int(task, Take(s, buffer, count));
  g_object_unref(task);
}

// On the main thread, after the waiting read's cancellable fired.
gboolean AnswerCancelled(gpointer stream) {
  PieceState* s = StateOf(stream);
  // The read may have been answered before this turn, and another one parked; then there is
  // nothing pending, or its cancellable is not cancelled, and it is left alone.
  if (s->pending != nullptr && s->cancellable != nullptr &&
      g_cancellable_is_cancelled(s->cancellable)) {
    GTask* task = DetachPending(s);
    g_task_return_error_if_cancelled(task);
    g_object_unref(task);
    ReportAbandoned(s);
  }
  return G_SOURCE_REMOVE;
}

// May run on any thread, inside g_cancellable_cancel: the answer waits for
// the main loop, where the handler can also be disconnected.
void OnCancelled(GCancellable*, gpointer stream) {
  g_idle_add_full(G_PRIORITY_DEFAULT, AnswerCancelled, g_object_ref(stream), g_object_unref);
}

void ReadAsync(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
               GAsyncReadyCallback callback, gpointer user_data) {
  PieceState* s = StateOf(stream);
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  if (g_task_return_error_if_cancelled(task)) {
    g_object_unref(task);
    ReportAbandoned(s);
    return;
  }
  gssize n = Take(s, buffer, count);
  // A reader takes 0 bytes for the end of the stream, so an empty queue on an open stream must
  // park the read instead.
  if (n > 0 || s->ended || s->closed || count == 0) {
    g_task_return_int(task, n);
    g_object_unref(task);
    return;
  }
  // The task's reference passes to the state; Deliver or AnswerCancelled releases it.
  s->pending = task;
  s->buffer = buffer;
  s->count = count;
  if (cancellable != nullptr) {
    s->cancellable = G_CANCELLABLE(g_object_ref(cancellable));
    // If another thread cancelled since the check above, OnCancelled runs right here and the
    // returned id is 0. The pending read is already stored, so AnswerCancelled still finds it.
    s->cancel_handler = g_cancellable_connect(cancellable, G_CALLBACK(OnCancelled),
                                              g_object_ref(stream), g_object_unref);
  }
}

gssize ReadFinish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

// A synchronous read never waits: the bytes that are there, 0 at the end,
// or "would block".
gssize ReadSync(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  PieceState* s = StateOf(stream);
  gssize n = Take(s, buffer, count);
  if (n > 0 || s->ended || s->closed || count == 0) return n;
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "no piece is ready yet");
  return -1;
}

gboolean CloseSync(GInputStream* stream, GCancellable*, GError**) {
  PieceState* s = StateOf(stream);
  s->closed = true;
  ReportAbandoned(s);
  s->pieces.clear();
  return TRUE;
}

// Closing runs here on the main thread rather than on a worker of GIO's.
void CloseAsync(GInputStream* stream, int, GCancellable* cancellable, GAsyncReadyCallback callback,
                gpointer user_data) {
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  CloseSync(stream, cancellable, nullptr);
  g_task_return_boolean(task, TRUE);
  g_object_unref(task);
}

gboolean CloseFinish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

}  // namespace
}  // namespace shell

extern "C" {

static void varnoc_piece_stream_finalize(GObject* object) {
  // GInputStream closes an open stream when it is disposed, so CloseSync has run before the state
  // goes.
  delete reinterpret_cast<VarnocPieceStream*>(object)->state;
  G_OBJECT_CLASS(varnoc_piece_stream_parent_class)->finalize(object);
}

static void varnoc_piece_stream_class_init(VarnocPieceStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = varnoc_piece_stream_finalize;
  GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = shell::ReadSync;
  // The default read_async would call ReadSync on a worker thread and touch the state from there.
  input->read_async = shell::ReadAsync;
  input->read_finish = shell::ReadFinish;
  input->close_fn = shell::CloseSync;
  input->close_async = shell::CloseAsync;
  input->close_finish = shell::CloseFinish;
}

static void varnoc_piece_stream_init(VarnocPieceStream* self) {
  self->state = new shell::PieceState;
}

}  // extern "C"

namespace shell {

GInputStream* NewPieceStream(std::function<void()> abandoned) {
  auto* stream = G_INPUT_STREAM(g_object_new(varnoc_piece_stream_get_type(), nullptr));
  StateOf(stream)->abandoned = std::move(abandoned);
  return stream;
}

void PushPiece(GInputStream* stream, std::string bytes) {
  PieceState* s = StateOf(stream);
  // An empty piece must not enter the queue: Deliver would answer the waiting read with 0, which
  // reads as the end.
  if (s->closed || s->ended || bytes.empty()) return;
  s->pieces.push_back(std::move(bytes));
  Deliver(s);
}

void EndPieces(GInputStream* stream) {
  PieceState* s = StateOf(stream);
  s->ended = true;
  Deliver(s);
}

}  // namespace shell
