#pragma once
// `norvane doctor`: one item per check of the installation, each ok, aviso or erro.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/cli/engines.h"

namespace nv::cli {

inline constexpr const char* kClaudeMinVersion = "2.1.333";
inline constexpr const char* kWebkitLibrary = "libwebkit2gtk-4.1.so.0";

// Members left out when absent; the nullable ones may also be present as null.
struct DoctorDetail {
  std::optional<std::optional<std::string>> path;
  std::optional<std::string> origin;
  std::optional<std::optional<std::string>> version;
  std::optional<std::string> min_version;
  std::optional<std::string> auth;
  std::optional<std::optional<std::string>> root;
  std::optional<std::optional<std::string>> harness_version;
  std::optional<std::string> library;
};

struct DoctorItem {
  std::string id;
  std::string severity;  // "ok", "aviso" or "erro"
  std::string message;
  DoctorDetail detail;
};

DoctorItem doctor_item_new(std::string id, std::string severity, std::string message, DoctorDetail detail);

// The first run of digits and dots with three readable pieces, as (major, minor, patch).
std::optional<std::array<std::uint64_t, 3>> version_triple_parse(const std::string& text);

// What the checks found, before it becomes items.
struct DoctorFacts {
  std::vector<EngineRow> rows;
  std::optional<std::string> git_path;
  std::optional<std::string> git_version;
  std::optional<std::string> harness_root;
  bool harness_is_dir = false;
  std::optional<std::string> harness_version;
  std::string harness_error;
  bool webkit_loadable = false;
  // Why the data folder or its store cannot be used, and where it is.
  std::optional<std::string> data_error;
  std::optional<std::string> data_dir;
};

std::vector<DoctorItem> doctor_items(const DoctorFacts& facts);
Json doctor_json(const std::vector<DoctorItem>& items);
// The text lines: ok lines are informational, the others are problems.
struct DoctorLine {
  std::string text;
  bool ok = false;
};
std::vector<DoctorLine> doctor_lines(const std::vector<DoctorItem>& items, bool colour);

// git's "--version" output as the doctor shows it: trimmed, without "git version ".
std::optional<std::string> git_version_text(const std::string& output);

}  // namespace nv::cli
