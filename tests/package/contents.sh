#!/usr/bin/env bash
# What the .deb and the .rpm hold: the package information, every path with its type and
# mode, stripped programs, the harness as the sources have it, a valid desktop entry and
# its icons. Usage: contents.sh BUILD_DIR PACKAGE_DIR
set -uo pipefail
build=$1 out=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/nv-package-contents-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FALHOU: $*" >&2; failures=$((failures + 1)); }

version=$("$build/norvane" --version | sed 's/^norvane //')
arch=$(dpkg --print-architecture)
deb="$out/norvane_${version}_${arch}.deb"
rpm=$(ls "$out"/norvane-"$version"-*.rpm 2>/dev/null | head -n 1)
[ -f "$deb" ] || { echo "FALHOU: sem $deb" >&2; ls -l "$out" >&2; exit 1; }
[ -n "$rpm" ] || { echo "FALHOU: sem o .rpm da versão $version em $out" >&2; ls -l "$out" >&2; exit 1; }

# type (d, f, l), mode and path of every entry we install; the folders above
# /usr/lib/norvane and the icons' own size folders are the system's.
icons=""
for s in 16 24 32 48 64 128 256; do icons+="f 644 /usr/share/icons/hicolor/${s}x${s}/apps/norvane.png"$'\n'; done
expected=$(sort <<EOF
l 777 /usr/bin/norvane -> ../lib/norvane/norvane
d 755 /usr/lib/norvane
f 755 /usr/lib/norvane/norvane
f 755 /usr/lib/norvane/norvane-core
f 644 /usr/lib/norvane/norvane-window.so
d 755 /usr/lib/norvane/norvane-webext
f 644 /usr/lib/norvane/norvane-webext/norvane-page-link.so
d 755 /usr/lib/norvane/resources
$(cd "$src/resources" && find harness -type d -printf 'd 755 /usr/lib/norvane/resources/%p\n' &&
  find harness -type f -perm -u+x -printf 'f 755 /usr/lib/norvane/resources/%p\n' &&
  find harness -type f ! -perm -u+x -printf 'f 644 /usr/lib/norvane/resources/%p\n')
f 644 /usr/share/applications/norvane.desktop
${icons%$'\n'}
EOF
)

# Listings in the same form: "type mode path[ -> target]".
listing_deb() {
  dpkg-deb -c "$deb" | awk '{
    t = substr($1, 1, 1); if (t == "-") t = "f"
    p = $6; sub(/^\./, "", p); sub(/\/$/, "", p)
    if (p == "") next
    line = p; for (i = 7; i <= NF; i++) line = line " " $i
    print t, $1, line }' | while read -r t perms rest; do
      printf '%s %s %s\n' "$t" "$(mode_of "$perms")" "$rest"
    done
}
listing_rpm() {
  rpm -qlvp "$rpm" | awk '{
    t = substr($1, 1, 1); if (t == "-") t = "f"
    line = $9; for (i = 10; i <= NF; i++) line = line " " $i
    print t, $1, line }' | while read -r t perms rest; do
      printf '%s %s %s\n' "$t" "$(mode_of "$perms")" "$rest"
    done
}
mode_of() {
  local p=${1:1} m=0 i bits
  for i in 0 3 6; do
    bits=0
    [ "${p:i:1}" = r ] && bits=$((bits + 4))
    [ "${p:i+1:1}" = w ] && bits=$((bits + 2))
    [ "${p:i+2:1}" = x ] && bits=$((bits + 1))
    m=$((m * 10 + bits))
  done
  echo "$m"
}
# The system's own folders, which the .deb lists as it must and the .rpm leaves out.
ours() { grep -Ev '^d [0-9]+ /usr(/bin|/lib|/share|/share/applications|/share/icons|/share/icons/hicolor(/[0-9x]+(/apps)?)?)?$'; }

for kind in deb rpm; do
  got=$("listing_$kind" | ours | sort)
  if [ "$got" != "$expected" ]; then
    fail "$kind: conteúdo diferente do esperado"
    diff <(echo "$expected") <(echo "$got") | sed 's/^/    /' >&2
  fi
done
# The .rpm claims none of the system's folders.
if claimed=$(rpm -qlvp "$rpm" | awk '$1 ~ /^d/ {print $9}' | grep -Ev '^/usr/lib/norvane'); then
  fail "rpm: reivindica pastas do sistema: $claimed"
fi
# Everything belongs to root.
dpkg-deb -c "$deb" | awk '$2 != "root/root" {print}' | grep . && fail "deb: arquivos que não são de root"
rpm -qlvp "$rpm" | awk '$3 != "root" || $4 != "root" {print}' | grep . && fail "rpm: arquivos que não são de root"

# Package information.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = norvane ] || fail "deb: Package $(field Package)"
[ "$(field Version)" = "$version" ] || fail "deb: Version $(field Version), o programa diz $version"
[ "$(field Section)" = devel ] || fail "deb: Section $(field Section)"
[ "$(field Architecture)" = "$arch" ] || fail "deb: Architecture $(field Architecture)"
for dep in libwebkit2gtk-4.1-0 libcurl4 git jq libuv1 libsodium23 libsqlite3-0; do
  field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$dep" || fail "deb: Depends sem $dep: $(field Depends)"
done
[ "$(field Description | head -n 1)" = "Norvane — app desktop que embrulha o vq-harness" ] ||
  fail "deb: Description $(field Description | head -n 1)"
[ "$(rpm -qp --qf '%{NAME} %{VERSION} %{GROUP}' "$rpm")" = "norvane $version Development/Tools" ] ||
  fail "rpm: $(rpm -qp --qf '%{NAME} %{VERSION} %{GROUP}' "$rpm")"
for req in 'libwebkit2gtk-4.1.so.0()(64bit)' 'libcurl.so.4()(64bit)' git jq; do
  rpm -qpR "$rpm" | sed 's/ *$//' | grep -qxF "$req" || fail "rpm: Requires sem $req"
done

# The programs as packaged: stripped, and each of the .deb's the same as the .rpm's.
mkdir -p "$work/deb" "$work/rpm"
dpkg-deb -x "$deb" "$work/deb"
(cd "$work/rpm" && rpm2cpio "$rpm" | cpio -idm --quiet)
for f in norvane norvane-core norvane-window.so norvane-webext/norvane-page-link.so; do
  elf="$work/deb/usr/lib/norvane/$f"
  sections=$(readelf -SW "$elf" | awk '{for (i = 1; i <= NF; i++) if ($i ~ /^\.(debug|symtab|zdebug)/) print $i}')
  [ -z "$sections" ] || fail "$f: não foi despido: $(echo $sections)"
  cmp -s "$elf" "$work/rpm/usr/lib/norvane/$f" || fail "$f: o do .rpm difere do .deb"
done
# The harness exactly as the sources hold it.
diff -r "$src/resources/harness" "$work/deb/usr/lib/norvane/resources/harness" >&2 || fail "deb: harness difere das fontes"
diff -r "$src/resources/harness" "$work/rpm/usr/lib/norvane/resources/harness" >&2 || fail "rpm: harness difere das fontes"

# The desktop entry: valid, starting the command on PATH, with an icon that is there at
# every size it claims.
entry="$work/deb/usr/share/applications/norvane.desktop"
desktop-file-validate "$entry" >&2 || fail "norvane.desktop inválido"
grep -qx 'Exec=norvane %U' "$entry" || fail "norvane.desktop: Exec"
grep -qx 'Icon=norvane' "$entry" || fail "norvane.desktop: Icon"
grep -qx 'Categories=Development;IDE;' "$entry" || fail "norvane.desktop: Categories"
for s in 16 24 32 48 64 128 256; do
  got=$(identify -format '%wx%h' "$work/deb/usr/share/icons/hicolor/${s}x${s}/apps/norvane.png" 2>/dev/null)
  [ "$got" = "${s}x${s}" ] || fail "ícone ${s}x${s}: $got"
done

[ "$failures" -eq 0 ] || exit 1
echo "ok: $(basename "$deb") $(basename "$rpm")"
