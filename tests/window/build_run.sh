#!/usr/bin/env bash
# A two-phase run started from the build view of the real window finishes and shows its
# summary: the real program and core under Xvfb, the harness's developer script and fake
# engines, real pointer and keyboard input. Screenshot in
# build/artifacts/window-build-run.png.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup build "$1"
e2e_webdriver
e2e_harness_engines ok

p="$E2E_WORK/loja"
e2e_phases_project "$p" '## Phase 1: Primeira\n- [ ] a\n## Phase 2: Segunda\n- [ ] b\n'

phase_commits() { [ "$(git -C "$p" log --format=%s | grep -c '(phase-')" -eq 2 ]; }

e2e_launch "$p"
e2e_first_run
e2e_mode 3
e2e_appears "Tela do modo Construir"
e2e_click "Começar a construir" "push button"
e2e_wait 150 "o resumo da construção aparecer" e2e_shows "Construção concluída"
phase_commits || e2e_fail "as duas fases não viraram commits: $(git -C "$p" log --format=%s)"
e2e_screenshot "$E2E_SHOT_DIR/window-build-run.png"
echo ok
