#pragma once
// Ties the program's standard input and output to the router: input bytes are framed
// into lines and validated, output events are written one whole line per write, in
// the order they were emitted.
#include <uv.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "core/protocol/framer.h"

namespace nv::core {

// Appends `event` as one line ("\n" ended) to `out`; invalid UTF-8 is replaced.
void append_event_line(std::string& out, const Json& event);

// Writes event lines to one descriptor. A pipe is written asynchronously through the
// loop (order kept, no line ever split); anything else with blocking writes. Lines
// gather and leave together at the end of a request burst or of the loop's turn. Once a
// write fails (the reader went away), later events are dropped.
class LineWriter {
 public:
  LineWriter(uv_loop_t* loop, int fd);
  ~LineWriter();
  void send(const Json& event);
  void send_line(std::string line);  // `line` without its "\n"
  bool closed() const { return closed_; }
  // Calls `done` once every queued line has been written (or dropped), places included.
  void drain(std::function<void()> done);
  // A place in the output for lines made later (an answer worked out off the loop):
  // what is sent after it waits until it is filled, so answers leave in the order their
  // requests came. Numbered from 1; filled once, with whole "\n"-ended lines. When
  // `after`, a place the caller took before, is still the last thing in the output, it is
  // given back: one fill then carries the answers of both requests.
  std::uint64_t reserve(std::uint64_t after = 0);
  void fill(std::uint64_t place, std::string lines);
  // Between these two, lines gather in memory and go out in one write at the end:
  // a burst of requests read together is answered with one system call, not one
  // per line. Nests; the outermost end writes.
  void begin_batch() { ++batching_; }
  void end_batch();

 private:
  struct Req;
  void written(Req* r, int status);
  void write_out(std::string bytes);  // the pipe's asynchronous write; needs `pipe_`
  void write_blocking(std::string_view bytes);
  void flush_batch();
  void gathered();
  std::string& tail();  // where the next line goes
  void drained();
  // From the first place not yet filled on: places, and what was sent behind them.
  struct Slot {
    std::string lines;
    bool ready;
  };
  std::deque<Slot> waiting_;
  std::uint64_t first_waiting_ = 1;  // the number of waiting_.front()
  uv_check_t* turn_end_ = nullptr;
  // Keeps the loop from sleeping in its poll between an event sent from a timer (or any
  // callback before the poll) and the end of that turn, where the event is written.
  uv_idle_t* no_sleep_ = nullptr;
  bool turn_end_active_ = false;
  int batching_ = 0;
  std::string batch_;
  uv_loop_t* loop_;
  int fd_;
  uv_pipe_t* pipe_ = nullptr;
  bool closed_ = false;
  std::size_t pending_ = 0;
  std::vector<std::function<void()>> drained_;
};

// Reads one descriptor to its end: a pipe or terminal through the loop, anything
// else (a file, /dev/null) with reads queued on the loop's file-system pool.
class ByteReader {
 public:
  ByteReader(uv_loop_t* loop, int fd, std::function<void(std::string_view)> on_bytes,
             std::function<void()> on_end);
  ~ByteReader();
  void start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Transport {
 public:
  using OnMessage = std::function<void(const Json&)>;
  Transport(uv_loop_t* loop, int in_fd, int out_fd, OnMessage on_message,
            std::function<void()> on_close);
  void start();
  void send(const Json& event) { out_.send(event); }
  LineWriter& output() { return out_; }
  bool is_closed() const { return closed_; }
  // Handles framed lines: errors for bad ones, the message handler for good ones.
  void consume(const std::vector<FramedLine>& lines);

 private:
  OnMessage on_message_;
  std::function<void()> on_close_;
  RequestFramer framer_;
  LineWriter out_;
  ByteReader in_;
  bool closed_ = false;
};

}  // namespace nv::core
