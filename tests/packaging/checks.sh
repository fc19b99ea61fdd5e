# Sourced by the checks here: a scratch folder that goes away at exit, and failures counted and
# named by the table case ($case) they happened in; a check ends with `((failures == 0))`.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL ($case): $*" >&2
  failures=$((failures + 1))
}
