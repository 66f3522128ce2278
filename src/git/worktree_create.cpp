// Whether a project can have a separate copy, and making one: a git worktree on a new
// "norvane/" branch from the current HEAD, in the application's own folder for the
// project, recorded as an "ativa" row and marked in use until its run or session ends.
#include <filesystem>
#include <random>

#include "base/fs.h"
#include "base/text.h"
#include "src/git/frame.h"
#include "src/git/project_key.h"
#include "src/git/repo_state.h"
#include "src/git/worktree_ops.h"
#include "src/git/worktree_rows.h"

namespace nv::git {

namespace fs = std::filesystem;

namespace {

const char* const kReasonNoGit = "Worktree indisponível: o projeto não é um repositório git.";
const char* const kReasonDetached = "Worktree indisponível: HEAD destacado — faça checkout de um branch.";

WorktreeAvailability unavailable(const char* code, std::string reason) {
  WorktreeAvailability a;
  a.code = code;
  a.reason = std::move(reason);
  return a;
}

// The match is exact and case-sensitive, so the caller trims the text first.
bool session_command(const std::string& s) {
  return s == "init" || s == "planning" || s == "ai-context" || s == "chat";
}

// The phases document as a path relative to the project ("a/b/PHASES.md"), or the
// refusal that it lies outside.
std::string doc_relative(const std::string& project, const std::string& doc) {
  const std::string outside = "O documento de fases `" + doc +
                              "` está fora da pasta do projeto; use um documento dentro do projeto, commitado em "
                              "HEAD, para executar em worktree.";
  fs::path p(doc);
  // Tested on the path as given, so "docs/../PHASES.md" is refused even though it would resolve
  // inside the project.
  for (const auto& part : p)
    if (part == "..") fail(outside);
  fs::path rel;
  if (p.is_absolute()) {
    // With project "/p", "/p/docs/PHASES.md" gives "docs/PHASES.md". The test is on the text of
    // the paths, so it relies on the caller passing a canonical project.
    auto under = [&](const fs::path& candidate) -> std::optional<fs::path> {
      if (!path_strictly_inside(project, candidate.string())) return std::nullopt;
      return candidate.lexically_relative(project);
    };
    // Tried first as written, then with links resolved, so a document reached through a link to
    // the project is accepted. A path that can't be resolved is refused.
    auto r = under(p);
    if (!r) {
      auto canon = canonical_path(p);
      if (canon) r = under(*canon);
    }
    if (!r) fail(outside);
    rel = *r;
  } else {
    // A relative path is taken from the project folder, not from the process's working directory.
    // Whether the document exists is left to the caller's check against the commit.
    rel = p;
  }
  std::string joined;
  for (const auto& part : rel) {
    std::string s = part.string();
    // Rebuilds the path with single slashes for git's "commit:path" form: "./docs//PHASES.md"
    // becomes "docs/PHASES.md".
    if (s == "." || s.empty()) continue;
    if (s == ".." || s == "/") fail(outside);
    if (!joined.empty()) joined += '/';
    joined += s;
  }
  // A path such as "." leaves nothing after the loop and names no document.
  if (joined.empty()) fail(outside);
  return joined;
}

// Unicode lower-casing of the letters a project name plausibly holds; what it leaves
// alone becomes "-" in the slug anyway.
char32_t lower(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  // Accented capitals sit 32 below their small forms, as 0xC0 "À" and 0xE0 "à". 0xD7 is the
  // multiplication sign, and adding 32 would turn it into the division sign.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x212A) return U'k';  // Kelvin sign
  return c;
}

// Expects a letter already lowered: digits and a to z stay, the listed accented letters lose their
// accent, and no value means the caller writes a dash.
std::optional<char> slug_char(char32_t c) {
  if ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z')) return static_cast<char>(c);
  static const std::pair<std::u32string_view, char> groups[] = {
      {U"àáâãä", 'a'}, {U"ç", 'c'}, {U"èéêë", 'e'}, {U"ìíîï", 'i'}, {U"ñ", 'n'}, {U"òóôõö", 'o'}, {U"ùúûü", 'u'}};
  for (const auto& [set, to] : groups)
    if (set.find(c) != std::u32string_view::npos) return to;
  return std::nullopt;
}

// One generator per thread, seeded on first use, so concurrent creations share no generator state.
std::uint16_t random_retry() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xffff)(gen));
}

}  // namespace

// Runs the checks from the folder inwards and stops at the first failure, so the code and reason
// name the most basic problem. On success it carries the branch and commit that worktree_create
// builds on.
WorktreeAvailability worktree_probe(const std::string& project) {
  if (!folder_exists(project) || !path_has_git(project)) return unavailable("sem-git", kReasonNoGit);
  if (auto refusal = git_work_tree_check(project); !refusal.empty())
    return unavailable("repo-invalido", "Worktree indisponível: " + refusal + ".");
  auto p = git_probe_run("git", project, {"rev-parse", "--git-dir"});
  auto invalid = [](const std::string& detail) {
    return unavailable("repo-invalido", "Worktree indisponível: repositório git inválido (" + trim_ws(detail) + ").");
  };
  // No output means git didn't run to an exit status; a missing program gets its own code because
  // the repository isn't at fault then.
  if (!p.output) {
    if (p.not_found()) return unavailable("git-ausente", "Worktree indisponível: git não encontrado no PATH.");
    return invalid(p.error_text);
  }
  if (!p.output->status.success()) {
    std::string detail = git_output_text(*p.output);
    // Prefers git's own words and falls back to the exit status when it printed nothing.
    return invalid(detail.empty() ? exit_status_text(p.output->status) : detail);
  }
  // "^{commit}" makes git confirm that HEAD leads to a real commit, which fails in a repository
  // whose first commit hasn't been made.
  auto head = git_probe("git", project, {"rev-parse", "-q", "--verify", "HEAD^{commit}"});
  auto branch = git_probe("git", project, {"symbolic-ref", "-q", "--short", "HEAD"});
  // Tested before the branch because a repository without commits still has a symbolic HEAD, so
  // the branch query alone would succeed there.
  if (!head) return unavailable("sem-commit", "Worktree indisponível: o repositório ainda não tem commit.");
  if (!branch) return unavailable("head-destacado", kReasonDetached);
  WorktreeAvailability a;
  a.available = true;
  a.base_branch = branch;
  a.head = head;
  return a;
}

// Unset values are left out of the object instead of being sent as null.
Json worktree_availability_json(const WorktreeAvailability& a) {
  Json j = Json::object();
  j["available"] = a.available;
  if (a.code) j["code"] = *a.code;
  if (a.reason) j["reason"] = *a.reason;
  if (a.base_branch) j["baseBranch"] = *a.base_branch;
  if (a.head) j["head"] = *a.head;
  return j;
}

// "Ação  Nova!" becomes "acao-nova": accents are folded, the two spaces give one dash, and the
// dash from "!" is stripped at the end.
std::string worktree_slug(const std::string& text) {
  std::string out;
  for (char32_t c : utf8_code_points(text)) {
    auto mapped = slug_char(lower(c));
    if (mapped) out += *mapped;
    else if (out.empty() || out.back() != '-') out += '-';
  }
  auto strip_dashes = [](std::string& s, bool front) {
    // When the text is nothing but dashes, find_first_not_of returns npos and the whole string is
    // erased.
    if (front) s.erase(0, s.find_first_not_of('-') == std::string::npos ? s.size() : s.find_first_not_of('-'));
    while (!s.empty() && s.back() == '-') s.pop_back();
  };
  strip_dashes(out, true);
  // The slug is plain ASCII by now, so cutting at 40 bytes can't split a character. The cut can
  // leave a dash at the end, hence the second strip.
  if (out.size() > 40) out.resize(40);
  strip_dashes(out, false);
  return out.empty() ? "run" : out;
}

// Returns the trimmed kind for callers to use, while the refusal quotes the text as it was given.
std::string worktree_kind_check(const std::string& raw) {
  std::string kind = trim_ws(raw);
  if (kind != "run" && kind != "session") fail("tipo de execução inválido: `" + raw + "`");
  return kind;
}

// Checks the request first, then picks a free name, lets git make the copy, stores the row and
// marks the path in use. Refusals before the git step leave no worktree or branch behind, and a
// failed insert tries to undo both.
Json worktree_create(WorktreeEnv& env, const std::string& raw_project, const std::string& raw_kind,
                     const std::string& slug_text, const std::optional<std::string>& doc) {
  const std::string kind = worktree_kind_check(raw_kind);
  const std::string project_arg = trim_ws(raw_project);
  // Read once so that the name's stamp and the row's creation time agree.
  const std::int64_t now = unix_now_secs();

  auto probe = worktree_probe(project_arg);
  if (!probe.available) fail(probe.reason.value_or(kReasonNoGit));
  if (!probe.base_branch || !probe.head) fail(kReasonDetached);
  // The commit is fixed here, so the document check and the new branch use the same one even if
  // HEAD moves meanwhile.
  const std::string& head = *probe.head;
  // worktree_list_reconcile looks rows up by the canonical project path, so the row and the key
  // must be built from that form.
  const std::string project = canonicalize_or_same(project_arg);

  std::optional<std::string> command;
  if (kind == "session") {
    // For a session the slug text is itself the command and must be a known one; a run uses it
    // just for the name and needs a document instead.
    std::string c = trim_ws(slug_text);
    if (!session_command(c)) fail("comando de sessão desconhecido: " + c);
    command = c;
  } else {
    std::string d = trim_ws(doc.value_or(""));
    if (d.empty()) fail("Informe o documento de fases para executar em worktree.");
    std::string rel = doc_relative(project, d);
    // Looks in the commit, not on disk, because the new copy is checked out from that commit and
    // would lack an uncommitted document. A nonzero exit is an answer here, so the unchecked
    // runner is used.
    auto r = git_run_output(project, {"cat-file", "-e", head + ":" + rel});
    if (!r.ok()) fail(r.error);
    if (!r.output->status.success())
      fail("O documento de fases `" + rel +
           "` não está commitado em HEAD; faça commit dele antes de executar em worktree.");
  }
  const std::string slug = worktree_slug(slug_text);

  std::string folder = worktree_project_folder(env.data_dir, project);
  if (auto err = make_dirs(folder, 0777); !err.empty()) fail("não foi possível criar `" + folder + "`: " + err);
  // Resolved after creation, because links can be followed fully once the folder exists.
  folder = canonicalize_or_same(folder);
  const std::string key16 = project_key_short(project);

  // Remembers stamps already tried, so a repeated random number is skipped without asking git
  // again; it still uses up one of the 32 attempts.
  std::set<std::string> tried;
  std::string git_error;
  std::optional<std::string> path, branch, id;
  // The first attempt uses the time alone and later ones add a random number. A stamp is accepted
  // when its folder, branch and row id are all free.
  for (int attempt = 0; attempt < 32 && !path; ++attempt) {
    std::string stamp = worktree_stamp(now, attempt == 0 ? std::nullopt : std::optional(random_retry()));
    if (!tried.insert(stamp).second) continue;
    std::string p = (fs::path(folder) / stamp).string();
    std::error_code ec;
    // Links aren't followed, so a dangling link counts as taken, as does a path whose status can't
    // be read.
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) continue;
    std::string b = "norvane/" + slug + "-" + stamp;
    auto exists = git_branch_exists(project, b);
    if (!exists.ok()) {
      // Kept so that, if no attempt succeeds, the user sees git's error instead of the general
      // message.
      git_error = exists.error;
      continue;
    }
    if (exists.value) continue;
    std::string i = worktree_id_for(key16, stamp);
    auto taken = worktree_get(env.store, i);
    // A store that can't answer counts as taken, since the id can't be shown to be free.
    if (!taken.ok() || *taken.value) continue;
    path = p;
    branch = b;
    id = i;
  }
  if (!path) fail(git_error.empty() ? "não foi possível gerar um identificador de worktree livre; tente de novo."
                                    : git_error);

  auto valid = git_branch_name_valid(project, *branch);
  if (!valid.ok()) fail(valid.error);
  if (!valid.value) fail("nome de branch inválido para a worktree: `" + *branch + "`");

  // "--end-of-options" stops git from reading the path or commit as an option.
  auto added = git_run_checked(project, {"worktree", "add", "-b", *branch, "--end-of-options", *path, head});
  if (!added.ok()) fail("Falha ao criar a worktree: " + added.error);

  WorktreeRow row;
  row.id = *id;
  row.project_path = project;
  row.path = *path;
  row.branch = *branch;
  row.base_branch = *probe.base_branch;
  row.base_commit = head;
  row.kind = kind;
  row.command = command;
  row.status = "ativa";
  row.created_at = now;
  if (auto err = worktree_insert(env.store, row); !err.empty()) {
    // The worktree goes first because git refuses to delete a branch that is checked out in one.
    // The results are ignored so that the store's error is what gets reported.
    git_run_output(project, {"worktree", "remove", "--force", "--end-of-options", *path});
    git_run_output(project, {"branch", "-D", "--end-of-options", *branch});
    fail(err);
  }
  // While the path is in the registry, worktree_list_reconcile leaves this "ativa" row alone;
  // without it the next listing would call the copy an orphan.
  env.registry.insert(*path);
  // A copy just made from this commit has no commits ahead and no changed files, so git isn't
  // asked.
  auto rec = worktree_record_from_row(row, std::nullopt, 0, 0);
  if (!rec.record) fail(rec.error);
  return *rec.record;
}

}  // namespace nv::git
