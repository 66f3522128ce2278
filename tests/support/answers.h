#pragma once
// The answers of the real command handlers, as the page's test bridge knows them
// (ui/testing/answers.json). Every answer a backend test gets from a page command goes
// through `real_answer`: it must fit the recording, so the page's fixtures, which are
// checked against the same file, cannot hold a key or a kind of value the handler never
// sends. With NV_RECORD_ANSWERS=1 the answers are merged into the file instead (each
// object holds the union of the keys seen, each list one merged element).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "base/json.h"

namespace nv_test_support {

inline std::string answers_path() { return std::string(NV_TEST_SOURCE_DIR) + "/ui/testing/answers.json"; }

inline const char* answer_kind(const nv::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  return "number";
}

// Where `value` leaves the recorded shape, or "" when it fits: the same rule as the
// page bridge's `shapeProblem`.
inline std::string answer_shape_problem(const nv::Json& value, const nv::Json& real, const std::string& at) {
  if (real.is_null() || value.is_null()) return "";
  if (std::string(answer_kind(value)) != answer_kind(real))
    return at + ": " + answer_kind(value) + " where the recording has " + answer_kind(real);
  if (value.is_array()) {
    if (real.empty()) return value.empty() ? "" : at + ": the recording holds no element";
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto p = answer_shape_problem(value[i], real[0], at + "[" + std::to_string(i) + "]"); !p.empty()) return p;
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!real.contains(it.key())) return at + "." + it.key() + ": not in the recording";
      if (auto p = answer_shape_problem(it.value(), real[it.key()], at + "." + it.key()); !p.empty()) return p;
    }
  }
  return "";
}

// Folds `value` into the recorded `into`: keys are added, a null gives way to a value.
inline void merge_answer(nv::Json& into, const nv::Json& value) {
  if (into.is_null()) {
    if (value.is_array()) {
      into = nv::Json::array();
      if (!value.empty()) {
        nv::Json element;
        for (const auto& v : value) merge_answer(element, v);
        into.push_back(element);
      }
    } else if (value.is_object()) {
      into = nv::Json::object();
      merge_answer(into, value);
    } else {
      into = value;
    }
    return;
  }
  if (into.is_array() && value.is_array()) {
    if (value.empty()) return;
    if (into.empty()) into.push_back(nullptr);
    for (const auto& v : value) merge_answer(into[0], v);
  } else if (into.is_object() && value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!into.contains(it.key())) into[it.key()] = nullptr;
      merge_answer(into[it.key()], it.value());
    }
  }
}

class AnswerBook {
 public:
  static AnswerBook& get() {
    static AnswerBook book;
    return book;
  }
  void take(const std::string& cmd, const nv::Json& answer) {
    std::lock_guard lk(mu_);
    if (recording_) {
      nv::Json& slot = book_[cmd];
      merge_answer(slot, answer);
      if (answer.is_null() && slot.is_null()) slot = nullptr;
      return;
    }
    if (!book_.contains(cmd)) {
      ADD_FAILURE() << cmd << " has no recorded answer in ui/testing/answers.json: run this test with NV_RECORD_ANSWERS=1";
      return;
    }
    auto p = answer_shape_problem(answer, book_[cmd], cmd);
    EXPECT_EQ(p, "") << "the real answer left its recording (run with NV_RECORD_ANSWERS=1 and fix the page's "
                        "readers and fixtures): "
                     << answer.dump();
  }
  ~AnswerBook() { save(); }
  // Writes a recording into the file (nothing otherwise). A program that ends without
  // running its destructors calls this itself; saving twice writes the same file.
  void save() {
    std::lock_guard lk(mu_);
    if (!recording_) return;
    // Other test programs record into the same file: what they wrote stays.
    nv::Json all = read();
    for (auto it = book_.begin(); it != book_.end(); ++it) {
      if (!all.contains(it.key())) all[it.key()] = nullptr;
      merge_answer(all[it.key()], it.value());
    }
    std::map<std::string, nv::Json> sorted;
    for (auto it = all.begin(); it != all.end(); ++it) sorted[it.key()] = it.value();
    nv::Json out = nv::Json::object();
    for (auto& [k, v] : sorted) out[k] = v;
    std::ofstream(answers_path()) << out.dump(2) << "\n";
  }

 private:
  AnswerBook() : recording_(std::getenv("NV_RECORD_ANSWERS") && std::string(std::getenv("NV_RECORD_ANSWERS")) == "1") {
    if (!recording_) book_ = read();
  }
  static nv::Json read() {
    std::ifstream in(answers_path());
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nv::Json::parse(text.str(), nullptr, false);
    return parsed.is_object() ? parsed : nv::Json::object();
  }
  std::mutex mu_;
  bool recording_;
  nv::Json book_ = nv::Json::object();
};

// An answer of the real handler of `cmd`, as a page command returned it.
inline void real_answer(const std::string& cmd, const nv::Json& answer) { AnswerBook::get().take(cmd, answer); }

}  // namespace nv_test_support
