#include "core/protocol/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "base/fs.h"
#include "tests/core/support/test_support.h"

using namespace nv::core;
using nv::core::testing::TempDir;

namespace {

// A transport writing to a plain file (written synchronously), fed lines by hand.
struct TransportFixture {
  TempDir d;
  uv_loop_t loop;
  int out_fd = -1;
  int in_fd = -1;
  std::vector<std::string> handled;
  std::unique_ptr<Transport> t;

  TransportFixture() {
    uv_loop_init(&loop);
    out_fd = ::open(d.at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    in_fd = ::open("/dev/null", O_RDONLY);
    t = std::make_unique<Transport>(
        &loop, in_fd, out_fd,
        [this](const nv::Json& m) {
          std::string type = m["type"];
          if (type == "x.fail") throw std::runtime_error("quebrou");
          if (type == "x.odd") throw 42;
          handled.push_back(type);
        },
        nullptr);
  }
  ~TransportFixture() {
    t.reset();
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    ::close(out_fd);
    ::close(in_fd);
  }
  std::string output() { return nv::read_file(d.at("out")).value_or(""); }
};

}  // namespace

TEST(Transport, HandlerFailuresAreAnsweredAndTheNextLineIsServed) {
  TransportFixture f;
  f.t->consume({{"{\"type\":\"x.fail\"}", false},
                {"{\"type\":\"x.odd\"}", false},
                {"", true},
                {"{oops", false},
                {"{\"type\":\"x.ok\"}", false}});
  EXPECT_EQ(f.handled, std::vector<std::string>{"x.ok"});
  std::string out = f.output();
  EXPECT_EQ(out.substr(0, out.find("JSON inválido")),
            "{\"type\":\"error\",\"context\":\"transport\",\"message\":\"falha ao tratar x.fail: quebrou\"}\n"
            "{\"type\":\"error\",\"context\":\"transport\",\"message\":\"falha ao tratar x.odd: exceção desconhecida\"}\n"
            "{\"type\":\"error\",\"context\":\"transport\",\"message\":\"linha maior que o limite de 8388608 bytes\"}\n"
            "{\"type\":\"error\",\"context\":\"transport\",\"message\":\"");
}

TEST(Transport, EndOfInputFlushesTheLastLineThenCloses) {
  TempDir d;
  d.write("in", "{\"type\":\"a\"}\n  {\"type\":\"b\"}  ");
  uv_loop_t loop;
  uv_loop_init(&loop);
  int in_fd = ::open(d.at("in").c_str(), O_RDONLY);
  int out_fd = ::open("/dev/null", O_WRONLY);
  std::vector<std::string> seen;
  bool closed = false;
  {
    Transport t(
        &loop, in_fd, out_fd, [&](const nv::Json& m) { seen.push_back(m["type"]); },
        [&] { closed = true; });
    t.start();
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_TRUE(t.is_closed());
  }
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  ::close(in_fd);
  ::close(out_fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// Answers to a burst gather and go out together; one who waits for the output (the
// program's end, inside a request) must find every earlier answer already written.
TEST(Transport, AnswersOfABurstAreWrittenInOrderAndDrainDoesNotWaitOnTheBurst) {
  TempDir d;
  uv_loop_t loop;
  uv_loop_init(&loop);
  int out_fd = ::open(d.at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int in_fd = ::open("/dev/null", O_RDONLY);
  std::string at_drain = "<não chamado>";
  {
    Transport* self = nullptr;
    Transport t(
        &loop, in_fd, out_fd,
        [&](const nv::Json& m) {
          std::string type = m["type"];
          self->send({{"type", type + ".ok"}});
          if (type == "fim")
            self->output().drain([&] { at_drain = nv::read_file(d.at("out")).value_or(""); });
        },
        nullptr);
    self = &t;
    t.consume({{"{\"type\":\"a\"}", false}, {"{\"type\":\"fim\"}", false}, {"{\"type\":\"b\"}", false}});
    EXPECT_EQ(at_drain, "{\"type\":\"a.ok\"}\n{\"type\":\"fim.ok\"}\n");
  }
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  ::close(out_fd);
  ::close(in_fd);
  EXPECT_EQ(nv::read_file(d.at("out")).value_or(""),
            "{\"type\":\"a.ok\"}\n{\"type\":\"fim.ok\"}\n{\"type\":\"b.ok\"}\n");
}

// Lines sent behind a place wait until it is filled, places filled out of order leave in
// the order they were taken, a place is given back only while nothing came after it, and
// whoever waits for the output waits for the places too.
TEST(LineWriter, PlacesKeepTheOrderTheyWereTakenIn) {
  TempDir d;
  uv_loop_t loop;
  uv_loop_init(&loop);
  int out_fd = ::open(d.at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto out = [&] { return nv::read_file(d.at("out")).value_or(""); };
  {
    LineWriter w(&loop, out_fd);
    w.send({{"type", "antes"}});
    const auto first = w.reserve();
    EXPECT_EQ(w.reserve(first), first);
    w.send_line(R"({"type":"depois do primeiro"})");
    const auto second = w.reserve(first);
    EXPECT_NE(second, first);
    w.send({{"type", "depois do segundo"}});
    bool drained = false;
    w.drain([&] { drained = true; });
    EXPECT_EQ(out(), "{\"type\":\"antes\"}\n");
    w.fill(second, "{\"type\":\"segundo\"}\n");
    uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_EQ(out(), "{\"type\":\"antes\"}\n");
    EXPECT_FALSE(drained);
    w.fill(first, "{\"type\":\"primeiro\"}\n");
    EXPECT_TRUE(drained);
    EXPECT_EQ(out(),
              "{\"type\":\"antes\"}\n{\"type\":\"primeiro\"}\n{\"type\":\"depois do primeiro\"}\n"
              "{\"type\":\"segundo\"}\n{\"type\":\"depois do segundo\"}\n");
    w.fill(first, "{\"type\":\"de novo\"}\n");  // a place is filled once
    w.send({{"type", "fim"}});
  }
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  ::close(out_fd);
  EXPECT_EQ(out().substr(out().rfind("\n{") + 1), "{\"type\":\"fim\"}\n");
}

// An event sent from a timer leaves in that turn of the loop, not when the loop next wakes
// for something else: one turn of the loop writes it, while a later timer has not fired.
TEST(LineWriter, AnEventSentFromATimerLeavesBeforeTheLoopSleeps) {
  TempDir d;
  uv_loop_t loop;
  uv_loop_init(&loop);
  int out_fd = ::open(d.at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  {
    LineWriter w(&loop, out_fd);
    struct Timers {
      uv_timer_t now, later;
      LineWriter* w;
      bool later_fired = false;
    } t{{}, {}, &w};
    uv_timer_init(&loop, &t.now);
    uv_timer_init(&loop, &t.later);
    t.now.data = t.later.data = &t;
    uv_timer_start(&t.now, [](uv_timer_t* h) { static_cast<Timers*>(h->data)->w->send({{"type", "tique"}}); }, 0, 0);
    uv_timer_start(&t.later, [](uv_timer_t* h) { static_cast<Timers*>(h->data)->later_fired = true; }, 5000, 0);
    uv_run(&loop, UV_RUN_ONCE);
    EXPECT_EQ(nv::read_file(d.at("out")).value_or(""), "{\"type\":\"tique\"}\n");
    EXPECT_FALSE(t.later_fired) << "the loop slept in its poll with the event waiting";
    uv_close(reinterpret_cast<uv_handle_t*>(&t.now), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&t.later), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
  }
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  ::close(out_fd);
}
