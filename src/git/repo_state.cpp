/*
 * Answers what state a folder's repository is in, from the files in .git where they suffice and by
 * running git where they don't. Results keep two things apart: an error means that the question
 * could not be asked, while a false or missing value is an answer. The two folder checks return a
 * text, and an empty one means no objection. The work tree check tries its cheap test on files
 * first and starts git only if that doesn't settle it. Nothing is cached, so an answer holds only
 * for the moment of the call.
 */
#include "src/git/repo_state.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace nv::git {

namespace {

// A failing exit status is the answer false, whatever its cause; only a git that could not be run
// sets the error.
BoolResult exit_zero(const std::string& folder, const std::vector<std::string>& args) {
  BoolResult b;
  auto r = git_run_output(folder, args);
  if (!r.ok()) {
    b.error = r.error;
    return b;
  }
  b.value = r.output->status.success();
  return b;
}

// git may print such paths relative to the folder it ran in: ".git/MERGE_HEAD" for /p becomes
// /p/.git/MERGE_HEAD, while an absolute path is kept.
std::string join_to(const std::string& folder, const std::string& line) {
  if (!line.empty() && line.front() == '/') return line;
  return (std::filesystem::path(folder) / line).string();
}

// A full object id has 40 digits with SHA-1 and 64 with SHA-256. Upper case fails here, which only
// means that git gets asked.
bool is_hex_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The usual project answered without starting git, which costs about as much as a short
// log on every read: a ".git" folder of its own that git takes as a repository (else git
// would go on to the folders above), no linked-worktree or per-worktree files, and a
// config that names no work tree and pulls in no other file. Anything else asks git.
bool plainly_own_repository(const std::filesystem::path& folder) {
  const std::filesystem::path dot_git = folder / ".git";
  struct stat st{};
  // lstat doesn't follow links, so a .git that is a link to another folder is not settled here and
  // goes to git.
  if (::lstat(dot_git.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  for (const char* sub : {"objects", "refs"})
    if (::stat((dot_git / sub).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The mere presence of one of these, even as a broken link, is enough to leave the answer to
  // git.
  for (const char* file : {"commondir", "gitdir", "config.worktree"})
    if (::lstat((dot_git / file).c_str(), &st) == 0) return false;
  if (::lstat((dot_git / "HEAD").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto head = nv::read_file(dot_git / "HEAD");
  if (!head) return false;
  std::string_view h = *head;
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.remove_suffix(1);
  if (!nv::starts_with(h, "ref: refs/") && !is_hex_id(h)) return false;
  if (::lstat((dot_git / "config").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto config = nv::read_file(dot_git / "config");
  if (!config) return false;
  // A plain search of the whole text finds core.worktree, worktreeConfig, include and includeIf in
  // any case. It may also hit a harmless name, such as a remote called "include-lib", and that
  // costs only one run of git.
  std::string lower = nv::to_lower_ascii(*config);
  return lower.find("worktree") == std::string::npos && lower.find("include") == std::string::npos;
}

}  // namespace

bool path_has_git(const std::string& folder) {
  struct stat st{};
  // A file counts as well as a folder, since linked worktrees and submodules have a .git file.
  return ::stat((std::filesystem::path(folder) / ".git").c_str(), &st) == 0;
}

std::string git_repo_check(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "pasta `" + folder + "` não existe";
  if (!path_has_git(folder)) return "sem-git";
  return {};
}

// Refuses a folder whose git works in, or belongs to, another folder. An empty text also covers
// the cases where this can't be found out: the folder doesn't resolve, git fails or its output has
// an unexpected form.
std::string git_work_tree_check(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path F = fs::canonical(folder, ec);
  if (ec) return {};
  if (plainly_own_repository(F)) return {};
  auto r = git_run_output(F.string(), {"rev-parse", "--show-toplevel", "--absolute-git-dir"});
  if (!r.ok() || !r.output->status.success()) return {};
  // Two paths, each ended by a line feed. A folder's name may itself hold line feeds
  // (or bytes that are not UTF-8), so the bytes are taken as they are and the work tree
  // is looked for as this folder first.
  std::string out = r.output->out;
  if (out.empty() || out.back() != '\n') return {};
  out.pop_back();
  std::string top_text, dir_text;
  // For a folder named "/a\nb" the output begins "/a\nb\n", and a cut at the first line feed would
  // give "/a". Matching the known folder first avoids that; the cut serves only when the work tree
  // is another one.
  if (const std::string here = F.string() + "\n"; out.rfind(here, 0) == 0) {
    top_text = F.string();
    dir_text = out.substr(here.size());
  } else {
    auto nl = out.find('\n');
    if (nl == std::string::npos) return {};
    top_text = out.substr(0, nl);
    dir_text = out.substr(nl + 1);
  }
  const std::string tail = "; o Norvane só usa o git na pasta do projeto";
  fs::path top = fs::canonical(top_text, ec);
  if (ec) top = top_text;
  // Both sides are canonical where possible, so a link in the path doesn't look like a different
  // folder.
  if (top != F)
    return "recusado: o git de `" + decode(F.string()) + "` trabalha em outra pasta, `" + decode(top.string()) + "`" + tail;

  const fs::path git_dir = fs::canonical(dir_text, ec);
  if (ec) return {};
  const fs::path dot_git = F / ".git";
  struct stat st{};
  // The common case: a real .git folder that is also the one git uses.
  if (::lstat(dot_git.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && git_dir == dot_git) return {};
  // A linked worktree: its git folder's "gitdir" names the ".git" it belongs to.
  std::optional<fs::path> back;
  // back stays set even when it names another folder. That skips the submodule test below and lets
  // the refusal say which folder it is.
  if (auto text = nv::read_file(git_dir / "gitdir")) {
    std::string b = *text;  // one path and its line feed
    if (!b.empty() && b.back() == '\n') b.pop_back();
    if (!b.empty() && b.back() == '\r') b.pop_back();
    fs::path bp = b;
    // A relative path in that file is counted from the git folder, not from the current directory.
    if (bp.is_relative()) bp = git_dir / bp;
    back = fs::weakly_canonical(bp, ec);
    if (!ec && *back == dot_git) return {};
  }
  // A submodule: its git folder (in the superproject's) names this folder as its work tree.
  if (!back) {
    // --local keeps a user-wide setting from answering. Any non-blank value will do, because git's
    // work tree was already found to be this folder.
    auto wt = git_run_output(F.string(), {"config", "--local", "--get", "core.worktree"});
    if (wt.ok() && wt.output->status.success() && !trim_ws(decode(wt.output->out)).empty()) return {};
  }
  // Picks the folder to name: the one gitdir points into, else the parent of a folder called .git,
  // so /q/.git gives /q, else the git folder itself.
  fs::path other = back ? back->parent_path() : git_dir.filename() == ".git" ? git_dir.parent_path() : git_dir;
  return "recusado: o .git de `" + decode(F.string()) + "` leva ao repositório de outra pasta, `" +
         decode(other.string()) + "`" + tail;
}

// Quick checks that need no repository and give a precise reason for common mistakes. They don't
// cover all of git's naming rules; git_branch_name_valid asks git for those. On success text is
// the trimmed name.
TextResult branch_name_check(const std::string& raw) {
  TextResult r;
  std::string name = trim_ws(raw);
  auto bad = [&](const std::string& why) {
    r.error = "branch `" + name + "` inválido: " + why;
    return r;
  };
  if (name.empty()) {
    r.error = "nome de branch vazio";
    return r;
  }
  if (name.front() == '-') return bad("nome não pode começar por `-`");
  if (has_unicode_space(name)) return bad("nome não pode conter espaço");
  if (name.find("..") != std::string::npos) return bad("nome não pode conter `..`");
  for (char c : name) {
    if (std::string_view("*:?[\\^~").find(c) != std::string_view::npos)
      return bad(std::string("nome não pode conter `") + c + "`");
  }
  r.text = name;
  return r;
}

BoolResult git_branch_exists(const std::string& folder, const std::string& name) {
  return exit_zero(folder, {"rev-parse", "--verify", "-q", "refs/heads/" + name});
}

// With --branch git also expands shorthands: "@{-1}" succeeds and prints the branch used before.
// The output must therefore equal the name, or the shorthand would pass as a name.
BoolResult git_branch_name_valid(const std::string& folder, const std::string& name) {
  BoolResult b;
  auto r = git_run_output(folder, {"check-ref-format", "--branch", name});
  if (!r.ok()) {
    b.error = r.error;
    return b;
  }
  b.value = r.output->status.success() && trim_ws(decode(r.output->out)) == name;
  return b;
}

BoolResult git_head_has_commit(const std::string& folder) {
  return exit_zero(folder, {"rev-parse", "--verify", "-q", "HEAD"});
}

BoolResult git_merge_head_exists(const std::string& folder) {
  return exit_zero(folder, {"rev-parse", "-q", "--verify", "MERGE_HEAD"});
}

BranchResult git_current_branch(const std::string& folder) {
  BranchResult b;
  auto r = git_run_output(folder, {"symbolic-ref", "-q", "--short", "HEAD"});
  if (!r.ok()) {
    b.error = r.error;
    return b;
  }
  // A detached HEAD makes this command fail, so a failure leaves both branch and error empty. An
  // unborn branch still gives its name.
  if (!r.output->status.success()) return b;
  std::string t = trim_ws(decode(r.output->out));
  if (!t.empty()) b.branch = t;
  return b;
}

TextResult git_head_short(const std::string& folder) {
  return git_stdout_trimmed(git_run_checked(folder, {"rev-parse", "--short", "HEAD"}));
}

RepoStateResult repo_state(const std::string& folder) {
  RepoStateResult res;
  // git is asked for the places because a linked worktree keeps these files in its own git folder.
  // The answers come in the order of the arguments, and the indexes below rely on that.
  auto r = git_run_checked(folder, {"rev-parse", "--git-path", "MERGE_HEAD", "--git-path", "MERGE_MSG",
                                    "--git-path", "rebase-merge", "--git-path", "rebase-apply"});
  if (!r.ok()) {
    res.error = r.error;
    return res;
  }
  std::string text = decode(r.output->out);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // A line feed in a path would split it and shift the ones after it, so any count but four is an
  // error.
  if (lines.size() != 4) {
    res.error = "`git rev-parse --git-path` devolveu " + std::to_string(lines.size()) + " caminhos: " + text;
    return res;
  }
  for (auto& l : lines) l = join_to(folder, trim_ws(l));
  RepoState st;
  struct stat s{};
  st.merge_in_progress = ::stat(lines[0].c_str(), &s) == 0 && S_ISREG(s.st_mode);
  if (st.merge_in_progress) {
    // The message is read only during a merge, and one that can't be read doesn't make the call
    // fail.
    if (auto msg = nv::read_file(lines[1])) st.merge_message = decode(*msg);
  }
  auto is_dir = [](const std::string& p) {
    struct stat d{};
    return ::stat(p.c_str(), &d) == 0 && S_ISDIR(d.st_mode);
  };
  // git keeps a rebase in one of these two folders, depending on which of its methods runs.
  st.rebase_in_progress = is_dir(lines[2]) || is_dir(lines[3]);
  res.state = st;
  return res;
}

}  // namespace nv::git
