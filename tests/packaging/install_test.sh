#!/usr/bin/env bash
# Installs the built tree the two ways it is installed (into a prefix, and staged below DESTDIR
# as a package build does) and checks what a desktop then finds: the program, which runs, its
# entry, and the icon the entry names.
# Usage: install_test.sh <build dir> <source dir> <version>
set -euo pipefail
build=$1 source=$2 version=$3

source "$(dirname "$0")/checks.sh"

# <case name>|<DESTDIR, empty for none>|<--prefix>|<where the tree lands>
cases=(
  "prefix||$scratch/prefix|$scratch/prefix"
  "staged|$scratch/stage|/usr|$scratch/stage/usr"
)

# A 512x512 icon folder must hold a 512x512 picture: the PNG header's width and height.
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
    [ "$(png_size "$icon")" = 512x512 ] || fail "the icon is $(png_size "$icon"), not 512x512"
  else
    fail "no icon at $icon for the entry's Icon"
  fi

  printed=$(cd / && env -i "$program" --version 2>&1) || fail "the installed program fails: $printed"
  [ "$printed" = "Quorvex Installer $version" ] || fail "--version printed '$printed'"
done

((failures == 0))
