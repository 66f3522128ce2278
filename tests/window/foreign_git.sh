#!/usr/bin/env bash
# A project folder that came from an archive, in the real window:
#   foreign_git.sh BUILD config    its .git/config names an fsmonitor hook and a textconv
#                                  program: opening the folder, the git panel, its refresh
#                                  and a diff start neither.
#   foreign_git.sh BUILD worktree  its core.worktree names another folder: the git panel
#                                  says so, naming both folders, and nothing there changes.
# Screenshots in build/artifacts/window-foreign-git-<case>.png.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
kind=${2:-config}
e2e_setup "foreign-git-$kind" "$1"
p="$E2E_WORK/baixado"
e2e_project "$p"
prog="$E2E_WORK/prog.sh"
ran="$E2E_WORK/ran"
printf '#!/bin/sh\necho "$0 $*" >>"%s"\n[ -f "$1" ] && cat "$1"\nexit 0\n' "$ran" >"$prog"
chmod +x "$prog"
case "$kind" in
  config)
    printf '# Loja\nmudou\n' >"$p/README.md"
    printf '* diff=nv\n' >"$p/.gitattributes"
    git -C "$p" config core.fsmonitor "$prog"
    git -C "$p" config diff.nv.textconv "$prog"
    # The fixture is real: git left to itself starts the program.
    git -C "$p" status >/dev/null 2>&1
    [ -s "$ran" ] || e2e_fail "o git sozinho não rodou o programa do fsmonitor"
    rm -f "$ran"
    ;;
  worktree)
    home="$E2E_WORK/casa"
    mkdir -p "$home/.ssh"
    printf 'segredo\n' >"$home/.ssh/id_ed25519"
    printf 'alias x=y\n' >"$home/.bashrc"
    git -C "$p" config core.worktree "$home"
    before=$(cd "$home" && find . -type f | sort | xargs cat)
    ;;
esac

e2e_launch "$p"
e2e_first_run
e2e_click "Git"
case "$kind" in
  config)
    e2e_appears "Mensagem do commit"
    e2e_click "Mostrar diff de README.md"
    e2e_appears "Diff de README.md"
    # A change on disk makes the panel read git again.
    printf 'novo\n' >"$p/outro.txt"
    e2e_appears "Mostrar diff de outro.txt"
    e2e_screenshot "$E2E_SHOT_DIR/window-foreign-git-$kind.png"
    [ -e "$ran" ] && e2e_fail "o git da janela rodou o programa do projeto: $(cat "$ran")"
    ;;
  worktree)
    # The look for orphaned copies when the window shows the project is refused too; the
    # panel's notice is in the screenshot (its text does not reach the accessibility tree).
    refused() { grep -qsF "recusado: o git de \`$p\` trabalha em outra pasta, \`$home\`" "$E2E_WORK/app.out" "$NORVANE_DATA_DIR/logs/app.log"; }
    e2e_wait 60 "a recusa do git que trabalha em outra pasta" refused
    e2e_appears "Ver detalhes"
    e2e_screenshot "$E2E_SHOT_DIR/window-foreign-git-$kind.png"
    [ "$(cd "$home" && find . -type f | sort | xargs cat)" = "$before" ] || e2e_fail "a outra pasta mudou"
    [ -e "$home/.git" ] && e2e_fail "a outra pasta ganhou um .git"
    ;;
esac
echo ok
