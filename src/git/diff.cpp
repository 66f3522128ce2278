/*
 * Builds one file's patch together with its whole text before and after, either for local changes
 * or for a commit. Both entry points first normalise the root and path, then fill a DiffResult
 * from separate git runs, plus a direct disk read where the working copy is the "after" side.
 * Local diffs turn a side that cannot be read into empty text, while commit diffs keep "absent"
 * apart from "empty" and refuse binary content.
 */
#include "src/git/diff.h"

#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "src/git/frame.h"

namespace nv::git {

namespace {

// An empty `rev` yields ":./path", which git reads as the index entry; "HEAD" yields the committed
// one. A file missing on that side gives empty text, so a newly staged file still gets a diff.
std::string git_show_text(const std::string& root, const std::string& rev, const std::string& path) {
  auto r = git_run_output(root, {"show", rev + ":./" + path});
  if (!r.ok() || !r.output->status.success()) return {};
  return decode(r.output->out);
}

std::string read_worktree_text(const std::string& root, const std::string& path) {
  auto bytes = nv::read_file(std::filesystem::path(root) / path);
  return bytes ? decode(*bytes) : std::string();
}

// Returns raw bytes, not decoded text, so that commit_text_check can still see NULs and invalid
// UTF-8. nullopt means git could not show the file; an empty string is a real empty file.
std::optional<std::string> git_show_file(const std::string& root, const std::string& rev, const std::string& path) {
  auto r = git_run_output(root, {"show", "--end-of-options", rev + ":./" + path});
  if (!r.ok() || !r.output->status.success()) return std::nullopt;
  return std::move(r.output->out);
}

std::string commit_text_check(const std::string& bytes, const std::string& path, const std::string& hash) {
  if (bytes.find('\0') != std::string::npos || !nv::utf8_valid(bytes))
    fail("arquivo binário: " + path + " em " + hash);
  return bytes;
}

std::string checked_text(const std::string& root, const std::vector<std::string>& args) {
  return decode(must(git_run_checked(root, args, kLiteralPaths)).out);
}

}  // namespace

nv::Json diff_result_json(const DiffResult& d) {
  nv::Json o = nv::Json::object();
  o["patch"] = d.patch;
  o["before"] = d.before;
  o["after"] = d.after;
  return o;
}

std::string untracked_patch(const std::string& path, const std::string& text) {
  std::string p = "diff --git a/" + path + " b/" + path + "\nnew file mode 100644\n--- /dev/null\n+++ b/" + path + "\n";
  // An empty file has no lines to add, so the patch ends after its headers, without a hunk.
  if (text.empty()) return p;
  auto pieces = nv::split(text, '\n');
  std::size_t n = pieces.size();
  bool ends_nl = text.back() == '\n';
  // The split leaves an empty piece after a final newline, which is not a line: "a\nb\n" gives
  // three pieces but a hunk of "+1,2". "a\nb" gives two pieces, keeps both and gets the no-newline
  // marker.
  if (ends_nl) --n;
  p += "@@ -0,0 +1," + std::to_string(n) + " @@\n";
  for (std::size_t i = 0; i < n; ++i) p += "+" + pieces[i] + "\n";
  if (!ends_nl) p += "\\ No newline at end of file\n";
  return p;
}

DiffResult git_diff(const std::string& raw_root, const std::string& raw_path, const std::string& mode) {
  std::string root = repo_root(raw_root);
  std::string path = path_arg(raw_path);
  project_path_check(root, path);
  DiffResult d;
  if (mode == "unstaged") {
    d.patch = checked_text(root, {"diff", "--no-color", "--", path});
    d.before = git_show_text(root, "", path);
    d.after = read_worktree_text(root, path);
  } else if (mode == "staged") {
    d.patch = checked_text(root, {"diff", "--no-color", "--cached", "--", path});
    d.before = git_show_text(root, "HEAD", path);
    d.after = git_show_text(root, "", path);
  } else {
    d.after = read_worktree_text(root, path);
    d.patch = untracked_patch(path, d.after);
  }
  return d;
}

DiffResult git_commit_diff(const std::string& raw_root, const std::string& raw_hash, const std::string& raw_path,
                           const std::optional<std::string>& raw_old) {
  std::string root = repo_root(raw_root);
  std::string hash = hash_arg(raw_hash);
  std::string path = path_arg(raw_path);
  std::optional<std::string> given_old;
  if (raw_old) {
    std::string o = trim_ws(*raw_old);
    if (!o.empty()) given_old = o;
  }
  std::string old_path = given_old.value_or(path);

  std::string first = [&] {
    // Prints the commit followed by its parents, as in "C P1 P2". A merge is therefore compared
    // with P1 alone, and a root commit leaves `parent` unset.
    auto lines = trimmed_lines(decode(must(git_run_checked(root, {"rev-list", "--parents", "-n", "1", "--end-of-options", hash})).out));
    return lines.empty() ? std::string() : lines.front();
  }();
  std::vector<std::string> words;
  for (const auto& w : nv::split(first, ' '))
    if (!trim_ws(w).empty()) words.push_back(trim_ws(w));
  if (words.empty()) fail("commit `" + hash + "` não encontrado");
  const std::string& commit = words[0];
  std::optional<std::string> parent;
  if (words.size() > 1) parent = words[1];

  auto after = git_show_file(root, commit, path);
  std::optional<std::string> before;
  if (parent) before = git_show_file(root, *parent, old_path);
  // One missing side is normal: no `before` for an added file, no `after` for a deleted one.
  if (!after && !before) fail("arquivo `" + path + "` não existe em " + hash + " nem no pai");

  DiffResult d;
  if (before) d.before = commit_text_check(*before, old_path, hash);
  if (after) d.after = commit_text_check(*after, path, hash);
  if (parent) {
    std::vector<std::string> args{"diff", "--no-color", "-M", "--end-of-options", *parent, commit, "--"};
    // Git needs both names in the path filter to pair a rename; with the new one alone, the file
    // would appear as wholly added.
    if (given_old) args.push_back(*given_old);
    args.push_back(path);
    d.patch = checked_text(root, args);
  } else {
    // With no parent to diff against, `show` prints the root commit as additions; the setting
    // forces this even if the user's configuration disables it, and the empty format drops the
    // commit header.
    d.patch = checked_text(root, {"-c", "log.showRoot=true", "show", "--format=", "--no-color", "-M",
                                  "--end-of-options", commit, "--", path});
  }
  return d;
}

}  // namespace nv::git
