/*
 * Runs git and direct file writes to change a repository's index, working tree, commits and stash.
 * An operation first turns the raw root into a repository root, then checks its arguments, and
 * changes something only after those checks pass. Refusals leave through fail, which does not
 * return, so code after a check relies on it. Nothing is kept between calls; the repository is
 * read again each time.
 */
#include "src/git/changes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/fs.h"
#include "base/hash.h"
#include "base/text.h"
#include "src/git/branches.h"
#include "src/git/frame.h"
#include "src/git/repo_state.h"
#include "src/git/status.h"

namespace nv::git {

namespace fs = std::filesystem;

namespace {

// Resolves the root before the paths, so a missing folder is reported even when the path list is
// blank too. The args passed in end with "--", which makes a file named `-v` an operand and not an
// option, and kLiteralPaths makes `*` mean the file of that name.
void paths_run(const std::string& raw_root, const std::vector<std::string>& raw_paths,
               std::vector<std::string> args) {
  std::string root = repo_root(raw_root);
  auto paths = path_list(raw_paths);
  args.insert(args.end(), paths.begin(), paths.end());
  must(git_run_checked(root, args, kLiteralPaths));
}

bool has_head(const std::string& root) {
  auto b = git_head_has_commit(root);
  if (!b.ok()) fail(b.error);
  return b.value;
}

std::string message_arg(const std::string& raw) {
  std::string m = trim_ws(raw);
  if (m.empty()) fail("mensagem de commit vazia");
  return m;
}

std::string short_head(const std::string& root) {
  return must(git_stdout_trimmed(git_run_checked(root, {"rev-parse", "--short", "HEAD"})));
}

// "<path>" inacessível / não é um arquivo regular, from lstat of root/path.
void regular_file_check(const std::string& root, const std::string& path) {
  struct stat st{};
  // lstat looks at the link itself, so a symlink to a regular file fails the S_ISREG test below.
  if (::lstat((fs::path(root) / path).c_str(), &st) != 0)
    fail("arquivo `" + path + "` inacessível: " + nv::errno_text(errno));
  if (!S_ISREG(st.st_mode)) fail("`" + path + "` não é um arquivo regular");
}

BranchesSnapshot snapshot(const std::string& root) {
  auto s = branches_snapshot(root);
  if (!s.ok()) fail(s.error);
  return std::move(*s.snapshot);
}

// No value means an empty stash: rev-parse with -q --verify exits non-zero when refs/stash does
// not exist, and that is not an error here.
std::optional<std::string> stash_top(const std::string& root) {
  auto out = must(git_run_output(root, {"rev-parse", "-q", "--verify", "refs/stash"}));
  if (!out.status.success()) return std::nullopt;
  std::string h = trim_ws(decode(out.out));
  if (h.empty()) return std::nullopt;
  return h;
}

// Hashes come newest first, so a hash's position in this list is the N of stash@{N}; git_stash_pop
// relies on that.
std::vector<std::string> stash_list(const std::string& root) {
  return trimmed_lines(decode(must(git_run_checked(root, {"stash", "list", "--format=%H"})).out));
}

}  // namespace

void git_add(const std::string& root, const std::vector<std::string>& paths) {
  paths_run(root, paths, {"add", "--"});
}
void git_unstage(const std::string& root, const std::vector<std::string>& paths) {
  paths_run(root, paths, {"restore", "--staged", "--"});
}
void git_restore_worktree(const std::string& root, const std::vector<std::string>& paths) {
  paths_run(root, paths, {"restore", "--"});
}

// Checks the whole list before the first unlink, so one refused path leaves all the files in
// place.
void git_remove_untracked(const std::string& raw_root, const std::vector<std::string>& raw_paths) {
  std::string root = repo_root(raw_root);
  auto paths = path_list(raw_paths);
  for (const auto& path : paths) {
    project_path_resolve(root, path);
    // The path must equal a listed name exactly: `./solto.txt` is refused because git prints
    // `solto.txt`. With -z the names arrive unquoted, so accents and spaces survive the
    // comparison.
    auto listed = nul_pieces(must(git_run_checked(root, {"ls-files", "--others", "--exclude-standard", "-z", "--", path},
                                                  kLiteralPaths)).out);
    if (std::find(listed.begin(), listed.end(), path) == listed.end())
      fail("`" + path + "` não é um arquivo não rastreado (tracked, ignorado ou inexistente)");
    regular_file_check(root, path);
  }
  for (const auto& path : paths)
    if (::unlink((fs::path(root) / path).c_str()) != 0)
      fail("não foi possível remover `" + path + "`: " + nv::errno_text(errno));
}

std::string git_commit(const std::string& raw_root, const std::string& raw_message) {
  std::string root = repo_root(raw_root);
  std::string message = message_arg(raw_message);
  bool staged;
  // With a commit to compare against, `diff --cached --quiet` exits 0 for an index equal to HEAD
  // and 1 for staged changes; another outcome is an error. An unborn branch has no HEAD, so there
  // an index with at least one entry counts as staged.
  if (has_head(root)) {
    auto out = must(git_run_output(root, {"diff", "--cached", "--quiet"}));
    if (out.status.exited && out.status.code == 0) staged = false;
    else if (out.status.exited && out.status.code == 1) staged = true;
    else fail(failed_text("git diff --cached --quiet", out));
  } else {
    staged = !must(git_run_checked(root, {"ls-files", "--cached", "-z"})).out.empty();
  }
  if (!staged) fail("nenhum arquivo staged para commitar");
  must(git_run_checked(root, {"commit", "-m", message}));
  return short_head(root);
}

nv::Json git_commit_amend(const std::string& raw_root, const std::string& raw_message, bool allow_published) {
  std::string root = repo_root(raw_root);
  std::string message = message_arg(raw_message);
  if (!has_head(root)) fail("nenhum commit para corrigir");
  if (!allow_published) {
    auto s = snapshot(root);
    if (s.info.current && !s.info.detached && s.info.upstream) {
      auto out = must(git_run_output(root, {"merge-base", "--is-ancestor", "--end-of-options", "HEAD", *s.info.upstream}));
      // Exit 0 means the upstream already contains HEAD, so amending would rewrite a published
      // commit. That comes back as a status and not as an error, and the caller can repeat the
      // call with allow_published set. Exit 1 goes on to the amend.
      if (out.status.exited && out.status.code == 0) {
        nv::Json o = nv::Json::object();
        o["status"] = "published";
        o["upstream"] = *s.info.upstream;
        return o;
      }
      if (!(out.status.exited && out.status.code == 1)) fail(failed_text("git merge-base --is-ancestor", out));
    }
  }
  must(git_run_checked(root, {"commit", "--amend", "-m", message}));
  nv::Json o = nv::Json::object();
  o["status"] = "amended";
  o["hash"] = short_head(root);
  return o;
}

// The views point into the caller's text, which must outlive them. Joined in order they give the
// text back byte for byte: "1\n2" becomes "1\n" and "2".
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return lines;
}

void git_revert_hunk(const std::string& raw_root, const std::string& raw_path, const Hunk& h) {
  std::string root = repo_root(raw_root);
  std::string path = path_arg(raw_path);
  project_path_resolve(root, path);
  regular_file_check(root, path);
  // `:./path` reads the index entry relative to the root. An unmerged path has no stage 0 entry,
  // so it fails here just like an untracked one.
  auto base = git_run_output(root, {"show", "--end-of-options", ":./" + path});
  if (!base.ok() || !base.output->status.success())
    fail("`" + path + "` não está no índice (não rastreado ou em conflito)");
  std::string read_error;
  auto work = nv::read_file(fs::path(root) / path, &read_error);
  if (!work) fail("arquivo `" + path + "` inacessível: " + read_error);
  const std::string& base_text = base.output->out;
  for (const std::string* t : {&base_text, static_cast<const std::string*>(&*work)})
    if (t->find('\0') != std::string::npos || !nv::utf8_valid(*t)) fail("arquivo binário: " + path);
  auto a = text_lines(base_text);
  auto b = text_lines(*work);
  // Both ranges are half-open and zero-based, a over the index lines and b over the working ones.
  // Empty ranges are allowed: an empty a removes an insertion, an empty b restores a deletion.
  if (!(h.from_a <= h.to_a && h.to_a <= a.size() && h.from_b <= h.to_b && h.to_b <= b.size()))
    fail("trecho inválido em " + path + ": índice [" + std::to_string(h.from_a) + ", " + std::to_string(h.to_a) + ") de " +
         std::to_string(a.size()) + " linhas, working tree [" + std::to_string(h.from_b) + ", " + std::to_string(h.to_b) +
         ") de " + std::to_string(b.size()) + " linhas");
  std::string expected = nv::to_lower_ascii(h.expected_sha256);
  if (expected.size() != 64 || expected.find_first_not_of("0123456789abcdef") != std::string::npos)
    fail("trecho inválido em " + path + ": expected_sha256 não é sha256 em hex");
  // Hashes just the working lines about to be replaced, which ties the hunk to the text it was
  // made from.
  std::string seen;
  for (auto i = h.from_b; i < h.to_b; ++i) seen += b[i];
  if (nv::sha256_hex(seen) != expected) fail("arquivo mudou: " + path);
  // Working lines before the hunk, index lines in its place, working lines after it. With index 1
  // 2 3 4, working 1 DOIS 3 4 and both ranges [1, 2), the pieces are 1, then 2, then 3 4.
  std::string text;
  for (std::uint64_t i = 0; i < h.from_b; ++i) text += b[i];
  for (auto i = h.from_a; i < h.to_a; ++i) text += a[i];
  for (auto i = h.to_b; i < b.size(); ++i) text += b[i];
  if (auto e = nv::write_user_file(fs::path(root) / path, text, 0644); !e.empty())
    fail("não foi possível gravar `" + path + "`: " + e);
}

nv::Json git_stash(const std::string& raw_root) {
  std::string root = repo_root(raw_root);
  auto st = git_status_parse(root);
  if (!st.ok()) fail(st.error);
  std::size_t files = st.status->staged.size() + st.status->unstaged.size() + st.status->untracked.size();
  if (files == 0) fail("nenhuma alteração: nada a guardar");
  auto branch = git_current_branch(root);
  if (!branch.ok()) fail(branch.error);
  std::string label = branch.branch ? *branch.branch : must(git_head_short(root));
  // git can exit successfully without saving anything, so the top of the stash is compared before
  // and after the push.
  auto before = stash_top(root);
  must(git_run_checked(root, {"stash", "push", "--include-untracked", "-m", "norvane: " + label}));
  auto after = stash_top(root);
  if (!after || after == before) fail("`git stash push` não criou um stash");
  nv::Json o = nv::Json::object();
  o["stash"] = *after;
  o["files"] = static_cast<std::uint32_t>(files);
  return o;
}

void git_stash_pop(const std::string& raw_root, const std::string& raw_stash) {
  std::string root = repo_root(raw_root);
  std::string stash = nv::to_lower_ascii(trim_ws(raw_stash));
  if (stash.size() != 40 || stash.find_first_not_of("0123456789abcdef") != std::string::npos)
    fail("stash `" + stash + "` inválido: esperado hash de 40 caracteres hexadecimais");
  auto list = stash_list(root);
  auto it = std::find(list.begin(), list.end(), stash);
  if (it == list.end()) fail("stash `" + stash + "` não encontrado");
  // Positions shift with a push or pop, so callers name an entry by hash and its position is
  // looked up right before use.
  std::string ref = "stash@{" + std::to_string(it - list.begin()) + "}";
  auto out = must(git_run_output(root, {"stash", "pop", ref}));
  if (out.status.success()) return;
  // A pop that ends in a merge conflict keeps its entry. Finding the hash still listed adds the
  // stash-conflict prefix, which tells the caller that the stashed changes still exist.
  auto again = stash_list(root);
  std::string text = failed_text("git stash pop " + ref, out);
  if (std::find(again.begin(), again.end(), stash) != again.end()) fail("stash-conflict: " + text);
  fail(text);
}

}  // namespace nv::git
