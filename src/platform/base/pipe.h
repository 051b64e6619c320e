// An in-process pipe between two tasks of one stream: one thread writes, one
// reads. It holds at most `capacity` bytes, so a fast producer waits for a
// slow consumer and memory stays bounded whatever the stream's size.
//
// Either side may close with an error: a reader then gets the writer's error
// after the buffered bytes (so a source failure reaches the end of the
// chain), and a writer blocked or writing later gets the reader's error (so
// a consumer that gives up stops its producer at the next write).
#pragma once

#include <condition_variable>
#include <functional>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/stream.h"

namespace ostrel {

class Pipe {
 public:
  // A side wakes its blocked peer in steps of at least this many bytes (at
  // most half the capacity each, so the two sides can never wait for each
  // other at once).
  static constexpr std::size_t kWakeStep = 64 * 1024;

  explicit Pipe(std::size_t capacity = 1 << 20);

  class WriteEnd final : public Writer {
   public:
    explicit WriteEnd(Pipe& p) : p_(p) {}
    Result<void> Write(Bytes data) override;
    // Ends the stream normally: the reader sees the end after the buffered bytes.
    Result<void> Close() override;
    // Ends the stream with an error the reader will receive.
    void CloseWithError(Error err);

   private:
    Pipe& p_;
  };

  class ReadEnd final : public Reader {
   public:
    explicit ReadEnd(Pipe& p) : p_(p) {}
    Result<std::size_t> Read(MutableBytes buf) override;
    // Gives up: pending and later writes fail with err.
    void CloseWithError(Error err);

   private:
    Pipe& p_;
  };

  WriteEnd& writer() { return writer_; }
  ReadEnd& reader() { return reader_; }

 private:
  friend class WriteEnd;
  friend class ReadEnd;

  std::mutex mu_;
  std::condition_variable can_read_;
  std::condition_variable can_write_;
  std::vector<std::uint8_t> ring_;
  std::size_t head_ = 0;  // next byte to read
  std::size_t size_ = 0;  // bytes buffered
  // What a blocked side waits for (0: not waiting): a reader for this many
  // bytes, a writer for this much room. Wake-ups happen only once that is
  // there, so small writes and reads do not cost a context switch each.
  std::size_t reader_want_ = 0;
  std::size_t writer_want_ = 0;
  bool write_closed_ = false;
  std::optional<Error> write_error_;
  std::optional<Error> read_error_;
  WriteEnd writer_{*this};
  ReadEnd reader_{*this};
};

// The producing half of a two-task stream: runs `produce` on a task of its
// own, writing into the pipe, and closes the pipe's write end with the
// producer's error, or cleanly when it succeeded. The consumer reads
// pipe.reader() on its own thread; if it gives up it calls Abandon, so a
// producer blocked on a full pipe wakes with that error. The destructor
// joins the task, so the pipe (which must outlive this object) is never
// written after the scope that owns both ends.
class RunProducer {
 public:
  RunProducer(Pipe& pipe, std::function<Result<void>(Writer&)> produce);
  ~RunProducer() { Join(); }
  RunProducer(const RunProducer&) = delete;
  RunProducer& operator=(const RunProducer&) = delete;

  // Stops the producer at its next write with `why`.
  void Abandon(Error why) { pipe_.reader().CloseWithError(std::move(why)); }
  void Join() {
    if (task_.joinable()) task_.join();
  }

 private:
  Pipe& pipe_;
  std::jthread task_;
};

// The consuming half, as a Writer: what is written goes through a bounded
// pipe to `sink`, which a task of its own writes, so the writing thread
// goes on while the sink works (a slow sink makes Write wait once `capacity`
// bytes are pending). Close ends the stream, waits for the task and gives
// the sink's first failure, else the result of its Close. A Write after the
// sink failed gets that failure. Destroying it without Close stops and joins
// the task; the sink must outlive it. One thread writes and closes.
class TaskWriter final : public Writer {
 public:
  TaskWriter(Writer& sink, std::size_t capacity);
  ~TaskWriter() override;
  TaskWriter(const TaskWriter&) = delete;
  TaskWriter& operator=(const TaskWriter&) = delete;

  Result<void> Write(Bytes data) override { return pipe_.writer().Write(data); }
  Result<void> Close() override;

 private:
  Pipe pipe_;
  Writer& sink_;
  Result<void> result_;  // the task's, read after the join
  std::jthread task_;
};

}  // namespace ostrel
