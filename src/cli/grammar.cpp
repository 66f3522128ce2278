/*
 * Turns the command line into one CliOutcome: a command, a window to open or a usage error.
 * cli_parse_args scans the arguments first and answers version, help, reserved words and plain
 * folders by itself. When the first word is a subcommand, it passes the whole list to
 * cli_parse_subcommand, which reads it again against the tree in root_def. parse_tree checks
 * values as it stores them and throws StageError, which cli_parse_subcommand catches and turns
 * into a usage error; the code that builds the command relies on those checks when it parses the
 * values again.
 */
#include "src/cli/grammar.h"

#include <map>
#include <set>

#include "base/text.h"

namespace nv::cli {

namespace {

// A new subcommand needs a place here, in root_def and in the branches of cli_parse_subcommand.
// Missing here, its name is taken for a folder; missing in the tree, it is an unknown subcommand.
const char* const kSubcommandWords[] = {"open",   "doctor",  "engines", "run",  "status",     "logs",       "cancel",
                                        "history", "update", "plan",    "init", "ai-context", "__supervise"};

// These words are in the list above but not in root_def, so cli_parse_args must answer them before
// it would call the second stage.
bool is_reserved(std::string_view w) { return w == "plan" || w == "init" || w == "ai-context"; }

// ---- second stage: a declared command tree ----

enum class Check { None, Engine, Effort, Model, CountU32, Count, HistoryId };

// The tables fill these members by position, and a null value_name is what makes parse_tree treat
// the option as a flag.
struct OptDef {
  const char* name;             // long name without "--"
  char short_name;              // 0 when none
  const char* value_name;       // nullptr for a flag
  Check check = Check::None;
};

// Positionals are filled from left to right, so a required one has to stand before the optional
// ones.
struct PosDef {
  const char* value_name;
  bool required;
  Check check = Check::None;
};

struct CmdDef {
  const char* name;
  std::vector<OptDef> opts;
  std::vector<PosDef> pos;
  std::vector<CmdDef> subs;
};

// Shared by "run" and "__supervise", so both take the same options and run_args_of can read
// either.
std::vector<OptDef> run_opts() {
  return {{"engine", 0, "ENGINE", Check::Engine},   {"model", 0, "MODEL", Check::Model},
          {"from", 0, "FROM", Check::CountU32},     {"max-cycles", 0, "MAX_CYCLES", Check::CountU32},
          {"test-cmd", 0, "TEST_CMD"},              {"keep-going", 0, nullptr},
          {"no-verify", 0, nullptr},                {"effort", 0, "EFFORT", Check::Effort},
          {"phases", 0, "PHASES"},                  {"detach", 0, nullptr}};
}

// Built once and kept until the program ends, because each Level and the option lookups hold
// pointers into it. The options of the root are the global ones, accepted at every level.
const CmdDef& root_def() {
  static const CmdDef root{
      "norvane",
      {{"json", 0, nullptr}, {"project", 'C', "PASTA"}, {"quiet", 'q', nullptr}, {"verbose", 'v', nullptr},
       {"no-color", 0, nullptr}},
      {},
      {
          {"open", {}, {{"PATH", false}}, {}},
          {"doctor", {}, {}, {}},
          {"engines", {}, {}, {{"set-path", {}, {{"ENGINE", true}, {"PATH", true}}, {}}}},
          {"run", run_opts(), {}, {}},
          {"status", {}, {}, {}},
          {"logs", {{"follow", 'f', nullptr}}, {{"RUN_ID", false}}, {}},
          {"cancel", {{"force", 0, nullptr}}, {{"RUN_ID", false}}, {}},
          {"history", {{"limit", 0, "LIMIT", Check::Count}}, {}, {{"show", {}, {{"ID", true, Check::HistoryId}}, {}}}},
          {"update", {{"check", 0, nullptr}}, {}, {}},
          {"__supervise", run_opts(), {}, {}},
      }};
  return root;
}

std::string display(const OptDef& o) {
  std::string s = std::string("--") + o.name;
  if (o.value_name) s += std::string(" <") + o.value_name + ">";
  return s;
}

// Checks a value; empty string when it passes, else the first line of the error.
std::string check_value(Check check, const std::string& value, const std::string& shown) {
  // For example, "gpt" for the engine gives "valor inválido `gpt` para `--engine <ENGINE>`: use
  // claude, codex ou cursor". The parsers put their own reason in msg.
  std::string msg;
  auto refused = [&](const std::string& why) { return "valor inválido `" + value + "` para `" + shown + "`: " + why; };
  switch (check) {
    case Check::None: return "";
    case Check::Engine:
      if (value == "claude" || value == "codex" || value == "cursor") return "";
      return refused("use claude, codex ou cursor");
    case Check::Effort:
      if (value == "low" || value == "medium" || value == "high" || value == "xhigh" || value == "max") return "";
      return refused("use low, medium, high, xhigh ou max");
    case Check::Model:
      if (!parse_model(value, &msg)) return refused(msg);
      return "";
    case Check::CountU32:
      if (!parse_count_u32(value, &msg)) return refused(msg);
      return "";
    case Check::Count:
      if (!parse_count(value, &msg)) return refused(msg);
      return "";
    case Check::HistoryId:
      if (!parse_history_id(value, &msg)) return refused(msg);
      return "";
  }
  return "";
}

// One command on the way down the tree, with what was typed for it. Keys are long names, so "-f"
// and "--follow" count as the same option.
struct Level {
  const CmdDef* def;
  std::map<std::string, std::string> values;  // long name → value ("" for flags)
  std::vector<std::string> pos;
};

struct StageError {
  std::string line;
};

std::string repeated(const OptDef& o) { return "`" + display(o) + "` só pode aparecer uma vez"; }

// Finds an option usable at `level`: its own, or one of the global ones.
const OptDef* find_long(const Level& level, std::string_view name) {
  for (const auto& o : level.def->opts)
    if (name == o.name) return &o;
  for (const auto& o : root_def().opts)
    if (name == o.name) return &o;
  return nullptr;
}
const OptDef* find_short(const Level& level, char c) {
  for (const auto& o : level.def->opts)
    if (o.short_name && o.short_name == c) return &o;
  for (const auto& o : root_def().opts)
    if (o.short_name && o.short_name == c) return &o;
  return nullptr;
}

// The next argument can be a value unless it looks like an option.
bool usable_value(const std::string& next) { return next == "-" || next.empty() || next[0] != '-'; }

// Reads the arguments from left to right; levels.back() is the command that options and words now
// belong to. The result starts with the root, followed by the subcommand and its own subcommand if
// given.
std::vector<Level> parse_tree(const std::vector<std::string>& args) {
  std::vector<Level> levels{{&root_def(), {}, {}}};
  bool trailing = false;
  std::size_t i = 0;
  // Where the help of the subcommand being read is.
  auto help_hint = [&] {
    std::string path;
    for (std::size_t k = 1; k < levels.size(); ++k) path += std::string(levels[k].def->name) + " ";
    return " (veja `norvane " + path + "--help`)";
  };

  auto store = [&](const OptDef& o, const std::string& value) {
    Level& cur = levels.back();
    // Repeats are refused within one level: "run --json --json" fails, while "--json run --json"
    // passes and is merged later.
    if (cur.values.count(o.name)) throw StageError{repeated(o)};
    if (auto err = check_value(o.check, value, display(o)); !err.empty()) throw StageError{err};
    cur.values[o.name] = value;
  };
  auto take_value = [&](const OptDef& o) -> std::string {
    // i already stands behind the option here. A value starting with a dash must be joined with
    // "=": "--test-cmd -x" is refused, "--test-cmd=-x" is taken.
    if (i < args.size() && usable_value(args[i])) return args[i++];
    throw StageError{"`" + display(o) + "` exige um valor"};
  };
  auto word = [&](const std::string& w) {
    Level& cur = levels.back();
    if (!trailing)
      for (const auto& sub : cur.def->subs)
        if (w == sub.name) {
          // Growing levels can move its elements and leave cur dangling, so nothing may use cur
          // after this.
          levels.push_back({&sub, {}, {}});
          return;
        }
    if (cur.pos.size() < cur.def->pos.size()) {
      const PosDef& p = cur.def->pos[cur.pos.size()];
      if (auto err = check_value(p.check, w, std::string("<") + p.value_name + ">"); !err.empty()) throw StageError{err};
      cur.pos.push_back(w);
      return;
    }
    // The wording depends on what was possible here: "history foo" names an unknown subcommand,
    // while a second path after "open" is an unexpected argument.
    if (!cur.def->subs.empty() && cur.def->pos.empty() && !trailing)
      throw StageError{"subcomando desconhecido `" + w + "`" + help_hint()};
    throw StageError{"argumento inesperado `" + w + "`" + help_hint()};
  };

  while (i < args.size()) {
    const std::string a = args[i++];
    // A lone "-" and an empty argument are words, not options. After "--" everything is, even
    // another "--".
    if (trailing || a.size() < 2 || a[0] != '-') {
      word(a);
      continue;
    }
    if (a == "--") {
      trailing = true;
      continue;
    }
    if (a[1] == '-') {
      auto eq = a.find('=');
      // In "--limit=5" the "=" is at 7, so five characters from position 2 give "limit".
      std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const OptDef* o = find_long(levels.back(), name);
      if (!o) throw StageError{"opção desconhecida `--" + name + "`" + help_hint()};
      if (!o->value_name) {
        if (eq != std::string::npos)
          throw StageError{"`" + display(*o) + "` não aceita valor (veio `" + a.substr(eq + 1) + "`)"};
        store(*o, "");
      } else {
        // Tested before a value is taken, so "--model a --model" complains of the repeat and not
        // of a missing value.
        if (levels.back().values.count(o->name)) throw StageError{repeated(*o)};
        store(*o, eq != std::string::npos ? a.substr(eq + 1) : take_value(*o));
      }
      continue;
    }
    // A cluster of short options; a value option takes the rest or the next argument.
    for (std::size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      const OptDef* o = static_cast<unsigned char>(c) < 0x80 ? find_short(levels.back(), c) : nullptr;
      if (!o) {
        std::string shown = "-" + utf8_prefix(a.substr(j), 1);
        throw StageError{"opção desconhecida `" + shown + "`" + help_hint()};
      }
      if (!o->value_name) {
        // `-f=x` gives the flag a value, as `--follow=x` would; the '=' is no option of its own.
        if (j + 1 < a.size() && a[j + 1] == '=')
          throw StageError{"`" + display(*o) + "` não aceita valor (veio `" + a.substr(j + 2) + "`)"};
        store(*o, "");
        continue;
      }
      if (levels.back().values.count(o->name)) throw StageError{repeated(*o)};
      std::string rest = a.substr(j + 1);
      if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
      // Text left in the cluster is the value, so "-Cdir" and "-C=dir" both give "dir". "-C="
      // gives an empty value instead of swallowing the next argument.
      store(*o, !rest.empty() || j + 1 < a.size() ? rest : take_value(*o));
      break;
    }
  }
  for (const auto& level : levels) {
    std::string missing;
    // Runs once all arguments are read, since a positional may follow any option. "engines
    // set-path claude" has one of two, so the error names <PATH>.
    for (std::size_t k = level.pos.size(); k < level.def->pos.size(); ++k)
      if (level.def->pos[k].required) missing += std::string(missing.empty() ? "" : " ") + "<" + level.def->pos[k].value_name + ">";
    if (!missing.empty()) throw StageError{"falta " + missing + help_hint()};
  }
  return levels;
}

std::optional<std::string> opt(const Level& l, const char* name) {
  auto it = l.values.find(name);
  if (it == l.values.end()) return std::nullopt;
  return it->second;
}
bool flag(const Level& l, const char* name) { return l.values.count(name) > 0; }

// The counts passed check_value when they were stored, so parsing them again without an error
// target does not fail.
RunArgs run_args_of(const Level& l) {
  RunArgs r;
  r.engine = opt(l, "engine");
  r.model = opt(l, "model");
  if (auto v = opt(l, "from")) r.from = parse_count_u32(*v, nullptr);
  if (auto v = opt(l, "max-cycles")) r.max_cycles = parse_count_u32(*v, nullptr);
  r.test_cmd = opt(l, "test-cmd");
  r.keep_going = flag(l, "keep-going");
  r.no_verify = flag(l, "no-verify");
  r.effort = opt(l, "effort");
  r.phases = opt(l, "phases");
  r.detach = flag(l, "detach");
  return r;
}

CliOutcome usage(std::string message) {
  CliOutcome o;
  o.kind = CliOutcome::Kind::UsageError;
  o.message = std::move(message);
  return o;
}

}  // namespace

bool is_subcommand_word(std::string_view word) {
  for (const char* w : kSubcommandWords)
    if (word == w) return true;
  return false;
}

std::optional<std::uint64_t> parse_positive(const std::string& value, std::string* error) {
  std::string t = trim(value);
  bool ok = !t.empty();
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. With n at 1844674407370955161 a further 5 gives
    // exactly the 64-bit maximum and passes; a 6 lowers the bound by one and is refused.
    if (n > (UINT64_MAX - d) / 10) {
      ok = false;
      break;
    }
    n = n * 10 + d;
  }
  // Zero is refused with the same message as text that is no number. Leading zeros are fine: "007"
  // is 7.
  if (!ok || n == 0) {
    if (error) *error = "`" + value + "` não é um inteiro ≥ 1";
    return std::nullopt;
  }
  return n;
}

std::optional<std::uint32_t> parse_count_u32(const std::string& value, std::string* error) {
  auto n = parse_positive(value, error);
  if (!n) return std::nullopt;
  // 4294967295 is the largest value that fits 32 bits; without this test the cast below would
  // silently cut larger ones.
  if (*n >= 4294967296ull) {
    if (error) *error = "`" + value + "` é grande demais";
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint64_t> parse_count(const std::string& value, std::string* error) {
  return parse_positive(value, error);
}

std::optional<HistoryId> parse_history_id(const std::string& value, std::string* error) {
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t k = from; k < from + n; ++k)
      if (value[k] < '0' || value[k] > '9') return false;
    return true;
  };
  // Runs of one second are told apart by a suffix ("-2", "-3"...) after the time.
  std::size_t suffix = value.size() > 16 && value[15] == '-' ? value.size() - 16 : 0;
  // The size is tested first because digits() reads without checking bounds. "run-0102-030405" has
  // 15 characters; with "-2" it has 17, so suffix is 1. A suffix has one to nine digits and no
  // leading zero. Digits are not checked as a real date.
  if ((value.size() == 15 || (suffix > 0 && suffix < 10 && value[16] != '0' && digits(16, suffix))) &&
      starts_with(value, "run-") && digits(4, 4) && value[8] == '-' && digits(9, 6))
    return HistoryId{HistoryId::Kind::Run, value, 0};
  if (starts_with(value, "session:"))
    if (auto n = parse_positive(value.substr(8), nullptr)) return HistoryId{HistoryId::Kind::Session, "", *n};
  if (error) *error = "`" + value + "` não é `run-MMDD-HHMMSS` nem `session:<n>`";
  return std::nullopt;
}

std::optional<std::string> parse_model(const std::string& value, std::string* error) {
  // The blank test comes first, so value[0] exists when it is read. The dash test catches
  // "--model=-x", which take_value does not see.
  if (trim(value).empty() || value[0] == '-') {
    if (error) *error = "`" + value + "` não é um modelo válido";
    return std::nullopt;
  }
  return value;
}

CliOutcome cli_parse_subcommand(const std::vector<std::string>& args) {
  std::vector<Level> levels;
  try {
    levels = parse_tree(args);
  } catch (const StageError& e) {
    std::string line = trim(e.line);
    if (starts_with(line, "error: ")) line = trim(line.substr(7));
    return usage(line.empty() ? "uso inválido" : line);
  }
  CliOutcome out;
  out.kind = CliOutcome::Kind::Command;
  for (const auto& l : levels) {
    // Global options may stand before or after the subcommand, so all levels are joined. For the
    // project the deepest level wins: "-C a logs -C b" uses b.
    out.json |= flag(l, "json");
    out.quiet |= flag(l, "quiet");
    out.verbose |= flag(l, "verbose");
    out.no_color |= flag(l, "no-color");
    if (auto p = opt(l, "project")) out.project = p;
  }
  if (out.quiet && out.verbose) return usage("`-q/--quiet` e `-v/--verbose` não podem ser usados juntos");
  if (levels.size() < 2) return usage("uso inválido");
  const Level& sub = levels[1];
  const Level* subsub = levels.size() > 2 ? &levels[2] : nullptr;
  std::string name = sub.def->name;
  // Needed for "history --limit 5 show ID", where the option was stored on "history". After "show"
  // it is already refused as unknown.
  if (name == "history" && subsub && flag(sub, "limit")) return usage("`--limit` não se aplica a `history show`");

  CliCommand& c = out.command;
  if (name == "open") {
    // A fresh outcome, so the global flags are dropped here. A positional folder wins over "-C".
    CliOutcome w;
    w.kind = CliOutcome::Kind::WindowLaunch;
    w.folder = sub.pos.empty() ? out.project : std::optional<std::string>(sub.pos[0]);
    return w;
  } else if (name == "doctor") {
    c.kind = CommandKind::Doctor;
  } else if (name == "engines") {
    c.kind = subsub ? CommandKind::EnginesSetPath : CommandKind::Engines;
    if (subsub) {
      // Both positionals are required in the tree, so parse_tree has already refused a line
      // without them.
      c.engine = subsub->pos[0];
      c.path = subsub->pos[1];
    }
  } else if (name == "run" || name == "__supervise") {
    c.kind = name == "run" ? CommandKind::Run : CommandKind::Supervise;
    c.run = run_args_of(sub);
  } else if (name == "status") {
    c.kind = CommandKind::Status;
  } else if (name == "logs") {
    c.kind = CommandKind::Logs;
    if (!sub.pos.empty()) c.run_id = sub.pos[0];
    c.follow = flag(sub, "follow");
  } else if (name == "cancel") {
    c.kind = CommandKind::Cancel;
    if (!sub.pos.empty()) c.run_id = sub.pos[0];
    c.force = flag(sub, "force");
  } else if (name == "history") {
    if (subsub) {
      c.kind = CommandKind::HistoryShow;
      c.id = *parse_history_id(subsub->pos[0], nullptr);
    } else {
      c.kind = CommandKind::History;
      if (auto v = opt(sub, "limit")) c.limit = parse_count(*v, nullptr);
    }
  } else if (name == "update") {
    c.kind = CommandKind::Update;
    c.check = flag(sub, "check");
  } else {
    // Reached by a subcommand that is declared in root_def but has no branch above.
    return usage("uso inválido");
  }
  return out;
}

CliOutcome cli_parse_args(const std::vector<std::string>& args) {
  std::optional<std::string> word;
  std::size_t word_at = 0;
  bool word_after_dashes = false;
  std::optional<std::string> unknown;
  std::optional<std::string> project;
  std::optional<std::string> missing_value;
  bool json = false, quiet = false, verbose = false, no_color = false, version = false, help = false;
  bool global_seen = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The argument after "--" is a folder even if it is spelled like a subcommand: "-- run" opens
    // the folder "run". Scanning ends here, so a later "--help" has no effect.
    if (a == "--") {
      if (!word && i + 1 < args.size()) {
        word = args[i + 1];
        word_after_dashes = true;
      }
      break;
    }
    if (a == "-V" || a == "--version") {
      version = true;
    } else if (a == "-h" || a == "--help") {
      help = true;
    } else if (a == "-q" || a == "--quiet") {
      quiet = global_seen = true;
    } else if (a == "-v" || a == "--verbose") {
      verbose = global_seen = true;
    } else if (a == "--json") {
      json = global_seen = true;
    } else if (a == "--no-color") {
      no_color = global_seen = true;
    } else if (a == "-C" || a == "--project") {
      if (i + 1 >= args.size()) {
        // After a word the missing value is left for parse_tree to report in its own wording.
        if (!word) {
          missing_value = a;
          break;
        }
        continue;
      }
      // The value is skipped even after a word, so that it is not mistaken for an option or a
      // word.
      ++i;
      if (!word) project = args[i];
    } else if (!word && starts_with(a, "--project=")) {
      project = a.substr(10);
    } else if (!word && a.size() >= 3 && starts_with(a, "-C")) {
      project = a.substr(2);
    } else if (a.size() >= 3 && a[0] == '-' && a[1] != '-' &&
               a.find_first_not_of("Vhqv", 1) == std::string::npos) {
      for (std::size_t j = 1; j < a.size(); ++j) {
        switch (a[j]) {
          case 'V': version = true; break;
          case 'h': help = true; break;
          case 'q': quiet = global_seen = true; break;
          case 'v': verbose = global_seen = true; break;
        }
      }
    } else if (a.size() >= 2 && a[0] == '-') {
      // Options after the word are left to the second stage, which knows what each subcommand
      // accepts.
      if (!word && !unknown) unknown = a;
    } else if (!word) {
      word = a;
      word_at = i;
    }
  }

  if (missing_value) return usage("`" + *missing_value + "` exige uma pasta");
  // Version and help win over an unknown option, but not over a "-C" without its folder, which is
  // tested first.
  if (unknown && !version && !help) return usage("opção desconhecida `" + *unknown + "` (veja `norvane --help`)");

  auto command = [&](CliCommand c) {
    CliOutcome o;
    o.kind = CliOutcome::Kind::Command;
    o.project = project;
    o.json = json;
    o.quiet = quiet;
    o.verbose = verbose;
    o.no_color = no_color;
    o.command = std::move(c);
    return o;
  };
  auto of = [](CommandKind kind) {
    CliCommand c;
    c.kind = kind;
    return c;
  };
  if (version) return command(of(CommandKind::Version));
  if (help) {
    CliCommand c = of(CommandKind::Help);
    if (word && is_subcommand_word(*word)) c.topic = word;
    return command(c);
  }
  // `help [subcommand]` says what `[subcommand] --help` says.
  if (word == "help" && !word_after_dashes) {
    CliCommand c = of(CommandKind::Help);
    // Looks for the first argument that is no option, or the one right after "--": "help -q logs"
    // and "help -- logs" both give the topic "logs". Another word leaves the topic unset, as for
    // plain "help".
    for (std::size_t i = word_at + 1; i < args.size(); ++i)
      if (args[i] == "--" || args[i].empty() || args[i][0] != '-') {
        std::size_t at = args[i] == "--" ? i + 1 : i;
        if (at < args.size() && is_subcommand_word(args[at])) c.topic = args[at];
        break;
      }
    return command(c);
  }
  if (word && !word_after_dashes && is_reserved(*word)) {
    CliCommand c = of(CommandKind::Reserved);
    c.name = *word;
    return command(c);
  }
  // The full list goes on, not just the part after the word, because global options before it have
  // to be read at the root level.
  if (word && !word_after_dashes && is_subcommand_word(*word)) return cli_parse_subcommand(args);
  if (word) {
    if (global_seen)
      return usage("opções globais só valem com um subcomando (use `norvane open " + *word + "` para abrir a pasta)");
    if (project) return usage("`-C/--project` não combina com uma pasta posicional");
    CliOutcome o;
    o.folder = word;
    return o;
  }
  if (global_seen) return usage("opções globais exigem um subcomando (veja `norvane --help`)");
  // Without a word, "-C dir" alone opens that folder, since "-C" does not set global_seen. With no
  // arguments the folder stays unset.
  CliOutcome o;
  o.folder = project;
  return o;
}

// An empty result has two meanings: the arguments do not open a window, or they open one without
// naming a folder.
std::optional<std::string> cli_window_folder(const std::vector<std::string>& args) {
  CliOutcome o = cli_parse_args(args);
  if (o.kind != CliOutcome::Kind::WindowLaunch) return std::nullopt;
  return o.folder;
}

}  // namespace nv::cli
