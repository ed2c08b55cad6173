#!/bin/sh
# `kesh integrate install` and `kesh integrate uninstall` through the real
# Claude Code and Codex command lines (installed by real_runtimes_setup.sh),
# in a temp HOME that holds the owner's own settings. Only the runtimes'
# local plugin and MCP commands run; no model is called. Every file the
# install touched must come back byte for byte (cmp), its mode too, once
# for the default Codex account and once with CODEX_HOME named.
#
#   real_runtimes_test.sh <kesh> <runtimes folder> <plugins folder>
kesh=$1
rt=$2
plugins=$3
claude="$rt/node_modules/.bin/claude"
codex="$rt/node_modules/.bin/codex"
if [ ! -x "$claude" ] || [ ! -x "$codex" ]; then
  [ -n "$CI" ] && { echo "FAILED: the runtimes are not installed in $rt"; exit 1; }
  echo "SKIP: the runtimes are not installed in $rt"
  exit 77
fi
# Outside the temporary folders, where Codex declines its helper links.
base=$(mktemp -d /var/tmp/kesh-real-runtimes.XXXXXX) || exit 1
trap 'rm -rf "$base"' EXIT
fail=0

run_case() {
  name=$1
  named_home=$2
  home="$base/$name"
  mkdir -p "$home/.claude" "$home/.codex" "$home/.local/bin" "$home/.local/share/kesh"
  cp "$kesh" "$home/.local/bin/kesh"
  cp -R "$plugins" "$home/.local/share/kesh/kesh-marketplace"
  printf '{\n  "permissions": {"allow": ["Bash(ls)"], "deny": []},\n  "hooks": {\n    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "my-check"}]}]\n  },\n  "model": "opus"\n}\n' \
    >"$home/.claude/settings.json"
  chmod 0644 "$home/.claude/settings.json"
  printf '# my Codex settings\nmodel = "my-model"  # mine\nmodel_provider = "myprov"\n\n[model_providers.myprov]\nname = "My Provider"\nbase_url = "http://127.0.0.1:9/v1"\nenv_key = "MY_KEY"\n\n[features]\nhooks = true\n' \
    >"$home/.codex/config.toml"
  printf '{\n    "hooks": {\n        "Stop": [{"hooks": [{"type": "command", "command": "notify-me"}]}]\n    }\n}' \
    >"$home/.codex/hooks.json"
  printf '# my notes\n' >"$home/.claude/CLAUDE.md"
  printf '# codex notes\n\n' >"$home/.codex/AGENTS.md"
  files=".claude/settings.json .codex/config.toml .codex/hooks.json .claude/CLAUDE.md .codex/AGENTS.md"
  mkdir -p "$base/$name.before"
  for f in $files; do
    mkdir -p "$base/$name.before/$(dirname "$f")"
    cp -p "$home/$f" "$base/$name.before/$f"
  done
  env_run() {
    env -i HOME="$home" PATH="$(dirname "$(command -v node)"):/usr/bin:/bin" \
      KESH_STATE_DIR="$home/.local/state/kesh" KESH_LIVE_RUNTIMES=1 KESH_SKIP_AUTOSTART=1 \
      KESH_CLAUDE="$claude" KESH_CODEX="$codex" DISABLE_AUTOUPDATER=1 \
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 ${named_home:+CODEX_HOME="$home/.codex"} \
      "$home/.local/bin/kesh" "$@"
  }
  if ! env_run integrate install --no-repos >"$base/$name.install" 2>&1; then
    echo "$name: install failed:"; cat "$base/$name.install"; fail=1; return
  fi
  grep -q ' hook Stop --runtime claude_code' "$home/.claude/settings.json" ||
    { echo "$name: settings.json holds no hooks after install"; fail=1; }
  grep -q 'kesh-protocol@kesh' "$home/.claude/settings.json" ||
    { echo "$name: Claude Code did not enable the plugin"; fail=1; }
  grep -q '^\[marketplaces.kesh\]' "$home/.codex/config.toml" ||
    { echo "$name: Codex did not add the marketplace"; cat "$base/$name.install"; fail=1; }
  if ! env_run integrate uninstall >"$base/$name.uninstall" 2>&1; then
    echo "$name: uninstall failed:"; cat "$base/$name.uninstall"; fail=1
  fi
  for f in $files; do
    if ! cmp "$base/$name.before/$f" "$home/$f"; then
      echo "$name: $f differs after uninstall:"; diff "$base/$name.before/$f" "$home/$f"; fail=1
    elif [ "$(stat -c %a "$base/$name.before/$f")" != "$(stat -c %a "$home/$f")" ]; then
      echo "$name: $f changed its mode"; fail=1
    fi
  done
  [ $fail -eq 0 ] || { cat "$base/$name.install" "$base/$name.uninstall"; }
}

run_case default ""
run_case named-codex-home yes
[ $fail -eq 0 ] && echo "install and uninstall through Claude Code and Codex: every file back byte for byte"
exit $fail
