#pragma once
// Searching a project's text files for a text, the way the search view shows it:
// grouped by file in walk order, with 1-based lines and columns in UTF-16 code units.
// The walk honours the project's .gitignore files, never enters ".git" or
// "node_modules", skips files above 1 MiB and binary ones, and stops at 2000 matches.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace nv::files {

constexpr std::uint32_t kMaxSearchMatches = 2000;
constexpr std::uint64_t kMaxSearchFileBytes = 1048576;
// A line longer than this (in bytes) is not copied whole into each of its matches: the
// match's text is the part of the line around it, up to kSearchContextUnits UTF-16
// units on each side (a minified bundle is one line of a megabyte).
constexpr std::size_t kSearchLongLineBytes = 2048;
constexpr std::uint32_t kSearchContextUnits = 240;
// The matches' texts of one answer stop there: the search ends as truncated.
constexpr std::size_t kMaxSearchTextBytes = 16u * 1024 * 1024;

struct SearchMatch {
  std::uint32_t line = 0;
  std::uint32_t start = 0;  // columns in the file's line, whatever `text` holds
  std::uint32_t end = 0;
  std::string text;
  // Where `text` begins in the line, in UTF-16 units: 0 for a whole line, more for the
  // part of a long line around the match (written as "textStart" only when not 0).
  std::uint32_t text_start = 0;
};

struct SearchFileHit {
  std::string path;  // relative to the root, "/"-joined, lossy UTF-8
  std::vector<SearchMatch> matches;
};

struct SearchResult {
  std::vector<SearchFileHit> files;
  std::uint32_t total = 0;
  bool truncated = false;
};

// UTF-16 code units of a UTF-8 text.
std::size_t utf16_len(std::string_view s);

// The (start, end) UTF-16 columns of the matches of `query` in one line, left to
// right, never overlapping. Case-insensitive matching compares lower-case mappings
// and only matches whole characters of the line.
std::vector<std::pair<std::uint32_t, std::uint32_t>> search_line(std::string_view line, std::string_view query,
                                                                 bool case_sensitive);

// Throws nv::app::CommandError ("não foi possível ler {}: {}") when the root cannot
// be read as a folder.
SearchResult project_search_run(const std::string& root, const std::string& query, bool case_sensitive);
nv::Json search_result_json(const SearchResult& r);

}  // namespace nv::files
