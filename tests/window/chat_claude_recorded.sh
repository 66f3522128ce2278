#!/usr/bin/env bash
# What the real claude printed, replayed as the engine in the real window
# (tests/core_sessions/fixtures/real, played by replay_engine.mjs):
#   stop      Parar while claude runs a tool: the conversation ends stopped, not failed,
#             and no error reaches the status bar;
#   stop-card Parar while a permission card waits: the card says Cancelado;
#   subagent  a sub-agent's work sits under its Task line; its words are not the reply;
#   tool-fails  of three tools in one message, the line of the one that failed says falhou;
#   plan      the plan approval that claude asks with an empty input shows the plan itself;
#   bad-key   a bad key: claude's retries show as the status line, then its reason.
# Screenshots in build/artifacts/window-claude-<case>*.png.
#   chat_claude_recorded.sh BUILD CASE
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
case_name=${2:?caso: stop, stop-card, subagent, tool-fails, plan ou bad-key}
e2e_setup "claude-$case_name" "$1"
fixtures="$E2E_ROOT/tests/core_sessions/fixtures/real"
case $case_name in
  stop) fixture=claude-stop-tool; first="espere 30 segundos" ;;
  stop-card) fixture=claude-stop-permission; first="apague build" ;;
  subagent) fixture=claude-subagent; first="resuma o README com um sub-agente" ;;
  tool-fails) fixture=claude-tools-one-fails; first="leia os arquivos" ;;
  plan) fixture=claude-plan; first="planeje notas.md" ;;
  # claude's retries passed in seconds: the replay keeps them on screen as long.
  bad-key) fixture=claude-bad-key-retry; first="oi"; export NORVANE_REPLAY_PACE_MS=2500 ;;
  *) e2e_fail "caso desconhecido: $case_name" ;;
esac
mkdir -p "$E2E_WORK/replay"
export WINDOW_FAKE_CLAUDE="$E2E_ROOT/tests/core_sessions/replay_engine.mjs" NORVANE_REPLAY="$fixtures/$fixture.json" \
  NORVANE_REPLAY_STATE="$E2E_WORK/replay" NORVANE_REPLAY_WORK="$E2E_WORK"
shot="$E2E_SHOT_DIR/window-claude-$case_name"
e2e_project "$E2E_WORK/projeto"
e2e_start_chat "$E2E_WORK/projeto" "$first"
# The window fills the screen, whatever its size (E2E_SCREEN=1024x700 for the small one).
xdotool windowmove "$E2E_WINDOW" 0 0 windowsize "$E2E_WINDOW" 100% 100%

case $case_name in
  stop)
    e2e_wait 60 "a linha da ferramenta aparecer" e2e_shows "Rodou 1 comando" "Mensagens da sessão"
    e2e_click "Parar" "push button"
    e2e_wait 60 "a conversa terminar interrompida" e2e_shows "Sessão interrompida" "Mensagens da sessão"
    e2e_shows "Interrompida" || e2e_fail "o composer não diz que a conversa foi interrompida"
    ! e2e_shows "terminou o turno com erro" || e2e_fail "o Parar apareceu como erro da engine"
    ! e2e_shows "Sessão encerrada com erro" || e2e_fail "a conversa parada terminou com erro"
    ! e2e_shows "1 erro" || e2e_fail "a barra de status contou um erro"
    e2e_screenshot "$shot.png"
    ;;
  stop-card)
    e2e_appears "Permitir" "push button"
    e2e_click "Parar" "push button"
    e2e_wait 60 "a conversa terminar interrompida" e2e_shows "Sessão interrompida" "Mensagens da sessão"
    e2e_shows "Cancelado" "Mensagens da sessão" || e2e_fail "o cartão sem resposta não diz Cancelado"
    ! e2e_shows "respondido" "Mensagens da sessão" || e2e_fail "o cartão sem resposta diz respondido"
    ! e2e_shows "1 erro" || e2e_fail "a barra de status contou um erro"
    e2e_screenshot "$shot.png"
    ;;
  subagent)
    e2e_wait 60 "a resposta aparecer" e2e_shows "O sub-agente leu o README: é um projeto de exemplo." "Mensagens da sessão"
    ! e2e_shows "O README descreve um projeto de exemplo." "Mensagens da sessão" || e2e_fail "o texto do sub-agente apareceu como resposta"
    # The tool lines start closed when the window hides the assistant's commands.
    e2e_shows "Mostrar detalhes de Task" || e2e_click "▸ Usou 1 ferramenta*"
    e2e_click "Mostrar detalhes de Task"
    e2e_wait 30 "o trabalho do sub-agente aparecer sob a linha do Task" e2e_shows "Mostrar detalhes de Read"
    e2e_screenshot "$shot.png"
    ;;
  tool-fails)
    e2e_wait 60 "a resposta aparecer" e2e_shows "Um dos arquivos não existe." "Mensagens da sessão"
    e2e_shows "Mostrar detalhes de Read" || e2e_click "▸ Leu 2 arquivos*"
    e2e_wait 30 "a linha que falhou dizer falhou" e2e_shows "Mostrar detalhes de Read — falhou" "Mensagens da sessão"
    e2e_screenshot "$shot.png"
    ;;
  plan)
    e2e_appears "Permitir" "push button"
    e2e_shows "Atualizar o README" "Plano proposto" || e2e_fail "o cartão de aprovação não mostra o plano"
    e2e_screenshot "$shot.png"
    e2e_click "Permitir" "push button"
    e2e_wait 60 "a resposta depois da aprovação" e2e_shows "Plano aprovado; começando." "Mensagens da sessão"
    ;;
  bad-key)
    e2e_wait 60 "a nova tentativa aparecer" e2e_shows "claude avisa: nova tentativa"
    e2e_screenshot "$shot-retry.png"
    e2e_wait 60 "o motivo da falha aparecer" e2e_shows "claude terminou o turno com erro: Invalid API key · Fix external API key"
    e2e_screenshot "$shot.png"
    ;;
esac
echo ok
