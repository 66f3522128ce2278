#!/usr/bin/env bash
# The metrics panel over a generated history, exported to PDF through the desktop's save
# dialog: the real program under Xvfb, the real store, the chooser answered with real keys,
# and the written file read back by qpdf and pdftotext. Screenshots in build/artifacts/
# window-painel.png and window-painel-pdf.png (the first page drawn by pdftoppm).
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup painel "$1"
p="$E2E_WORK/loja"
e2e_project "$p"
out="$E2E_WORK/saida"
mkdir -p "$out"

e2e_launch "$p"
e2e_first_run
# Twelve builds and two conversations over the last days, written straight to the store the
# window reads (the page asks for the dataset when the panel opens).
db="$NORVANE_DATA_DIR/norvane.sqlite"
now=$(date +%s)
sql="BEGIN;"
for i in $(seq 0 11); do
  start=$((now - i * 40000 - 600))
  status=finished; [ $((i % 5)) -eq 0 ] && status=failed
  model=gpt-5; [ $((i % 2)) -eq 1 ] && model=opus
  sql+="INSERT INTO runs (project_path, run_id, input, engine, started_at, ended_at, status, tokens_in, tokens_out, cost_usd, model)
        VALUES ('$p', 'run-$i', '.spec/features/busca-$i/PHASES.md', 'codex', $start, $((start + 300 + i * 20)), '$status', $((5000 * (i + 1))), 700, $((i + 1)).25, '$model');"
  sql+="INSERT INTO run_phases (run_row_id, num, title, status, attempt) VALUES (last_insert_rowid(), 1, 'Testes da busca', 'done', $((1 + i % 3)));"
done
sql+="INSERT INTO sessions (project_path, command, started_at, ended_at, cost_usd, tokens_json, engine, model) VALUES ('$p', 'planning', $((now - 5000)), $((now - 4000)), 0.8, '{\"input_tokens\":900}', 'claude', 'opus');"
sql+="INSERT INTO prefs (key, value_json) VALUES ('painel.budget', '{\"amount\":30,\"currency\":\"USD\"}');"
sql+="COMMIT;"
sqlite3 -cmd ".timeout 5000" "$db" "$sql" || e2e_fail "não foi possível gravar o histórico gerado"

e2e_click "Painel" "toggle button"
e2e_appears "Indicadores principais"
e2e_wait 30 "os números do Painel aparecerem" e2e_shows "Custo total"
e2e_wait 30 "a tabela de engines aparecer" e2e_shows "gpt-5"
e2e_screenshot "$E2E_SHOT_DIR/window-painel.png"

e2e_click "Exportar" "push button"
e2e_appears "*" "file chooser"
# The chooser proposes the panel's name; a typed name replaces it (the ".pdf" is added).
e2e_keys ctrl+a
e2e_type "$out/relatorio"
sleep 1
e2e_keys Return
pdf="$out/relatorio.pdf"
e2e_wait 30 "o PDF ser gravado" test -s "$pdf"
e2e_wait 20 "a confirmação aparecer" e2e_shows "PDF do Painel salvo em $pdf."
ls -A "$out" | grep -v '^relatorio.pdf$' && e2e_fail "sobrou arquivo temporário em $out"
qpdf --check "$pdf" >"$E2E_WORK/qpdf.out" 2>&1 || { cat "$E2E_WORK/qpdf.out" >&2; e2e_fail "qpdf recusou o PDF"; }
text=$(pdftotext -layout -enc UTF-8 "$pdf" -)
for want in "Painel de indicadores" "Período: 30 dias" "Projeto: $p" "Custo total" "Engine: gpt-5 · engine codex" "Retrabalho" "Página 1 de"; do
  grep -qF "$want" <<<"$text" || e2e_fail "o PDF não traz \"$want\""
done
pdftoppm -png -r 60 -f 1 -l 1 "$pdf" "$E2E_WORK/pagina" && cp "$E2E_WORK"/pagina-1.png "$E2E_SHOT_DIR/window-painel-pdf.png"
e2e_screenshot "$E2E_SHOT_DIR/window-painel-export.png"
echo ok
