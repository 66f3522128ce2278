/*
 * Turns raw page input into checked arguments and git results into plain values, throwing GitError
 * through fail at the first refusal, so callers need no error branches. Input is trimmed before it
 * is tested, so blank text counts as empty. A project path is judged first by its spelling and
 * then, where it exists, by where it leads on disk. The last functions cut git output into lines
 * or pieces and word a failed run.
 */
#include "src/git/frame.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/fs.h"
#include "src/git/repo_state.h"

namespace nv::git {

namespace fs = std::filesystem;

GitOutput must(GitResult r) {
  if (!r.ok()) fail(r.error);
  return std::move(*r.output);
}

std::string must(TextResult r) {
  if (!r.ok()) fail(r.error);
  return std::move(*r.text);
}

std::string repo_root(const std::string& raw) {
  std::string root = trim_ws(raw);
  // An empty refusal means accepted. Both checks see the trimmed path, and the first refusal is
  // the one reported.
  if (auto refusal = git_repo_check(root); !refusal.empty()) fail(refusal);
  if (auto refusal = git_work_tree_check(root); !refusal.empty()) fail(refusal);
  return root;
}

std::string hash_arg(const std::string& raw) {
  std::string h = trim_ws(raw);
  if (h.empty()) fail("hash do commit vazio");
  return h;
}

std::string path_arg(const std::string& raw) {
  std::string p = trim_ws(raw);
  if (p.empty()) fail("caminho do arquivo vazio");
  return p;
}

std::vector<std::string> path_list(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const auto& p : raw) {
    std::string t = trim_ws(p);
    if (!t.empty()) out.push_back(std::move(t));
  }
  if (out.empty()) fail("nenhum arquivo informado");
  return out;
}

namespace {

// Compares whole components without touching the disk: "a..b" passes, while "a/../b" is refused
// although it would stay inside.
void lexical_check(const std::string& path) {
  fs::path p(path);
  bool escapes = p.is_absolute();
  for (const auto& part : p)
    if (part == ".." || part == "/") escapes = true;
  if (escapes) fail("caminho `" + path + "` fora do projeto");
}

void canonical_check(const std::string& root, const std::string& path) {
  std::error_code ec;
  // The root is resolved too; otherwise a project reached through a symlink would not match its
  // own files.
  fs::path croot = fs::canonical(root, ec);
  if (ec) fail("arquivo `" + path + "` inacessível: " + nv::errno_text(ec.value()));
  // Resolving follows symlinks, so a link inside the project that leads out of it is caught here.
  fs::path cpath = fs::canonical(fs::path(root) / path, ec);
  if (ec) fail("arquivo `" + path + "` inacessível: " + nv::errno_text(ec.value()));
  if (!nv::path_within(croot, cpath)) fail("caminho `" + path + "` fora do projeto");
}

}  // namespace

void project_path_resolve(const std::string& root, const std::string& path) {
  lexical_check(path);
  canonical_check(root, path);
}

void project_path_check(const std::string& root, const std::string& path) {
  lexical_check(path);
  struct stat st{};
  // lstat does not follow a final symlink, so a dangling link counts as existing and then fails as
  // inaccessible; stat would report it as absent.
  if (::lstat((fs::path(root) / path).c_str(), &st) == 0) canonical_check(root, path);
}

std::string git_command_text(const std::vector<std::string>& args) {
  std::string s = "git";
  for (const auto& a : args) s += " " + a;
  return s;
}

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // After a final newline start equals the size; substr still accepts that and yields an empty
  // line, which is dropped.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string line = trim_ws(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty()) out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> nul_pieces(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto nul = bytes.find('\0', start);
    auto piece = bytes.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
    if (!piece.empty()) out.push_back(decode(piece));
    // A last piece without a closing NUL is still kept.
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return out;
}

std::string failed_text(const std::string& command, const GitOutput& out) {
  return "`" + command + "` falhou (" + exit_status_text(out.status) + "): " + git_output_text(out);
}

}  // namespace nv::git
