/*
 * Plays the reader's part against a piece stream: StartRead begins a read into a small buffer,
 * OnRead records its outcome, and Spin turns the default main context in between. A counter in the
 * `abandoned` callback shows whether giving up was reported, and how often.
 */
#include "desktop/internal/shell/piece_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace shell {
namespace {

// Drives one asynchronous read on the default main context, as WebKit does.
struct Read {
  bool done = false;
  // Neither a byte count nor the -1 of a failed read, so an unanswered read can be told apart.
  gssize n = -2;
  std::string bytes;
  std::string error;
  char buffer[8];
};

void OnRead(GObject* stream, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Read*>(data);
  GError* error = nullptr;
  r->n = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &error);
  // A failed read gives -1, which would become a huge length if cast.
  if (r->n > 0) r->bytes.assign(r->buffer, static_cast<size_t>(r->n));
  if (error != nullptr) r->error = error->message;
  g_clear_error(&error);
  r->done = true;
}

void StartRead(GInputStream* s, Read* r, GCancellable* cancellable = nullptr) {
  *r = Read{};
  g_input_stream_read_async(s, r->buffer, sizeof r->buffer, G_PRIORITY_DEFAULT, cancellable, OnRead,
                            r);
}

// Turns the loop until `done` or nothing is left to do.
void Spin(const bool& done) {
  // Iterations do not block, and their number is bounded, so a test can also show that a read is
  // still waiting. `done` is a reference because OnRead changes it during the loop.
  for (int i = 0; i < 1000 && !done; ++i) g_main_context_iteration(nullptr, FALSE);
}

TEST(PieceStreamTest, ReadsWaitForPiecesAndEndAfterTheLast) {
  int abandoned = 0;
  GInputStream* s = NewPieceStream([&] { ++abandoned; });
  Read r;
  StartRead(s, &r);
  Spin(r.done);
  EXPECT_FALSE(r.done) << "a read waits while nothing was pushed";

  PushPiece(s, "hello, world");  // longer than one read's buffer
  Spin(r.done);
  ASSERT_TRUE(r.done);
  // Of the 12 bytes pushed, 8 fill the buffer; the other 4 stay queued and answer the next read
  // without another push.
  EXPECT_EQ(r.bytes, "hello, w");

  StartRead(s, &r);
  Spin(r.done);
  EXPECT_EQ(r.bytes, "orld");

  StartRead(s, &r);
  Spin(r.done);
  EXPECT_FALSE(r.done);
  EndPieces(s);
  Spin(r.done);
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.n, 0);

  EXPECT_TRUE(g_input_stream_close(s, nullptr, nullptr));
  // EndPieces came first, so closing has nothing to report.
  EXPECT_EQ(abandoned, 0) << "a stream read to its end was not abandoned";
  g_object_unref(s);
}

TEST(PieceStreamTest, CancelledReadReportsTheAbandonOnce) {
  int abandoned = 0;
  GInputStream* s = NewPieceStream([&] { ++abandoned; });
  GCancellable* cancellable = g_cancellable_new();
  Read r;
  StartRead(s, &r, cancellable);
  Spin(r.done);
  // The handler runs inside this call but only queues the answer; the read completes during the
  // Spin that follows.
  g_cancellable_cancel(cancellable);
  Spin(r.done);
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.n, -1);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(abandoned, 1);

  // WebKit closes the stream next; pieces after that go nowhere.
  bool closed = false;
  g_input_stream_close_async(
      s, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer data) {
        *static_cast<bool*>(data) = g_input_stream_close_finish(G_INPUT_STREAM(o), res, nullptr);
      },
      &closed);
  Spin(closed);
  EXPECT_TRUE(closed);
  PushPiece(s, "late");
  EndPieces(s);
  // The close reached ReportAbandoned a second time, and the count must not move.
  EXPECT_EQ(abandoned, 1);
  g_object_unref(cancellable);
  g_object_unref(s);
}

TEST(PieceStreamTest, ClosingBeforeTheEndIsAnAbandon) {
  int abandoned = 0;
  GInputStream* s = NewPieceStream([&] { ++abandoned; });
  PushPiece(s, "unread");
  // The end was never marked, so closing counts as giving up.
  EXPECT_TRUE(g_input_stream_close(s, nullptr, nullptr));
  EXPECT_EQ(abandoned, 1);
  g_object_unref(s);

  // Dropping the last reference of an unfinished stream closes it too.
  GInputStream* dropped = NewPieceStream([&] { ++abandoned; });
  g_object_unref(dropped);
  EXPECT_EQ(abandoned, 2);
}

TEST(PieceStreamTest, SynchronousReadsNeverWait) {
  GInputStream* s = NewPieceStream(nullptr);
  char buffer[16];
  GError* error = nullptr;
  // Nothing is queued and the end is not marked, so the read fails rather than giving 0.
  EXPECT_EQ(g_input_stream_read(s, buffer, sizeof buffer, nullptr, &error), -1);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK));
  g_clear_error(&error);
  PushPiece(s, "abc");
  // A read does not wait to fill its 16 bytes; it returns the 3 that are there.
  EXPECT_EQ(g_input_stream_read(s, buffer, sizeof buffer, nullptr, nullptr), 3);
  EndPieces(s);
  EXPECT_EQ(g_input_stream_read(s, buffer, sizeof buffer, nullptr, nullptr), 0);
  g_object_unref(s);
}

}  // namespace
}  // namespace shell
