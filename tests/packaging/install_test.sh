#!/usr/bin/env bash
# Installs the built tree the two ways it is installed (into a prefix, and staged below DESTDIR
# as a package build does) and checks what a desktop then finds: the program, which runs, its
# entry, the icon the entry names at every size of the icon theme, and what a distribution
# needs beside it: the licence, the notice of what it embeds, and a manual page that renders.
# Usage: install_test.sh <build dir> <source dir> <version>
set -euo pipefail
build=$1 source=$2 version=$3

source "$(dirname "$0")/checks.sh"

# <case name>|<DESTDIR, empty for none>|<--prefix>|<where the tree lands>
cases=(
  "prefix||$scratch/prefix|$scratch/prefix"
  "staged|$scratch/stage|/usr|$scratch/stage/usr"
)

# An NxN icon folder must hold an NxN picture: the PNG header's width and height.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8 }'; }

desktop_value() { sed -n "s/^$2=//p" "$1"; }

for entry in "${cases[@]}"; do
  IFS='|' read -r case destdir prefix root <<<"$entry"
  DESTDIR=$destdir cmake --install "$build" --prefix "$prefix" >/dev/null

  program=$root/bin/quorvex-installer
  desktop=$root/share/applications/quorvex-installer.desktop
  [ -x "$program" ] || fail "no program at $program"
  [ -f "$desktop" ] || fail "no desktop entry at $desktop"
  [ -x "$program" ] && [ -f "$desktop" ] || continue

  if ! output=$(desktop-file-validate "$desktop" 2>&1); then
    fail "desktop-file-validate rejects the entry: $output"
  elif [ -n "$output" ]; then
    fail "desktop-file-validate complains: $output"
  fi
  [ "$(desktop_value "$desktop" Exec)" = quorvex-installer ] || fail "Exec is not the installed program"
  [ "$(desktop_value "$desktop" StartupWMClass)" = quorvex-installer ] ||
    fail "StartupWMClass is not the window's class"
  [ -n "$(desktop_value "$desktop" Categories)" ] || fail "no Categories"

  icon=$root/share/icons/hicolor/512x512/apps/$(desktop_value "$desktop" Icon).png
  if [ -f "$icon" ]; then
    cmp -s "$icon" "$source/resources/icon.png" || fail "the icon is not the program's icon"
  fi
  for size in 48 64 128 256 512; do
    icon=$root/share/icons/hicolor/${size}x${size}/apps/$(desktop_value "$desktop" Icon).png
    if [ -f "$icon" ]; then
      [ "$(png_size "$icon")" = "${size}x${size}" ] ||
        fail "the ${size}x${size} icon is $(png_size "$icon")"
    else
      fail "no icon at $icon for the entry's Icon"
    fi
  done

  docs=$root/share/doc/quorvex-installer
  cmp -s "$docs/LICENSE" "$source/LICENSE" || fail "no licence at $docs/LICENSE"
  grep -q "Apache License" "$docs/LICENSE" || fail "the licence is not the Apache License"
  if [ -f "$docs/NOTICE" ]; then
    for piece in "DejaVu" "Dear ImGui"; do
      grep -q "$piece" "$docs/NOTICE" || fail "the notice does not name $piece"
    done
  else
    fail "no notice at $docs/NOTICE"
  fi

  page=$root/share/man/man1/quorvex-installer.1
  if [ -f "$page" ]; then
    # man writes groff's warnings to standard error; a page that renders cleanly writes none.
    rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>"$scratch/man.err") ||
      fail "man cannot render the page: $(cat "$scratch/man.err")"
    [ -s "$scratch/man.err" ] && fail "man warns: $(cat "$scratch/man.err")"
    for section in NAME SYNOPSIS COMMANDS OPTIONS "EXIT STATUS" ENVIRONMENT; do
      grep -q "^$section" <<<"$rendered" || fail "the page has no $section section"
    done
    for name in server game-versions --minecraft-version QUORVEX_INSTALLER_LOG SSL_CERT_FILE; do
      grep -q -- "$name" <<<"$rendered" || fail "the page does not name $name"
    done
  else
    fail "no manual page at $page"
  fi

  printed=$(cd / && env -i "$program" --version 2>&1) || fail "the installed program fails: $printed"
  [ "$printed" = "Quorvex Installer $version" ] || fail "--version printed '$printed'"
done

((failures == 0))
