#!/bin/sh
# Installs one pinned version of the official TypeScript MCP client into a
# folder of the build, for the off-by-default kesh mcp client test. Nothing
# is committed or vendored. Exits 77 (skipped) when npm is missing or the
# registry cannot be reached, so the test reports the reason; in CI (CI=true)
# either is a failure, since CI must run the client.
#
#   mcp_sdk_setup.sh <folder> <version>
dir=$1
version=$2
skip=77 word=SKIP
if [ "${CI:-}" = "true" ]; then skip=1 word="FAIL (CI=true)"; fi
if [ -z "$dir" ] || [ -z "$version" ]; then
  echo "usage: mcp_sdk_setup.sh <folder> <version>" >&2
  exit 2
fi
if [ -f "$dir/node_modules/@modelcontextprotocol/sdk/package.json" ] &&
   grep -q "\"version\": \"$version\"" "$dir/node_modules/@modelcontextprotocol/sdk/package.json"; then
  echo "the MCP client $version is already installed in $dir"
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "$word: npm is not installed"
  exit $skip
fi
mkdir -p "$dir" || exit 1
[ -f "$dir/package.json" ] || printf '{"private":true}\n' >"$dir/package.json"
if ! npm install --prefix "$dir" --no-audit --no-fund --save-exact \
     "@modelcontextprotocol/sdk@$version" >"$dir/npm.log" 2>&1; then
  echo "$word: npm could not install @modelcontextprotocol/sdk@$version (see $dir/npm.log)"
  exit $skip
fi
echo "installed the MCP client $version in $dir"
