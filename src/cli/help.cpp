/*
 * Builds the help screens from constant tables and returns them as strings; printing is left to
 * the caller. cli_help_text looks for a topic's fixed text and appends the global options block,
 * answers a reserved word with a short notice, and falls back to general_help for anything else.
 * general_help places the same block in the middle of its own text, so an edit to kGlobalOptions
 * reaches both kinds of screen. The output is compared byte for byte with stored texts, which
 * makes spaces and blank lines part of the result.
 */
#include "src/cli/help.h"

#include <cstddef>
#include <string_view>

namespace nv::cli {

namespace {

// One row of the general screen's subcommand list; both pointers refer to string literals, so
// nothing is owned or freed.
struct SubcommandLine {
  const char* name;
  const char* description;
};

// Rows are printed in this order. The name column is 7 wide, the length of "engines" and
// "history"; a longer name would push its description out of line unless the width in general_help
// grows too.
const SubcommandLine kSubcommands[] = {
    {"doctor", "diagnostica engines, auth, git, harness e WebKitGTK"},
    {"engines", "lista as engines (caminho, origem, versão, auth); `engines set-path` fixa o caminho"},
    {"run", "executa as fases com o developer.sh no projeto alvo; `--model <id>` escolhe o modelo"},
    {"status", "mostra o run ativo do projeto alvo"},
    {"logs", "imprime (ou segue, com -f) o log de um run iniciado pela CLI"},
    {"cancel", "cancela o run ativo do projeto alvo"},
    {"history", "lista runs e sessões do projeto alvo; `history show` detalha um registro"},
    {"update", "verifica (--check) ou instala a atualização do app"},
    {"open", "abre a pasta na janela do app (igual a `norvane [pasta]`)"},
};

// The option text includes the short form and value name exactly as shown; it is display text and
// isn't used for parsing.
struct GlobalOption {
  const char* option;
  const char* description;
};

// The longest entry, "-C, --project PASTA", has 19 characters, which leaves two spaces before the
// description at the width of 21 used below.
const GlobalOption kGlobalOptions[] = {
    {"--json", "saída JSON estável (uma linha por objeto)"},
    {"-C, --project PASTA", "projeto alvo (padrão: diretório corrente)"},
    {"-q, --quiet", "só o resultado mínimo e os erros"},
    {"-v, --verbose", "diagnóstico em stderr"},
    {"--no-color", "sem cores (também sem TTY ou com NO_COLOR)"},
    {"-V, --version", "imprime a versão"},
    {"-h, --help", "imprime esta ajuda"},
};

// Width is counted in bytes, not in visible characters, so it lines up only for ASCII text like
// the names and options passed here; an accented letter in UTF-8 would take two. Text at or over
// the width comes back unchanged: pad("doctor", 7) adds one space, pad("history", 7) none.
std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// The text holds the screen up to, but not including, the global options block.
struct Topic {
  const char* name;
  const char* text;
};

// Each text ends with an empty line, which separates it from the block appended by cli_help_text.
// Columns are aligned by hand here, without pad(). Defaults mentioned in the text, such as codex
// or 3 cycles, are only words: changing one here changes no behaviour. The order of entries
// doesn't matter, since lookup is by name.
const Topic kTopics[] = {
    {"run",
     "Uso: norvane [opções-globais] run [opções]\n"
     "\n"
     "Executa as fases com o developer.sh no projeto alvo e acompanha o progresso.\n"
     "Ctrl+C cancela o run; um segundo Ctrl+C encerra o grupo do developer.sh.\n"
     "\n"
     "Opções:\n"
     "  --engine <claude|codex|cursor>   engine de implementação (padrão: codex)\n"
     "  --model <id>                     modelo da implementação\n"
     "  --from N                         começa na fase N (N ≥ 1)\n"
     "  --max-cycles N                   ciclos por fase (N ≥ 1; padrão: 3)\n"
     "  --test-cmd \"<cmd>\"               comando de teste do projeto\n"
     "  --keep-going                     continua após fase com falha\n"
     "  --no-verify                      pula a verificação\n"
     "  --effort <low|medium|high|xhigh|max>  esforço de raciocínio (o cursor o ignora)\n"
     "  --phases <arquivo>               arquivo de fases (padrão: .spec/init/project-phases.md)\n"
     "  --detach                         roda em segundo plano e imprime só o run-id\n"
     "\n"},
    {"open",
     "Uso: norvane open [pasta]\n"
     "\n"
     "Abre a pasta (ou a corrente) como projeto na janela do app, igual a\n"
     "`norvane [pasta]` — útil para pastas com nome de subcomando (`norvane open doctor`).\n"
     "\n"},
    {"logs",
     "Uso: norvane [opções-globais] logs [<run-id>] [-f|--follow]\n"
     "\n"
     "Imprime o log de um run iniciado pela CLI (sem <run-id>, o run ativo do projeto\n"
     "alvo). Com -f, segue o log até o run terminar.\n"
     "\n"
     "Opções:\n"
     "  -f, --follow   continua imprimindo as linhas novas até o fim do run\n"
     "\n"},
    {"doctor",
     "Uso: norvane [opções-globais] doctor\n"
     "\n"
     "Avalia cada item com severidade ok, aviso ou erro: engines claude/codex/cursor\n"
     "(caminho, origem, versão), auth das engines detectadas, git, harness embarcado\n"
     "e, no Linux, WebKitGTK 4.1. Sai com 1 se algum item for erro.\n"
     "Com -v, imprime em stderr o data dir, a raiz do harness e o PATH efetivo.\n"
     "\n"},
    {"status",
     "Uso: norvane [opções-globais] status\n"
     "\n"
     "Mostra o run ativo do projeto alvo (run-id, origem, status, fase, atividade,\n"
     "tokens, custo e início) ou `nenhum run ativo`.\n"
     "\n"},
    {"cancel",
     "Uso: norvane [opções-globais] cancel [<run-id>] [--force]\n"
     "\n"
     "Pede ao dono do run ativo do projeto alvo (GUI, CLI ou supervisor) que o cancele\n"
     "e espera o fim; o run fica como `cancelado`. Se o dono não responder em 3 s, nada\n"
     "é encerrado e o comando sai com 1.\n"
     "\n"
     "Opções:\n"
     "  --force   sinaliza o grupo do developer.sh diretamente (SIGINT e, depois de 10 s,\n"
     "            SIGTERM), sem passar pelo dono; atenção: o run é registrado como\n"
     "            `failed`, não `cancelado` — use só quando o dono não responde\n"
     "\n"},
    {"update",
     "Uso: norvane [opções-globais] update [--check]\n"
     "\n"
     "Com --check, só verifica se há atualização. Sem --check, instala a atualização\n"
     "(recusa com o app aberto ou com run em andamento) e não reabre o app.\n"
     "\n"
     "Opções:\n"
     "  --check   só verifica\n"
     "\n"},
    {"engines",
     "Uso: norvane [opções-globais] engines\n"
     "       norvane [opções-globais] engines set-path <claude|codex|cursor> <caminho>\n"
     "\n"
     "Lista as engines com caminho resolvido (manual > PATH), origem, versão e auth.\n"
     "`set-path` grava o caminho manual (relativo ao diretório corrente) usado também\n"
     "pela GUI.\n"
     "\n"},
    {"history",
     "Uso: norvane [opções-globais] history [--limit N]\n"
     "       norvane [opções-globais] history show <run-MMDD-HHMMSS | session:<n>>\n"
     "\n"
     "Lista runs e sessões do projeto alvo, mais recentes primeiro; `show` exibe todos\n"
     "os campos de um registro.\n"
     "\n"
     "Opções:\n"
     "  --limit N   no máximo N runs e N sessões (N ≥ 1)\n"
     "\n"},
};

// Joins the fixed introduction, the subcommand table, the reserved words, the global options and
// the closing lines. Each part ends its own last line, so the blank lines between parts come from
// the extra line breaks in the literals.
std::string general_help() {
  std::string out =
      "Uso: norvane [opções-globais] [pasta]\n"
      "       norvane [opções-globais] <subcomando> [opções]\n"
      "\n"
      "`norvane [pasta]` abre a pasta (ou a corrente) como projeto na janela do app.\n"
      "\n"
      "Subcomandos:\n";
  // Two spaces, the padded name and two more put each description after 11 columns: "run" gets
  // four spaces of padding, then the two-space gap.
  for (const auto& s : kSubcommands) out += "  " + pad(s.name, 7) + "  " + s.description + "\n";
  // The same three words are tested in cli_help_text; a reserved word added or released has to be
  // changed in both places.
  out += "\nReservados (em breve): plan, init, ai-context\n\n";
  out += cli_global_options_text();
  out +=
      "\n"
      "Use `norvane <subcomando> --help` para as opções de cada subcomando.\n"
      "Códigos de saída: 0 ok, 1 falha, 2 erro de uso.\n";
  return out;
}

}  // namespace

std::string cli_global_options_text() {
  std::string out = "Opções globais (antes ou depois do subcomando):\n";
  // No gap is added after pad(), because the 21 columns already include it: "--json" is followed
  // by 15 spaces.
  for (const auto& o : kGlobalOptions) out += "  " + pad(o.option, 21) + o.description + "\n";
  return out;
}

// Unknown topics aren't an error here: the general screen is the answer for them, as it is for no
// topic.
std::string cli_help_text(const std::optional<std::string>& topic) {
  if (topic) {
    // The comparison is exact and case-sensitive, so "Run" finds nothing and ends in the general
    // screen.
    for (const auto& t : kTopics)
      if (*topic == t.name) return std::string(t.text) + cli_global_options_text();
    // Checked after the table, so giving one of these words a real entry in kTopics would replace
    // its notice.
    if (*topic == "plan" || *topic == "init" || *topic == "ai-context")
      return "Uso: norvane " + *topic + "\n\n`" + *topic + "` ainda não está disponível na CLI (em breve).\n";
  }
  return general_help();
}

}  // namespace nv::cli
