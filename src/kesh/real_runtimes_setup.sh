#!/bin/sh
# Installs pinned versions of the Claude Code and Codex command lines from
# npm into a folder of the build, for the off-by-default test that runs
# install and uninstall through them. Nothing is committed or vendored.
# Exits 77 (skipped) when npm is missing or the registry cannot be reached,
# except under CI (CI set), where that is a failure.
#
#   real_runtimes_setup.sh <folder> <claude-code version> <codex version>
dir=$1
claude=$2
codex=$3
if [ -z "$dir" ] || [ -z "$claude" ] || [ -z "$codex" ]; then
  echo "usage: real_runtimes_setup.sh <folder> <claude-code version> <codex version>" >&2
  exit 2
fi
skip() {
  if [ -n "$CI" ]; then
    echo "FAILED (under CI nothing is skipped): $1"
    exit 1
  fi
  echo "SKIP: $1"
  exit 77
}
has() {
  f="$dir/node_modules/$1/package.json"
  [ -f "$f" ] && grep -q "\"version\": \"$2\"" "$f"
}
if has @anthropic-ai/claude-code "$claude" && has @openai/codex "$codex"; then
  echo "Claude Code $claude and Codex $codex are already installed in $dir"
  exit 0
fi
command -v node >/dev/null 2>&1 || skip "node is not installed"
command -v npm >/dev/null 2>&1 || skip "npm is not installed"
mkdir -p "$dir" || exit 1
[ -f "$dir/package.json" ] || printf '{"private":true}\n' >"$dir/package.json"
if ! npm install --prefix "$dir" --no-audit --no-fund --save-exact \
     "@anthropic-ai/claude-code@$claude" "@openai/codex@$codex" >"$dir/npm.log" 2>&1; then
  skip "npm could not install @anthropic-ai/claude-code@$claude and @openai/codex@$codex (see $dir/npm.log)"
fi
# npm may still hold a freshly written executable open for a moment
# ("text file busy"): the setup ends once both answer.
for exe in claude codex; do
  n=0
  until "$dir/node_modules/.bin/$exe" --version >/dev/null 2>&1; do
    n=$((n + 1))
    [ $n -lt 30 ] || { echo "FAILED: $dir/node_modules/.bin/$exe --version does not answer"; exit 1; }
    sleep 1
  done
done
echo "installed Claude Code $claude and Codex $codex in $dir"
