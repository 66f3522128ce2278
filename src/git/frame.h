#pragma once
// What every git command of the page shares: the trimmed, checked repository folder,
// the argument rules for hashes, paths and path lists, the check that a path stays
// inside the project, and one error type whose text goes to the page unchanged.
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/git/runner.h"

namespace nv::git {

struct GitError : std::runtime_error {
  explicit GitError(const std::string& text) : std::runtime_error(text) {}
};

[[noreturn]] inline void fail(const std::string& text) { throw GitError(text); }

// The output of a run, or its error thrown.
GitOutput must(GitResult r);
std::string must(TextResult r);

// The folder trimmed of Unicode white space, after the repository check.
std::string repo_root(const std::string& raw);

// Trimmed; "hash do commit vazio" when empty.
std::string hash_arg(const std::string& raw);
// Trimmed; "caminho do arquivo vazio" when empty.
std::string path_arg(const std::string& raw);
// Each path trimmed, empty ones dropped; "nenhum arquivo informado" when none remains.
std::vector<std::string> path_list(const std::vector<std::string>& raw);

// A path relative to the project that must stay inside it: absolute paths and ".."
// components are refused with "caminho `<path>` fora do projeto"; so is a path whose
// canonical form leaves the canonical root. A path that cannot be made canonical
// fails with "arquivo `<path>` inacessível: <e>".
void project_path_resolve(const std::string& root, const std::string& path);
// The same refusals for a path that may not exist (a deleted file): only an existing
// path is made canonical.
void project_path_check(const std::string& root, const std::string& path);

// "git a b c", as messages name a command.
std::string git_command_text(const std::vector<std::string>& args);

// Lines of a text, each trimmed, empty ones dropped.
std::vector<std::string> trimmed_lines(std::string_view text);

// Pieces of NUL-separated output, empty ones dropped, each decoded.
std::vector<std::string> nul_pieces(std::string_view bytes);

// The exit error of a run read through git_run_output: "`<cmd>` falhou (<status>): <output>".
std::string failed_text(const std::string& command, const GitOutput& out);

}  // namespace nv::git

namespace nv::git {
// Paths from the page are literal file names: "*" or ":(top)" never widen them.
inline const std::map<std::string, std::string> kLiteralPaths{{"GIT_LITERAL_PATHSPECS", "1"}};
}  // namespace nv::git
