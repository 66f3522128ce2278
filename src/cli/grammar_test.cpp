/*
 * Feeds argument lists to the parser and compares each outcome with exact text, kinds and values,
 * then does the same for the help screens as strings. Usage errors and window launches run as
 * parameterised tables, where one row is one test; the remaining cases are plain tests with their
 * own loops. Most rows are written as one line and split by words(), while a row that needs an
 * empty or blank argument spells out its vector. No state passes between cases, so their order is
 * free. Messages are compared whole, so rewording one in the parser means changing its row here.
 */
#include "src/cli/grammar.h"

#include <gtest/gtest.h>

#include "src/cli/help.h"

using namespace nv::cli;
using Kind = CliOutcome::Kind;

namespace {

// Splits on the space character alone, with no quoting or escapes. Runs of spaces collapse and an
// empty line gives an empty vector, so this can't produce an argument that is empty or contains a
// space; those cases need an explicit list.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  // True while cur holds at least one character, which is what keeps two spaces in a row from
  // pushing an empty word.
  bool any = false;
  for (char c : line) {
    if (c == ' ') {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  // The last word has no space after it: for "run x.md" the loop stores only "run", and "x.md" is
  // added here.
  if (any) out.push_back(cur);
  return out;
}

// The message is the bare text from the parser; the "norvane: " prefix seen on stderr is not part
// of it.
struct UsageCase {
  std::vector<std::string> args;
  std::string message;
};

// Brackets keep argument boundaries visible in test output: {"run", "--model", "   "} becomes
// "[run] [--model] [   ]". A single empty argument shows as "[]", which stays distinct from no
// arguments at all, "(nada)".
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + ("[" + a + "]");
  return out.empty() ? "(nada)" : out;
}
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// UsageCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << joined(c.args); }

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// The kind is asserted first, so a row that parses as something else stops there and shows its
// arguments instead of a confusing text mismatch.
TEST_P(UsageErrors, GiveTheExactLine) {
  CliOutcome o = cli_parse_args(GetParam().args);
  ASSERT_EQ(o.kind, Kind::UsageError) << ::testing::PrintToString(GetParam().args);
  EXPECT_EQ(o.message, GetParam().message);
}

// Template for fill(): the braces stand for the folder the user typed.
const char* kGlobalWithFolder = "opções globais só valem com um subcomando (use `norvane open {}` para abrir a pasta)";

// Takes the template by value, so the constant stays intact for the next row. Only the first "{}"
// is replaced; a template without one makes find return npos and replace throw std::out_of_range.
std::string fill(std::string tpl, const std::string& v) { return tpl.replace(tpl.find("{}"), 2, v); }

// Rows also fix which check wins. "-V -C" reports the missing folder although version was asked
// for, and a bare "-C" gets a different text from "run -C", which the second stage reports. The
// two large cycle counts fail differently: 4294967296 is 2^32, a valid 64-bit number too big for
// 32 bits, so it is "grande demais"; 18446744073709551616 is 2^64, which doesn't fit 64 bits
// either and is refused as not being an integer. Long option names appear in messages even when
// the short form was typed, as in "logs -f=x".
INSTANTIATE_TEST_SUITE_P(
    Grammar, UsageErrors,
    ::testing::Values(
        // first pass
        UsageCase{words("-C"), "`-C` exige uma pasta"},
        UsageCase{words("--project"), "`--project` exige uma pasta"},
        UsageCase{words("-V -C"), "`-C` exige uma pasta"},
        UsageCase{words("-V --project"), "`--project` exige uma pasta"},
        UsageCase{words("--bogus"), "opção desconhecida `--bogus` (veja `norvane --help`)"},
        UsageCase{words("--bogus run"), "opção desconhecida `--bogus` (veja `norvane --help`)"},
        UsageCase{words("-qx"), "opção desconhecida `-qx` (veja `norvane --help`)"},
        UsageCase{words("--json=1 run"), "opção desconhecida `--json=1` (veja `norvane --help`)"},
        UsageCase{words("-v -- doctor"), fill(kGlobalWithFolder, "doctor")},
        UsageCase{words("x -q"), fill(kGlobalWithFolder, "x")},
        UsageCase{words("--json x"), fill(kGlobalWithFolder, "x")},
        UsageCase{words("-C x y"), "`-C/--project` não combina com uma pasta posicional"},
        UsageCase{words("--project=a y"), "`-C/--project` não combina com uma pasta posicional"},
        UsageCase{words("-qv"), "opções globais exigem um subcomando (veja `norvane --help`)"},
        UsageCase{words("--no-color"), "opções globais exigem um subcomando (veja `norvane --help`)"},
        // second stage: checks after parsing
        UsageCase{words("-qv run"), "`-q/--quiet` e `-v/--verbose` não podem ser usados juntos"},
        UsageCase{words("open -q -v x"), "`-q/--quiet` e `-v/--verbose` não podem ser usados juntos"},
        UsageCase{words("history --limit 5 show session:7"), "`--limit` não se aplica a `history show`"},
        // second stage: parser lines
        UsageCase{words("run --bogus"), "opção desconhecida `--bogus` (veja `norvane run --help`)"},
        UsageCase{words("run -x"), "opção desconhecida `-x` (veja `norvane run --help`)"},
        UsageCase{words("run x.md"), "argumento inesperado `x.md` (veja `norvane run --help`)"},
        UsageCase{words("status extra"), "argumento inesperado `extra` (veja `norvane status --help`)"},
        UsageCase{words("logs a b"), "argumento inesperado `b` (veja `norvane logs --help`)"},
        UsageCase{words("history show session:7 --limit 5"), "opção desconhecida `--limit` (veja `norvane history show --help`)"},
        UsageCase{words("run -C"), "`--project <PASTA>` exige um valor"},
        UsageCase{words("run --engine"), "`--engine <ENGINE>` exige um valor"},
        UsageCase{words("run --from 0"), "valor inválido `0` para `--from <FROM>`: `0` não é um inteiro ≥ 1"},
        UsageCase{words("run --from +3"), "valor inválido `+3` para `--from <FROM>`: `+3` não é um inteiro ≥ 1"},
        UsageCase{words("run --max-cycles 4294967296"),
                  "valor inválido `4294967296` para `--max-cycles <MAX_CYCLES>`: `4294967296` é grande demais"},
        UsageCase{words("run --max-cycles 18446744073709551616"),
                  "valor inválido `18446744073709551616` para `--max-cycles <MAX_CYCLES>`: `18446744073709551616` não é "
                  "um inteiro ≥ 1"},
        UsageCase{words("run --engine Codex"), "valor inválido `Codex` para `--engine <ENGINE>`: use claude, codex ou cursor"},
        UsageCase{words("run --effort extreme"),
                  "valor inválido `extreme` para `--effort <EFFORT>`: use low, medium, high, xhigh ou max"},
        UsageCase{words("run --model=-x"), "valor inválido `-x` para `--model <MODEL>`: `-x` não é um modelo válido"},
        UsageCase{{"run", "--model", "   "}, "valor inválido `   ` para `--model <MODEL>`: `   ` não é um modelo válido"},
        UsageCase{words("history show run-0101-0000"),
                  "valor inválido `run-0101-0000` para `<ID>`: `run-0101-0000` não é `run-MMDD-HHMMSS` nem `session:<n>`"},
        UsageCase{words("history show session:0"),
                  "valor inválido `session:0` para `<ID>`: `session:0` não é `run-MMDD-HHMMSS` nem `session:<n>`"},
        UsageCase{words("history --limit 0"), "valor inválido `0` para `--limit <LIMIT>`: `0` não é um inteiro ≥ 1"},
        UsageCase{words("logs --follow --follow"), "`--follow` só pode aparecer uma vez"},
        UsageCase{words("run --engine claude --engine codex"), "`--engine <ENGINE>` só pode aparecer uma vez"},
        UsageCase{words("update --check=yes"), "`--check` não aceita valor (veio `yes`)"},
        UsageCase{words("engines set-path claude"), "falta <PATH> (veja `norvane engines set-path --help`)"},
        UsageCase{words("history show"), "falta <ID> (veja `norvane history show --help`)"},
        UsageCase{words("logs -f=x"), "`--follow` não aceita valor (veio `x`)"},
        UsageCase{words("logs -qf=x"), "`--follow` não aceita valor (veio `x`)"},
        UsageCase{words("engines list"), "subcomando desconhecido `list` (veja `norvane engines --help`)"},
        UsageCase{words("history bogus"), "subcomando desconhecido `bogus` (veja `norvane history --help`)"}));

// An absent folder and an empty one are different results: no arguments expect nullopt, while a
// single "" expects "".
struct WindowCase {
  std::vector<std::string> args;
  std::optional<std::string> folder;
};

// Same role as the printer for UsageCase; the overload is picked by the parameter type.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << joined(c.args); }

class WindowLaunches : public ::testing::TestWithParam<WindowCase> {};

// Checks two entry points on the same arguments: the full parse and cli_window_folder must agree
// on the folder, including when there is none.
TEST_P(WindowLaunches, OpenTheRightFolder) {
  CliOutcome o = cli_parse_args(GetParam().args);
  ASSERT_EQ(o.kind, Kind::WindowLaunch) << ::testing::PrintToString(GetParam().args) << " → " << o.message;
  EXPECT_EQ(o.folder, GetParam().folder);
  EXPECT_EQ(cli_window_folder(GetParam().args), GetParam().folder);
}

// After "--" a subcommand word is just a folder name, so "-- doctor" opens "doctor". The last -C
// wins ("-C a -C b" gives "b"), and a folder given to open beats it: "-C a open b" gives "b", "-C
// a open" gives "a". -C takes the next argument even if it starts with a dash. Extra words after
// the first folder are ignored, and so is an unknown option there, yet a known global such as "x
// -q" is a usage error in the table above.
INSTANTIATE_TEST_SUITE_P(Grammar, WindowLaunches,
                         ::testing::Values(WindowCase{{}, std::nullopt}, WindowCase{{"."}, "."},
                                           WindowCase{{""}, ""}, WindowCase{{"-"}, "-"},
                                           WindowCase{words("-- doctor"), "doctor"},
                                           WindowCase{words("open doctor"), "doctor"},
                                           WindowCase{words("-- x -q"), "x"}, WindowCase{words("x --bogus"), "x"},
                                           WindowCase{words("-C x"), "x"}, WindowCase{words("-Cx"), "x"},
                                           WindowCase{words("--project=x"), "x"}, WindowCase{{"--project="}, ""},
                                           WindowCase{words("-C -weird"), "-weird"},
                                           WindowCase{words("-C a -C b"), "b"},
                                           WindowCase{words("-- plan"), "plan"},
                                           WindowCase{words("-- help"), "help"},
                                           WindowCase{words("open help"), "help"},
                                           WindowCase{words("-C a open b"), "b"}, WindowCase{words("-C a open"), "a"},
                                           WindowCase{words("open"), std::nullopt},
                                           WindowCase{words("open -- -x"), "-x"},
                                           WindowCase{words("x y"), "x"}, WindowCase{words("--"), std::nullopt}));

// Version beats help in either order, and both beat an unknown option. In "run --test-cmd -h" the
// -h still means help rather than the value of --test-cmd. An unknown topic such as "foo" is
// dropped to nullopt, but "__supervise" is kept as a topic and only turns into the general screen
// in cli_help_text.
TEST(Grammar, HelpAndVersionWinWherever) {
  struct Case {
    std::string line;
    CommandKind kind;
    std::optional<std::string> topic;
  } cases[] = {
      {"-hV", CommandKind::Version, std::nullopt},
      {"-V -h", CommandKind::Version, std::nullopt},
      {"--json -V", CommandKind::Version, std::nullopt},
      {"run --bogus -V", CommandKind::Version, std::nullopt},
      {"-h", CommandKind::Help, std::nullopt},
      {"run -h", CommandKind::Help, "run"},
      {"-h run", CommandKind::Help, "run"},
      {"--help run", CommandKind::Help, "run"},
      {"run --test-cmd -h", CommandKind::Help, "run"},
      {"-h foo", CommandKind::Help, std::nullopt},
      {"-h __supervise", CommandKind::Help, "__supervise"},
      {"--bogus -h", CommandKind::Help, std::nullopt},
      {"-h plan", CommandKind::Help, "plan"},
      {"help", CommandKind::Help, std::nullopt},
      {"help run", CommandKind::Help, "run"},
      {"help cancel --force", CommandKind::Help, "cancel"},
      {"--json help history", CommandKind::Help, "history"},
      {"help -q status", CommandKind::Help, "status"},
      {"help foo", CommandKind::Help, std::nullopt},
      {"help plan", CommandKind::Help, "plan"},
      {"help -- doctor", CommandKind::Help, "doctor"},
  };
  for (const auto& c : cases) {
    CliOutcome o = cli_parse_args(words(c.line));
    // Stops the whole loop at the first line that isn't a command, since the fields read below
    // belong to commands; the streamed message tells why it was refused.
    ASSERT_EQ(o.kind, Kind::Command) << c.line << " → " << o.message;
    EXPECT_EQ(o.command.kind, c.kind) << c.line;
    EXPECT_EQ(o.command.topic, c.topic) << c.line;
  }
  // Global flags survive the version shortcut, because the output format of the version depends on
  // json.
  EXPECT_TRUE(cli_parse_args(words("--json -V")).json);
}

// "-q -v init" is accepted although the same pair before an ordinary subcommand is a conflict, and
// "ai-context --bogus" isn't checked for unknown options. The answer for a reserved word is thus
// the same whatever surrounds it.
TEST(Grammar, ReservedWordsSkipEveryOtherCheck) {
  for (std::string line : {"plan", "--json plan", "-q -v init", "ai-context --bogus"}) {
    CliOutcome o = cli_parse_args(words(line));
    ASSERT_EQ(o.kind, Kind::Command) << line;
    EXPECT_EQ(o.command.kind, CommandKind::Reserved) << line;
  }
  EXPECT_EQ(cli_parse_args(words("--json plan")).command.name, "plan");
}

TEST(Grammar, SubcommandsCarryTheirValues) {
  // Written as a list because " 2 " and "make test" are single arguments with spaces inside. It
  // mixes separate values with the "=" form and puts one global before the subcommand and one
  // after it.
  CliOutcome run = cli_parse_args(
      {"--json", "run", "--engine", "claude", "--model", "opus", "--from", " 2 ", "--max-cycles=4", "--test-cmd",
       "make test", "--keep-going", "--no-verify", "--effort", "xhigh", "--phases", "f.md", "--detach", "-C", "/p"});
  ASSERT_EQ(run.kind, Kind::Command) << run.message;
  EXPECT_EQ(run.command.kind, CommandKind::Run);
  EXPECT_TRUE(run.json);
  EXPECT_EQ(run.project, "/p");
  // Positional initialisation follows the declaration order of RunArgs, so adding or moving a
  // field there means revisiting this line. The 2 also shows that the spaces around the typed " 2
  // " were trimmed.
  RunArgs expected{"claude", "opus", 2, 4, "make test", true, true, "xhigh", "f.md", true};
  EXPECT_EQ(run.command.run, expected);

  CliOutcome bare = cli_parse_args(words("run"));
  // Empty optionals let later code tell an omitted option from a typed one, even when the typed
  // value equals the default named in the help.
  EXPECT_EQ(bare.command.run, RunArgs{});  // no defaults applied here

  // The supervisor word accepts the options of run and fills the same RunArgs member.
  CliOutcome sup = cli_parse_args(words("__supervise --engine cursor"));
  EXPECT_EQ(sup.command.kind, CommandKind::Supervise);
  EXPECT_EQ(sup.command.run.engine, "cursor");

  // One cluster can mix a subcommand's flag with a global one: f lands in the command, q in the
  // outcome around it.
  CliOutcome logs = cli_parse_args(words("logs -fq run-0101-000000"));
  EXPECT_EQ(logs.command.kind, CommandKind::Logs);
  EXPECT_TRUE(logs.command.follow);
  EXPECT_TRUE(logs.quiet);
  EXPECT_EQ(logs.command.run_id, "run-0101-000000");

  CliOutcome cancel = cli_parse_args(words("cancel --force"));
  EXPECT_EQ(cancel.command.kind, CommandKind::Cancel);
  EXPECT_TRUE(cancel.command.force);
  // With no id typed the field stays empty, so the absence is left visible to the code that
  // cancels.
  EXPECT_FALSE(cancel.command.run_id);

  CliOutcome hist = cli_parse_args(words("history --limit 5"));
  EXPECT_EQ(hist.command.kind, CommandKind::History);
  EXPECT_EQ(hist.command.limit, 5u);

  CliOutcome show = cli_parse_args(words("history show session:7"));
  EXPECT_EQ(show.command.kind, CommandKind::HistoryShow);
  // Equality covers all three fields, so the one that doesn't apply must keep its default: an
  // empty run for a session, and session 0 for a run.
  EXPECT_EQ(show.command.id, (HistoryId{HistoryId::Kind::Session, "", 7}));

  CliOutcome show_run = cli_parse_args(words("history show run-1231-235959"));
  EXPECT_EQ(show_run.command.id, (HistoryId{HistoryId::Kind::Run, "run-1231-235959", 0}));

  CliOutcome set = cli_parse_args(words("engines set-path codex ./bin/codex"));
  EXPECT_EQ(set.command.kind, CommandKind::EnginesSetPath);
  EXPECT_EQ(set.command.engine, "codex");
  // The path comes through as typed; a relative one isn't resolved during parsing.
  EXPECT_EQ(set.command.path, "./bin/codex");

  // The engine's name is the subcommand's to judge: an unknown one is a failed save (exit 1), not a
  // usage error.
  CliOutcome odd = cli_parse_args(words("engines set-path Claude /x"));
  EXPECT_EQ(odd.command.kind, CommandKind::EnginesSetPath);
  EXPECT_EQ(odd.command.engine, "Claude");

  CliOutcome upd = cli_parse_args(words("update --check --no-color"));
  EXPECT_EQ(upd.command.kind, CommandKind::Update);
  EXPECT_TRUE(upd.command.check);
  EXPECT_TRUE(upd.no_color);

  // Spelling out std::pair on the first element fixes the type of the list; the bare braces after
  // it are converted to that type.
  for (auto [line, kind] : {std::pair{"doctor", CommandKind::Doctor}, {"engines", CommandKind::Engines},
                            {"status -v", CommandKind::Status}, {"-q status", CommandKind::Status}}) {
    CliOutcome o = cli_parse_args(words(line));
    ASSERT_EQ(o.kind, Kind::Command) << line << " → " << o.message;
    EXPECT_EQ(o.command.kind, kind) << line;
  }
  // The project option works on both sides of the subcommand, and in both the separate and the "="
  // form.
  EXPECT_EQ(cli_parse_args(words("-C /a status")).project, "/a");
  EXPECT_EQ(cli_parse_args(words("status --project=/b")).project, "/b");
}

// Calls the value checks directly, which reaches limits and texts without the option name that the
// parser wraps around them.
TEST(Grammar, ValueChecks) {
  std::string err;
  EXPECT_EQ(parse_positive(" 42 ", &err), 42u);
  EXPECT_EQ(parse_positive("18446744073709551615", &err), UINT64_MAX);
  // The sign is refused even for "+1", and the last entry is UINT64_MAX plus one. The message
  // quotes the input as given, including an empty one.
  for (std::string bad : {"", "0", "-1", "+1", "1.5", "abc", "18446744073709551616"}) {
    EXPECT_FALSE(parse_positive(bad, &err)) << bad;
    EXPECT_EQ(err, "`" + bad + "` não é um inteiro ≥ 1");
  }
  // The largest 32-bit value passes and the next one fails. It is still a good 64-bit number,
  // hence the separate text.
  EXPECT_EQ(parse_count_u32("4294967295", &err), 4294967295u);
  EXPECT_FALSE(parse_count_u32("4294967296", &err));
  EXPECT_EQ(err, "`4294967296` é grande demais");
  // Digits are not a date check; a run of a second already taken has a suffix.
  for (std::string id : {"run-9999-999999", "run-0101-000000-2", "run-0101-000000-123456789"}) {
    auto h = parse_history_id(id, &err);
    ASSERT_TRUE(h) << id;
    EXPECT_EQ(h->run, id);
  }
  // These break the shape: a letter among the digits, seven or five time digits instead of six, an
  // empty or non-numeric suffix, a leading zero, ten suffix digits, and a doubled dash.
  for (std::string bad : {"run-0101-00000a", "run-0101-0000000", "run-0101-000000-", "run-0101-000000-x",
                          "run-0101-000000-02", "run-0101-000000-1234567890", "run-0101-00000-22",
                          "run-0101-000000--2"})
    EXPECT_FALSE(parse_history_id(bad, &err)) << bad;
  EXPECT_FALSE(parse_history_id("session:", &err));
  // Spaces around the number after the prefix are trimmed, as parse_positive does for a bare
  // number.
  EXPECT_EQ(parse_history_id("session: 3 ", &err)->session, 3u);
  // Unlike numbers, a model name keeps its surrounding spaces; only an empty, blank or dash-led
  // name is shown to be refused.
  EXPECT_EQ(parse_model(" gpt ", &err), " gpt ");
  EXPECT_FALSE(parse_model("", &err));
}

// The bytes FF and FE can't occur in valid UTF-8. As a folder they must come back unchanged, since
// Linux paths are plain bytes; after a dash they must end as a usage error, whose wording is left
// unchecked.
TEST(Grammar, InvalidUtf8DoesNotCrash) {
  std::string bad = "\xff\xfe";
  EXPECT_EQ(cli_parse_args({bad}).folder, bad);
  EXPECT_EQ(cli_parse_args({"run", "-" + bad}).kind, Kind::UsageError);
  EXPECT_EQ(cli_parse_args({"run", "--" + bad}).kind, Kind::UsageError);
}

// Checks layout as well as words: the searched strings include line breaks and padding, so a
// changed column width or a lost blank line fails here.
TEST(Help, GeneralAndTopicScreens) {
  std::string general = cli_help_text(std::nullopt);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(general.rfind("Uso: norvane [opções-globais] [pasta]\n", 0), 0u);
  EXPECT_NE(general.find("\n  doctor   diagnostica engines, auth, git, harness e WebKitGTK\n"), std::string::npos);
  EXPECT_NE(general.find("\n  history  lista runs e sessões"), std::string::npos);
  EXPECT_NE(general.find("\n\nReservados (em breve): plan, init, ai-context\n\nOpções globais"), std::string::npos);
  EXPECT_NE(general.find("\n  --json               saída JSON estável (uma linha por objeto)\n"), std::string::npos);
  EXPECT_NE(general.find("\n  -C, --project PASTA  projeto alvo (padrão: diretório corrente)\n"), std::string::npos);
  EXPECT_TRUE(general.ends_with("imprime esta ajuda\n\nUse `norvane <subcomando> --help` para as opções de cada "
                                "subcomando.\nCódigos de saída: 0 ok, 1 falha, 2 erro de uso.\n"));
  EXPECT_EQ(cli_help_text("foo"), general);
  // The internal word has no screen of its own, so asking for it reveals nothing beyond the
  // general help.
  EXPECT_EQ(cli_help_text("__supervise"), general);

  std::string run = cli_help_text("run");
  EXPECT_NE(run.find("  --test-cmd \"<cmd>\"               comando de teste do projeto\n"), std::string::npos);
  // The expected ending is built from cli_global_options_text(), so the test follows that block;
  // the next check pins its last line literally.
  EXPECT_TRUE(run.ends_with("  --detach                         roda em segundo plano e imprime só o run-id\n\n" +
                            cli_global_options_text()));
  EXPECT_TRUE(run.ends_with("  -h, --help           imprime esta ajuda\n"));
  for (std::string topic : {"open", "logs", "doctor", "status", "cancel", "update", "engines", "history"}) {
    std::string text = cli_help_text(topic);
    EXPECT_TRUE(text.starts_with("Uso: norvane ")) << topic;
    // Each topic text must bring its own blank line before the shared block, because cli_help_text
    // joins the two with nothing in between.
    EXPECT_TRUE(text.ends_with("\n\n" + cli_global_options_text())) << topic;
  }
  // A reserved word gets a notice without the global options block.
  EXPECT_EQ(cli_help_text("plan"), "Uso: norvane plan\n\n`plan` ainda não está disponível na CLI (em breve).\n");
}

}  // namespace
