#!/usr/bin/env bash
# Runs the set-up script with stand-ins for the package tools, as root, as a user with sudo and
# as a user without it, and checks who is asked to install what.
# Usage: setup_test.sh <scripts/setup>
set -euo pipefail
setup=$1

source "$(dirname "$0")/checks.sh"

# The stand-ins: dpkg-query reports the packages in $MISSING as absent, id reports $USER_ID, and
# apt-get and sudo write down how they were called instead of doing anything.
tools=$scratch/tools
mkdir -p "$tools"
ln -s "$(command -v grep)" "$tools/grep"
cat >"$tools/dpkg-query" <<'TOOL'
#!/bin/bash
for package in $MISSING; do [ "${!#}" = "$package" ] && exit 1; done
printf 'install ok installed'
TOOL
cat >"$tools/id" <<'TOOL'
#!/bin/bash
echo "$USER_ID"
TOOL
cat >"$tools/apt-get" <<'TOOL'
#!/bin/bash
echo "apt-get $*" >>"$CALLS"
TOOL
cat >"$tools/sudo" <<'TOOL'
#!/bin/bash
echo "sudo" >>"$CALLS"
exec "$@"
TOOL
chmod +x "$tools"/*

# <case>|<user id>|<sudo on PATH>|<missing>|<status>|<calls, ; between>|<text on stderr>
install="apt-get install -y --no-install-recommends cmake git"
cases=(
  "nothing missing|1000|no||0||"
  "root|0|no|cmake git|0|apt-get update;$install|"
  "user with sudo|1000|yes|cmake git|0|sudo;apt-get update;sudo;$install|"
  "user without sudo|1000|no|cmake git|1||apt-get install --no-install-recommends cmake git"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r case user_id with_sudo missing status calls message <<<"$entry"
  path=$scratch/path-$user_id-$with_sudo
  mkdir -p "$path"
  for tool in grep dpkg-query id apt-get; do ln -sf "$tools/$tool" "$path/$tool"; done
  [ "$with_sudo" = no ] || ln -sf "$tools/sudo" "$path/sudo"

  : >"$scratch/calls"
  actual=0
  PATH=$path MISSING=$missing USER_ID=$user_id CALLS=$scratch/calls \
    "$BASH" "$setup" >"$scratch/out" 2>"$scratch/err" || actual=$?

  [ "$actual" = "$status" ] || fail "exit status $actual, expected $status: $(cat "$scratch/err")"
  [ "$(paste -sd';' "$scratch/calls")" = "$calls" ] ||
    fail "called '$(paste -sd';' "$scratch/calls")', expected '$calls'"
  [ -z "$message" ] || grep -qF -- "$message" "$scratch/err" ||
    fail "stderr lacks '$message': $(cat "$scratch/err")"
  for package in $missing; do
    grep -qw -- "$package" "$scratch/out" "$scratch/err" || fail "the missing $package is not named"
  done
done

((failures == 0))
