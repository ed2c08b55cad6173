#!/bin/sh
# Every verb and sub-verb `kesh help` names, through the built binary, in a
# private home with no daemon: --help and -h print the usage on standard
# output and exit 0; --bogus exits 2, names the flag as typed and says in
# one more line where the usage is; a listing verb's --json is one valid
# JSON document.
# Usage: verb_conventions_test.sh <kesh binary>
set -u
kesh=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
root=$(mktemp -d "${TMPDIR:-/tmp}/kesh-verbs.XXXXXX") || exit 1
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home"
cd "$root/home" || exit 1
run() {
  env -i HOME="$root/home" KESH_STATE_DIR="$root/state" XDG_STATE_HOME="$root/xdg-state" \
    XDG_CONFIG_HOME="$root/xdg-config" XDG_DATA_HOME="$root/xdg-data" \
    XDG_RUNTIME_DIR="$root/xdg-runtime" KESH_SOCKET="$root/no.sock" PATH=/usr/bin:/bin \
    "$kesh" "$@" >"$root/out" 2>"$root/err" </dev/null
}

# "words<TAB>json" per verb: the words before the first flag or placeholder
# of each synopsis line, each choice of the line that names a sub-verb, and
# whether the line shows --json with nothing to name first.
# Wide enough that no synopsis wraps.
COLUMNS=1000 "$kesh" help | awk '
  function words(s,   n, t, i, w) {
    n = split(s, t, " "); w = ""
    for (i = 1; i <= n; i++) {
      if (t[i] ~ /^[-<\["]/ || t[i] == "RETIRED" || t[i] ~ /\|/) break
      w = w (w == "" ? "" : " ") t[i]
    }
    return w
  }
  function line(s,   depth, i, c, alts, n, k, head, w, first) {
    n = 0; depth = 0; alts[0] = ""
    for (i = 1; i <= length(s); i++) {
      c = substr(s, i, 1)
      if (c == "[") depth++
      if (c == "]") depth--
      if (depth == 0 && substr(s, i, 3) == " | ") { alts[++n] = ""; i += 2; continue }
      alts[n] = alts[n] c
    }
    first = words(alts[0]); split(first, head, " ")
    print first "\t" (alts[0] ~ /^[a-z -]*(\[[^]]*\] *)*\[[^]]*--json/ ? "json" : "")
    for (k = 1; k <= n; k++) {
      w = words(alts[k])
      if (w != "") print head[1] " " w "\t"
    }
  }
  /^  kesh / {
    s = substr($0, 8)
    m = split(s, parts, " · kesh ")
    for (j = 1; j <= m; j++) line(parts[j])
  }' | sort -u >"$root/verbs"
# Verbs whose --json kesh help does not show on a line of its own.
printf 'work slots\tjson\nmirror\tjson\n' >>"$root/verbs"

fail=0
count=0
bad() { echo "FAIL: kesh $1: $2"; sed 's/^/  | /' "$root/err" "$root/out" | head -8; fail=1; }
while IFS="$(printf '\t')" read -r verb json; do
  [ -n "$verb" ] || continue
  count=$((count + 1))
  # shellcheck disable=SC2086 # the words are the verb's
  for h in --help -h; do
    run $verb $h
    code=$?
    [ "$code" -eq 0 ] || bad "$verb $h" "exit $code, want 0"
    [ -s "$root/out" ] || bad "$verb $h" "no usage on standard output"
    [ -s "$root/err" ] && bad "$verb $h" "wrote to standard error"
  done
  # The hook answers every call of a runtime with 0, a bad one included, and
  # the retired verbs answer every argument with their notice and 0.
  if [ "$verb" != hook ] && [ "$verb" != missions ] && [ "$verb" != goal ]; then
    run $verb --bogus
    code=$?
    [ "$code" -eq 2 ] || bad "$verb --bogus" "exit $code, want 2"
    grep -q -- '--bogus' "$root/err" || bad "$verb --bogus" "the flag is not named as typed"
    grep -q -- ' -bogus' "$root/err" && bad "$verb --bogus" "the flag is named with one dash"
    # One refusal for every verb: the flag's line, then where the usage is.
    [ "$(sed -n 1p "$root/err")" = "kesh $verb: flag provided but not defined: --bogus" ] ||
      bad "$verb --bogus" "the first line is not the shared refusal"
    [ "$(sed -n 2p "$root/err")" = "Run \"kesh $verb --help\" for the usage." ] ||
      bad "$verb --bogus" "the second line does not say where the usage is"
    [ "$(wc -l <"$root/err")" -eq 2 ] || bad "$verb --bogus" "more than the two lines of the refusal"
  fi
  # The bench measures a daemon for a while; its JSON has tests of its own.
  if [ "$json" = json ] && [ "$verb" != bench ]; then
    run $verb --json
    code=$?
    [ "$code" -eq 0 ] || bad "$verb --json" "exit $code, want 0"
    python3 -c 'import json, sys; json.load(sys.stdin)' <"$root/out" 2>/dev/null ||
      bad "$verb --json" "standard output is not one JSON document"
  fi
done <"$root/verbs"

# Fewer would mean the usage was not read.
if [ "$count" -lt 50 ]; then
  echo "FAIL: only $count verbs read from kesh help"
  fail=1
fi
[ "$fail" -eq 0 ] && echo "ok: $count verbs and sub-verbs"
exit "$fail"
