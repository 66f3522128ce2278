// A stand-in for norvane-core in the link's tests. It records every line it reads,
// prints what it is told to print (raw bytes, so framing can be exercised) and
// ends the way it is told to.
//
// Environment:
//   FAKE_CORE_RECORD          file that receives "#env <json>" then every input line
//   FAKE_CORE_ON_INIT         file whose bytes are printed after the first line is read
//   FAKE_CORE_EXIT_AFTER_INIT exit code to end with right after the first line
// Requests (one JSON object per line):
//   {"type":"fake.print","text":T}      T written to stdout as is
//   {"type":"fake.stderr","text":T}     T written to stderr
//   {"type":"fake.exit","code":N}       exit with N
//   {"type":"fake.signal","signal":N}   end by signal N
//   {"type":"fake.flood","count":N}     N small events, each with its send time
//   {"type":"fake.spawn","argv":[...],"pidFile":F}
//                                        starts argv in a process group of its own, as
//                                        the core starts engines and scripts, and
//                                        writes its pid to F
//   anything else is only recorded.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::ofstream record;

void write_out(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

long long mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void flood(long long count) {
  std::string buf;
  buf.reserve(1 << 16);
  for (long long i = 0; i < count; ++i) {
    buf += "{\"type\":\"bench.tick\",\"n\":" + std::to_string(i) + ",\"t\":" + std::to_string(mono_ns()) + "}\n";
    if (buf.size() > 4000) {
      write_out(1, buf);
      buf.clear();
    }
  }
  write_out(1, buf);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  if (const char* path = std::getenv("FAKE_CORE_RECORD")) {
    record.open(path, std::ios::app);
    nlohmann::json env = nlohmann::json::object();
    for (const char* k : {"NORVANE_HARNESS_ROOT", "NORVANE_DATA_DIR", "PATH"}) {
      const char* v = std::getenv(k);
      env[k] = v ? nlohmann::json(v) : nlohmann::json(nullptr);
    }
    record << "#env " << env.dump() << "\n" << std::flush;
  }
  std::string line;
  bool first = true;
  while (std::getline(std::cin, line)) {
    if (record.is_open()) record << line << "\n" << std::flush;
    if (first) {
      first = false;
      if (const char* p = std::getenv("FAKE_CORE_ON_INIT")) {
        std::ifstream in(p, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        write_out(1, bytes);
      }
      if (const char* code = std::getenv("FAKE_CORE_EXIT_AFTER_INIT")) return std::atoi(code);
      continue;
    }
    auto msg = nlohmann::json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) continue;
    std::string type = msg["type"];
    if (type == "fake.print") {
      write_out(1, msg.value("text", ""));
    } else if (type == "fake.stderr") {
      write_out(2, msg.value("text", ""));
    } else if (type == "fake.exit") {
      return msg.value("code", 0);
    } else if (type == "fake.signal") {
      int sig = msg.value("signal", SIGTERM);
      ::signal(sig, SIG_DFL);
      ::raise(sig);
      return 99;
    } else if (type == "fake.flood") {
      flood(msg.value("count", 0LL));
    } else if (type == "fake.spawn") {
      std::vector<std::string> argv = msg.value("argv", std::vector<std::string>{});
      if (argv.empty()) continue;
      pid_t pid = ::fork();
      if (pid == 0) {
        ::setpgid(0, 0);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
      }
      if (pid > 0) {
        ::setpgid(pid, pid);
        // Written beside and renamed, so a test polling for the file never reads it half-written.
        std::string target = msg.value("pidFile", std::string());
        if (!target.empty()) {
          std::string tmp = target + ".tmp";
          std::ofstream(tmp) << pid << "\n";
          std::rename(tmp.c_str(), target.c_str());
        }
      }
    }
  }
  return 0;
}
