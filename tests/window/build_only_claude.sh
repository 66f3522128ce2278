#!/usr/bin/env bash
# A new user with only claude installed builds from the real window: the build form takes
# claude in place of the missing codex and says so, names the uncommitted file its first
# phase would commit, and starts the run with claude; a kill -9 of the core during that run
# ends it as failed in the build view, saying so, with no phase left going. Screenshots in build/artifacts:
# window-build-only-claude-form.png and window-build-only-claude-core-killed.png.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup build-only-claude "$1"
e2e_webdriver
rm -f "$E2E_WORK/bin/codex" "$E2E_WORK/bin/agent"
e2e_harness_engines hang

p="$E2E_WORK/loja"
e2e_phases_project "$p" '## Phase 1: Primeira\n- [ ] a\n## Phase 2: Segunda\n- [ ] b\n'
printf 'rascunho do usuário\n' >"$p/notas.md"

engine_going() { [ -f "$E2E_WORK/engine/engine.started" ] && e2e_below_program developer.sh; }
core_pid() { pgrep -P "$E2E_APP_PID" -x norvane-core | head -n 1; }

e2e_launch "$p"
e2e_first_run
e2e_mode 3
e2e_appears "Tela do modo Construir"
e2e_wait 60 "o aviso de que o claude substitui o codex" \
  e2e_shows "O assistente padrão do Construir (codex) não está instalado: esta construção usa o claude."
e2e_wait 30 "o aviso das alterações não commitadas" \
  e2e_shows "1 arquivo com alterações não commitadas vai entrar no commit da primeira fase."
e2e_screenshot "$E2E_SHOT_DIR/window-build-only-claude-form.png"

e2e_click "Começar a construir" "push button"
e2e_wait 90 "o motor da execução começar" engine_going
grep -q '^claude ' "$FAKE_LOG" || e2e_fail "a construção não chamou o claude: $(cat "$FAKE_LOG")"

core=$(core_pid)
[ -n "$core" ] || e2e_fail "norvane-core não encontrado"
kill -9 "$core"
e2e_wait 60 "a construção aparecer encerrada pela queda do núcleo" e2e_shows "A construção parou com erro"
e2e_gone "Construção em andamento"
e2e_shows "O núcleo do app caiu e encerrou esta construção na fase 1." || e2e_fail "o resumo não diz que o núcleo caiu"
e2e_shows "Em andamento" && e2e_fail "a fase em que o núcleo caiu continua em andamento"
e2e_screenshot "$E2E_SHOT_DIR/window-build-only-claude-core-killed.png"
echo ok
