/*
 * Moves bytes between two descriptors and a message handler on one libuv loop. Input chunks pass
 * through the framer into consume(), which hands good lines to the handler and answers bad lines
 * and handler failures with error events. Output lines gather in a batch, or queue behind unfilled
 * places, and leave in order when a burst or the loop's turn ends. Handles are freed in close
 * callbacks, so the loop must run again after these objects are destroyed.
 */
#include "core/protocol/transport.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "core/protocol/protocol.h"
#include "core/platform/uvkit.h"

namespace nv::core {

// ---- output -----------------------------------------------------------------------

struct LineWriter::Req {
  uv_write_t req;
  // libuv keeps only a pointer to these bytes, so they live in the request until its callback has
  // run.
  std::string data;
  LineWriter* owner;
};

LineWriter::LineWriter(uv_loop_t* loop, int fd) : loop_(loop), fd_(fd) {
  if (uv_guess_handle(fd) == UV_NAMED_PIPE) {
    pipe_ = new uv_pipe_t;
    uv_pipe_init(loop_, pipe_, 0);
    if (uv_pipe_open(pipe_, fd) != 0) {
      // uv_pipe_init has already registered the handle with the loop, so even after a failed open
      // it is freed through uv_close. The null pipe_ then selects blocking writes.
      uv_close(reinterpret_cast<uv_handle_t*>(pipe_),
               [](uv_handle_t* h) { delete reinterpret_cast<uv_pipe_t*>(h); });
      pipe_ = nullptr;
    } else {
      // Pending writes alone never keep the program from ending; drain() does that.
      uv_unref(reinterpret_cast<uv_handle_t*>(pipe_));
    }
  }
  turn_end_ = new uv_check_t;
  uv_check_init(loop_, turn_end_);
  turn_end_->data = this;
  uv_unref(reinterpret_cast<uv_handle_t*>(turn_end_));
  no_sleep_ = new uv_idle_t;
  uv_idle_init(loop_, no_sleep_);
  uv_unref(reinterpret_cast<uv_handle_t*>(no_sleep_));
}

LineWriter::~LineWriter() {
  if (!batch_.empty() && batching_ == 0) flush_batch();
  // Closing also stops the check, so its callback cannot run on a destroyed writer.
  uv_close(reinterpret_cast<uv_handle_t*>(turn_end_),
           [](uv_handle_t* h) { delete reinterpret_cast<uv_check_t*>(h); });
  uv_close(reinterpret_cast<uv_handle_t*>(no_sleep_),
           [](uv_handle_t* h) { delete reinterpret_cast<uv_idle_t*>(h); });
  if (pipe_) {
    uv_close(reinterpret_cast<uv_handle_t*>(pipe_),
             [](uv_handle_t* h) { delete reinterpret_cast<uv_pipe_t*>(h); });
  }
}

void append_event_line(std::string& out, const Json& event) {
  json_append(out, event);
  out.push_back('\n');
}

void LineWriter::send(const Json& event) {
  if (closed_) return;
  // Written straight into the batch (or behind a place): no text of its own per event.
  append_event_line(tail(), event);
  gathered();
}

// Text never goes into an unfilled slot, since fill() would overwrite it. After one reserve(), two
// sends leave two slots: the unfilled place, then a ready slot holding both lines.
std::string& LineWriter::tail() {
  if (waiting_.empty()) return batch_;
  if (!waiting_.back().ready) waiting_.push_back({{}, true});
  return waiting_.back().lines;
}

std::uint64_t LineWriter::reserve(std::uint64_t after) {
  if (after != 0 && !waiting_.empty() && !waiting_.back().ready &&
      after == first_waiting_ + waiting_.size() - 1)
    return after;
  // A slot's number is first_waiting_ plus its index: with first_waiting_ at 4 and two slots
  // queued, the new one is 4 + 3 - 1 = 6. Slots added by tail() use up numbers too, so a caller's
  // places need not be consecutive.
  waiting_.push_back({{}, false});
  return first_waiting_ + waiting_.size() - 1;
}

void LineWriter::fill(std::uint64_t place, std::string lines) {
  // Ignores places that have already left or were not handed out. The first test also keeps the
  // unsigned subtraction from wrapping.
  if (place < first_waiting_ || place - first_waiting_ >= waiting_.size()) return;
  Slot& s = waiting_[place - first_waiting_];
  if (s.ready) return;
  s.lines = std::move(lines);
  s.ready = true;
  bool moved = false;
  // Only an unbroken run of ready slots at the front may leave. With places 1 and 3 unfilled and
  // text in 2 and 4, fill(3) moves nothing; fill(1) then releases all four and first_waiting_
  // becomes 5.
  while (!waiting_.empty() && waiting_.front().ready) {
    // After a failed write the slots are still removed, only their text is dropped; otherwise
    // drain() callbacks would wait forever.
    if (!closed_) {
      if (batch_.empty()) batch_.swap(waiting_.front().lines);
      else batch_.append(waiting_.front().lines);
      moved = true;
    }
    waiting_.pop_front();
    ++first_waiting_;
  }
  if (moved) gathered();
  // Someone is waiting in drain(), so the batch is written now instead of at the end of the turn.
  // On a pipe, drained() still holds back until the write reports.
  if (waiting_.empty() && !drained_.empty()) {
    if (!batch_.empty()) flush_batch();
    drained();
  }
}

void LineWriter::gathered() {
  // Outside a request burst, what one turn of the loop emits (an engine's chunk of
  // output, many events) leaves at the end of that turn, in one write.
  if (batching_ > 0 || turn_end_active_) return;
  turn_end_active_ = true;
  // The end of the turn comes after the poll, which would otherwise sleep until the next
  // input or timer: an active idle handle makes that poll return at once.
  uv_idle_start(no_sleep_, [](uv_idle_t*) {});
  uv_check_start(turn_end_, [](uv_check_t* h) {
    auto* self = static_cast<LineWriter*>(h->data);
    uv_check_stop(h);
    // Left active, the idle handle would keep every poll from sleeping and the loop would spin.
    uv_idle_stop(self->no_sleep_);
    self->turn_end_active_ = false;
    // The batch may have gone out already through drain(), and an open burst leaves the writing to
    // end_batch().
    if (self->batching_ == 0 && !self->batch_.empty()) self->flush_batch();
  });
}

void LineWriter::send_line(std::string line) {
  if (closed_) return;
  std::string& out = tail();
  out.append(line);
  out.push_back('\n');
  gathered();
}

void LineWriter::end_batch() {
  if (batching_ > 0 && --batching_ == 0 && !batch_.empty()) flush_batch();
}

void LineWriter::flush_batch() {
  if (closed_) {
    batch_.clear();
    return;
  }
  if (!pipe_) {
    // A blocking write is done with the buffer at once, so it keeps its room.
    write_blocking(batch_);
    batch_.clear();
    return;
  }
  std::string bytes;
  // The swap gives the bytes to the request without a copy; the new batch gets the same room so
  // the next burst need not grow it step by step.
  bytes.swap(batch_);
  batch_.reserve(bytes.capacity());
  write_out(std::move(bytes));
}

void LineWriter::write_blocking(std::string_view bytes) {
  std::size_t off = 0;
  // write() may take only part: if 4 of 10 bytes go out, the next call sends 6 from offset 4. An
  // interrupted call is retried; any other error, or a zero result, closes the writer.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

void LineWriter::write_out(std::string bytes) {
  auto* r = new Req;
  r->data = std::move(bytes);
  r->owner = this;
  r->req.data = r;
  uv_buf_t buf = uv_buf_init(r->data.data(), static_cast<unsigned>(r->data.size()));
  ++pending_;
  int rc = uv_write(&r->req, reinterpret_cast<uv_stream_t*>(pipe_), &buf, 1,
                    [](uv_write_t* w, int status) {
                      auto* r = static_cast<Req*>(w->data);
                      r->owner->written(r, status);
                    });
  // On an immediate error libuv does not run the callback, so the count and the request are undone
  // here.
  if (rc != 0) {
    --pending_;
    delete r;
    closed_ = true;
  }
}

void LineWriter::written(Req* r, int status) {
  delete r;
  --pending_;
  if (status < 0) closed_ = true;
  drained();
}

void LineWriter::drained() {
  if (pending_ != 0 || !waiting_.empty() || drained_.empty()) return;
  // Moved out first because a callback may call drain() again, which would change the vector
  // during the loop.
  auto fns = std::move(drained_);
  drained_.clear();
  for (auto& f : fns) f();
}

void LineWriter::drain(std::function<void()> done) {
  // Whoever waits for the output to be out (the program's end) must not wait on a
  // batch that is still gathering.
  if (!batch_.empty()) flush_batch();
  drained_.push_back(std::move(done));
  drained();
}

// ---- input ------------------------------------------------------------------------

struct ByteReader::Impl {
  uv_loop_t* loop;
  int fd;
  std::function<void(std::string_view)> on_bytes;
  std::function<void()> on_end;
  uv_stream_t* stream = nullptr;
  uv_fs_t fs_req{};
  char fs_buf[65536];
  // Lets on_end run at most once, and tells a late file read that its reader is gone.
  bool ended = false;
  bool fs_busy = false;

  void end() {
    if (ended) return;
    ended = true;
    if (on_end) guarded(on_end);
  }

  void read_file() {
    uv_buf_t b = uv_buf_init(fs_buf, sizeof fs_buf);
    fs_req.data = this;
    fs_busy = true;
    // Offset -1 reads from the descriptor's current position, so successive reads advance. The
    // next read is queued only after on_bytes returns, because both use fs_buf.
    uv_fs_read(loop, &fs_req, fd, &b, 1, -1, [](uv_fs_t* req) {
      auto* self = static_cast<Impl*>(req->data);
      ssize_t n = req->result;
      uv_fs_req_cleanup(req);
      self->fs_busy = false;
      if (self->ended) return;
      if (n > 0) {
        guarded([&] { self->on_bytes(std::string_view(self->fs_buf, static_cast<size_t>(n))); });
        self->read_file();
      } else {
        self->end();
      }
    });
  }
};

ByteReader::ByteReader(uv_loop_t* loop, int fd, std::function<void(std::string_view)> on_bytes,
                       std::function<void()> on_end)
    : impl_(new Impl) {
  impl_->loop = loop;
  impl_->fd = fd;
  impl_->on_bytes = std::move(on_bytes);
  impl_->on_end = std::move(on_end);
}

ByteReader::~ByteReader() {
  if (impl_->stream) {
    uv_close(reinterpret_cast<uv_handle_t*>(impl_->stream), [](uv_handle_t* h) {
      // The stream was allocated as one of two types and must be deleted as the same one.
      if (h->type == UV_TTY)
        delete reinterpret_cast<uv_tty_t*>(h);
      else
        delete reinterpret_cast<uv_pipe_t*>(h);
    });
  }
  // A file read in flight still points at impl_; leak it rather than free it early.
  if (impl_->fs_busy) {
    impl_->ended = true;
    impl_.release();
  }
}

void ByteReader::start() {
  Impl* im = impl_.get();
  uv_handle_type t = uv_guess_handle(im->fd);
  if (t == UV_NAMED_PIPE) {
    auto* p = new uv_pipe_t;
    uv_pipe_init(im->loop, p, 0);
    if (uv_pipe_open(p, im->fd) == 0) im->stream = reinterpret_cast<uv_stream_t*>(p);
    else uv_close(reinterpret_cast<uv_handle_t*>(p), [](uv_handle_t* h) { delete reinterpret_cast<uv_pipe_t*>(h); });
  } else if (t == UV_TTY) {
    auto* tty = new uv_tty_t;
    if (uv_tty_init(im->loop, tty, im->fd, 0) == 0) im->stream = reinterpret_cast<uv_stream_t*>(tty);
    else delete tty;
  }
  // A pipe or terminal that could not be opened as a stream also ends up here, read like a file.
  if (!im->stream) {
    im->read_file();
    return;
  }
  im->stream->data = im;
  uv_read_start(
      im->stream,
      [](uv_handle_t*, size_t suggested, uv_buf_t* buf) {
        buf->base = new char[suggested];
        buf->len = suggested;
      },
      [](uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
        // Takes the buffer from the allocation callback, so it is freed whatever n is. Zero means
        // nothing to read for now, not the end; end of file and errors are both negative.
        std::unique_ptr<char[]> owned(buf->base);
        auto* self = static_cast<Impl*>(s->data);
        if (n > 0) {
          guarded([&] { self->on_bytes(std::string_view(buf->base, static_cast<size_t>(n))); });
        } else if (n < 0) {
          uv_read_stop(s);
          self->end();
        }
      });
}

// ---- transport ----------------------------------------------------------------------

Transport::Transport(uv_loop_t* loop, int in_fd, int out_fd, OnMessage on_message,
                     std::function<void()> on_close)
    : on_message_(std::move(on_message)),
      on_close_(std::move(on_close)),
      out_(loop, out_fd),
      in_(
          loop, in_fd, [this](std::string_view bytes) { consume(framer_.push(bytes)); },
          [this] {
            // The last line may lack its newline, so it is served before closing. closed_ is set
            // first so that on_close_ already sees is_closed() as true.
            consume(framer_.flush());
            closed_ = true;
            if (on_close_) on_close_();
          }) {}

void Transport::start() { in_.start(); }

void Transport::consume(const std::vector<FramedLine>& lines) {
  out_.begin_batch();
  // A destructor ends the batch, so an exception leaving the loop cannot leave the writer
  // gathering forever.
  struct EndBatch {
    LineWriter& w;
    ~EndBatch() { w.end_batch(); }
  } end_batch{out_};
  for (const auto& l : lines) {
    if (l.too_long) {
      send(transport_error("linha maior que o limite de " + std::to_string(kMaxLineBytes) +
                           " bytes"));
      continue;
    }
    ParsedLine p = parse_line(l.text);
    if (!p.ok) {
      send(transport_error(p.error));
      continue;
    }
    // One failing handler must not cost the remaining lines their turn, and thrown values that are
    // not std::exception are caught too.
    try {
      on_message_(p.value);
    } catch (...) {
      send(handler_failure(p.value["type"].get<std::string>(), std::current_exception()));
    }
  }
}

}  // namespace nv::core
