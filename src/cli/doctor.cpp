// `norvane doctor`: engines, their logins, git, the shipped harness and WebKitGTK.
// No check ends the command: every failure becomes an item or one diagnostic line.
#include "src/cli/doctor.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "base/text.h"
#include "src/desktop/data_dir.h"
#include "src/cli/commands.h"
#include "src/cli/helpers.h"
#include "src/cli/run_prepare.h"
#include "src/core_link/requests.h"
#include "src/store/store.h"

namespace nv::cli {

namespace {

using Triple = std::array<std::uint64_t, 3>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes pieces made of digits alone, as version_triple_parse cuts them; another character would
// give a meaningless digit value. An empty piece, such as the middle of "1..2", is not read as
// zero.
std::optional<std::uint64_t> decimal(const std::string& piece) {
  if (piece.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : piece) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161, a last digit 5 still gives the largest 64-bit value, while 6 makes the
    // bound 1844674407370955160 and the piece is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The outer optional decides whether a member appears at all, the inner one whether it appears as
// null. Output keeps the order of these assignments, which the tests compare as text.
Json detail_json(const DoctorDetail& d) {
  Json j = Json::object();
  if (d.path) j["path"] = nullable(*d.path);
  if (d.origin) j["origin"] = *d.origin;
  if (d.version) j["version"] = nullable(*d.version);
  if (d.min_version) j["minVersion"] = *d.min_version;
  if (d.auth) j["auth"] = *d.auth;
  if (d.root) j["root"] = nullable(*d.root);
  if (d.harness_version) j["harnessVersion"] = nullable(*d.harness_version);
  if (d.library) j["library"] = *d.library;
  return j;
}

TextStyle severity_style(const std::string& severity) {
  if (severity == "ok") return TextStyle::Green;
  if (severity == "aviso") return TextStyle::Yellow;
  return TextStyle::Red;
}

// Asks the very git that was found, under the same effective PATH used to find it. A failed run
// gives no version, which doctor_items words as "versão não informada" without lowering git from
// ok.
std::optional<std::string> git_version_run(const std::string& git, const std::string& path_env) {
  ProcessSpec spec;
  spec.argv = {git, "--version"};
  spec.env_set = {{"PATH", path_env}};
  auto r = run_process(spec);
  if (!r.ok()) return std::nullopt;
  return git_version_text(r.out);
}

// Lets the dynamic loader search for the library by name, so a dependency that cannot be loaded
// counts as a failure just as a missing library does.
bool webkit_loadable() {
  // Loading it starts threads of its own; unmapping the library under them would crash
  // the doctor at exit, so the close leaves it in place.
  void* handle = ::dlopen(kWebkitLibrary, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) return false;
  ::dlclose(handle);
  return true;
}

}  // namespace

DoctorItem doctor_item_new(std::string id, std::string severity, std::string message, DoctorDetail detail) {
  return DoctorItem{std::move(id), std::move(severity), std::move(message), std::move(detail)};
}

std::optional<Triple> version_triple_parse(const std::string& text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && (is_digit(text[end]) || text[end] == '.')) ++end;
    auto pieces = split(std::string_view(text).substr(i, end - i), '.');
    if (pieces.size() >= 3) {
      auto a = decimal(pieces[0]), b = decimal(pieces[1]), c = decimal(pieces[2]);
      if (a && b && c) return Triple{*a, *b, *c};
    }
    // A rejected run is skipped whole, not retried from its second piece: "1..2.3" yields nothing.
    i = std::max(end, i + 1);
  }
  return std::nullopt;
}

// Sanitises first because the output is arbitrary bytes that end up in the message and the JSON.
// Output without the usual prefix is kept as it is; blank output counts as no version.
std::optional<std::string> git_version_text(const std::string& output) {
  std::string v = trim(utf8_sanitize(output));
  if (starts_with(v, "git version ")) v = v.substr(12);
  if (v.empty()) return std::nullopt;
  return v;
}

// Turns facts into items without touching the system, which is what lets the tests feed it any
// installation. Items come out in a fixed order: engines, logins of installed engines, git,
// harness, webkit and, only on failure, the data folder.
std::vector<DoctorItem> doctor_items(const DoctorFacts& f) {
  std::vector<DoctorItem> items;
  // Dereferenced unchecked, so kClaudeMinVersion must hold three readable pieces.
  const Triple minimum = *version_triple_parse(kClaudeMinVersion);
  // Needed before the loop, because the severity of a missing engine depends on the rows after it
  // as well.
  bool any_installed = std::any_of(f.rows.begin(), f.rows.end(), [](const EngineRow& r) { return r.installed; });
  for (const auto& row : f.rows) {
    bool claude = row.name == "claude";
    DoctorDetail d;
    // Assigning a plain optional fills the outer level even when the value is empty, so an unknown
    // path or version shows as null in the JSON instead of vanishing.
    d.path = row.path;
    d.origin = row.origin;
    d.version = row.version;
    if (claude) d.min_version = kClaudeMinVersion;
    std::string id = "engine." + row.name;
    if (row.installed) {
      std::string path = row.path.value_or("?");
      std::string version = row.version.value_or("versão não informada");
      std::optional<Triple> triple = row.version ? version_triple_parse(*row.version) : std::nullopt;
      // Arrays compare from the left: 2.2.0 passes a minimum of 2.1.333 because 2 > 1 settles it
      // before the last piece. A claude version that cannot be parsed fails the test too, and
      // other engines have no minimum.
      if (!claude || (triple && *triple >= minimum))
        items.push_back(doctor_item_new(id, "ok", row.name + " " + version + " em " + path + " (" + row.origin + ")", d));
      else if (row.version_error && !row.version)
        // Nothing was learnt of the version: say why, not that it is too old.
        items.push_back(doctor_item_new(id, "aviso", "claude em " + path + ": " + *row.version_error, d));
      else
        items.push_back(doctor_item_new(id, "aviso",
                                        "claude " + version + " em " + path + " — mínimo " + kClaudeMinVersion, d));
    } else {
      // The manual path is named only when the user configured one, so that a mistyped path can be
      // told from an engine that was never installed.
      std::string message = row.origin == "manual" && row.path
                                ? row.name + " não encontrada no caminho manual " + *row.path
                                : row.name + " não instalada";
      // A missing engine is only a warning while another one is installed. With none, each row
      // becomes an error, and the command exits with 1.
      if (any_installed)
        items.push_back(doctor_item_new(id, "aviso", message, d));
      else
        items.push_back(doctor_item_new(id, "erro", message + " (nenhuma engine instalada)", d));
    }
  }
  // A second pass keeps the login items together after the engine items.
  for (const auto& row : f.rows) {
    if (!row.installed) continue;
    DoctorDetail d;
    d.auth = row.auth;
    // The match is exact, so "desconhecido" or even "Conectado" warns. Login state never yields
    // "erro" and so cannot fail the command by itself.
    items.push_back(doctor_item_new("auth." + row.name, row.auth == "conectado" ? "ok" : "aviso",
                                    row.name + ": " + row.auth, d));
  }
  {
    DoctorDetail d;
    d.path = f.git_path;
    // Without a path the version is forced to null, whatever the facts hold.
    d.version = f.git_path ? f.git_version : std::nullopt;
    if (f.git_path)
      items.push_back(doctor_item_new(
          "git", "ok", "git " + f.git_version.value_or("versão não informada") + " em " + *f.git_path, d));
    else
      items.push_back(doctor_item_new("git", "erro", "git não encontrado no PATH efetivo", d));
  }
  {
    DoctorDetail d;
    d.root = f.harness_root;
    // The version counts only when the root is known and is a directory. The messages below follow
    // the same sequence, so the earliest broken step is the one reported.
    d.harness_version = f.harness_root && f.harness_is_dir ? f.harness_version : std::nullopt;
    if (!f.harness_root)
      items.push_back(doctor_item_new("harness", "erro", "raiz do harness embarcado indisponível", d));
    else if (!f.harness_is_dir)
      items.push_back(doctor_item_new("harness", "erro", "harness embarcado ausente em " + *f.harness_root, d));
    else if (!f.harness_version)
      items.push_back(doctor_item_new("harness", "erro",
                                      "harness embarcado inválido em " + *f.harness_root + ": " + f.harness_error, d));
    else
      items.push_back(
          doctor_item_new("harness", "ok", "harness " + *f.harness_version + " em " + *f.harness_root, d));
  }
  {
    DoctorDetail d;
    d.library = kWebkitLibrary;
    if (f.webkit_loadable)
      items.push_back(doctor_item_new("webkit", "ok", std::string(kWebkitLibrary) + " carregável", d));
    else
      items.push_back(doctor_item_new("webkit", "erro",
                                      std::string(kWebkitLibrary) + " não carregável (instale o WebKitGTK 4.1)", d));
  }
  // Without its data folder the application keeps no history, preferences nor locks.
  if (f.data_error) {
    DoctorDetail d;
    d.path = f.data_dir;
    items.push_back(doctor_item_new("dados", "erro",
                                    "dados inutilizáveis" + (f.data_dir ? " em " + *f.data_dir : std::string()) + ": " +
                                        *f.data_error,
                                    d));
  }
  return items;
}

// Only "erro" clears the flag; warnings leave it true, in line with the exit code of cli_doctor.
Json doctor_json(const std::vector<DoctorItem>& items) {
  Json list = Json::array();
  bool ok = true;
  for (const auto& it : items) {
    if (it.severity == "erro") ok = false;
    Json j = Json::object();
    j["id"] = it.id;
    j["severity"] = it.severity;
    j["message"] = it.message;
    j["detail"] = detail_json(it.detail);
    list.push_back(std::move(j));
  }
  // Built after the loop so that "ok" can precede "items" in the output although it depends on all
  // of them.
  Json doc = Json::object();
  doc["ok"] = ok;
  doc["items"] = std::move(list);
  return doc;
}

// Severity is padded to 5, the length of "aviso", before it is painted, so that colour codes do
// not count towards the width. Ids are padded to the longest one, measured in characters rather
// than bytes.
std::vector<DoctorLine> doctor_lines(const std::vector<DoctorItem>& items, bool colour) {
  std::size_t width = 0;
  for (const auto& it : items) width = std::max(width, utf8_length(it.id));
  std::vector<DoctorLine> lines;
  for (const auto& it : items)
    lines.push_back({cli_paint(colour, severity_style(it.severity), pad_right(it.severity, 5)) + " " +
                         pad_right(it.id, width) + "  " + it.message,
                     it.severity == "ok"});
  return lines;
}

int cli_doctor(const CliContext& ctx) {
  OutputSettings out = output_settings(ctx);
  std::string error;

  std::string data_dir_error;
  auto data_dir = app::data_dir_resolve(&data_dir_error);
  // Stays null both when the folder cannot be resolved and when opening the store throws; from
  // then on `error` holds the reason, and a null store selects the fallbacks.
  std::shared_ptr<store::Store> store;
  if (data_dir) {
    try {
      store = store::store_open(*data_dir);
    } catch (const std::exception& e) {
      error = e.what();
    }
  } else {
    error = data_dir_error;
  }
  if (!store) cli_print_error(ctx.color, "preferências indisponíveis (" + error + "); usando só o PATH herdado");

  std::string root_error;
  auto root = cli_harness_root(&root_error);
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* own_path = std::getenv("PATH");
  std::string path_env = store ? core_link::effective_path(*store) : std::string(own_path ? own_path : "");

  cli_verbose(out, "data dir: " + (data_dir ? *data_dir : data_dir_error));
  cli_verbose(out, "harness root: " + root.value_or("indisponível"));
  cli_verbose(out, "PATH efetivo: " + path_env);

  std::vector<core_link::EngineEntry> entries;
  if (store) {
    auto resolved = core_link::engines_resolve_all(*store);
    if (resolved.ok()) entries = *resolved.value;
  } else {
    // Without the store no configured manual path can be read, so engines are looked up on the
    // inherited PATH alone.
    entries = engine_entries_from_path(path_env);
  }

  std::optional<std::vector<EngineStatus>> statuses;
  // The probe needs the folder, not the store, so it still runs when only the store failed to
  // open. If it gives nothing, rows fall back on whether the file exists and on "desconhecido" for
  // the login.
  if (data_dir) {
    ProbeResult probe = engines_probe(*data_dir, path_env, entries);
    if (probe.statuses) statuses = std::move(probe.statuses);
    else cli_verbose(out, "sonda de versão/auth indisponível: " + probe.error);
  }

  DoctorFacts facts;
  facts.rows = engine_rows_build(entries, statuses);
  facts.git_path = core_link::find_in_path("git", path_env);
  if (facts.git_path) facts.git_version = git_version_run(*facts.git_path, path_env);
  facts.harness_root = root;
  if (root) {
    // The error_code overload reports a failed lookup as false instead of throwing, which would
    // end the command.
    std::error_code ec;
    facts.harness_is_dir = std::filesystem::is_directory(*root, ec);
    auto v = core_link::harness_version_read(*root);
    facts.harness_version = v.version;
    facts.harness_error = v.error;
  }
  facts.webkit_loadable = webkit_loadable();
  if (!store) {
    facts.data_error = error;
    facts.data_dir = data_dir;
  }

  auto items = doctor_items(facts);
  // Same criterion as the "ok" member of doctor_json, so the exit code and the JSON agree.
  bool failed = std::any_of(items.begin(), items.end(), [](const DoctorItem& i) { return i.severity == "erro"; });
  if (ctx.json) {
    print_json_line(doctor_json(items));
  } else {
    for (const auto& line : doctor_lines(items, ctx.color)) {
      // Informational lines go through the output settings; problem lines are printed without
      // consulting them.
      if (line.ok) cli_print_text(out, line.text);
      else cli_print(false, ctx.color, line.text);
    }
    cli_print_text(out, failed ? "há itens com erro" : "nenhum erro encontrado");
  }
  return failed ? 1 : 0;
}

}  // namespace nv::cli
