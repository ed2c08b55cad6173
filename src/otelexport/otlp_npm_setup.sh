#!/bin/sh
# Installs pinned versions of the npm OpenTelemetry SDK and its OTLP/HTTP
# protobuf exporter into a folder of the build, for the off-by-default check
# of the trace exporter's requests against that exporter's. Nothing is
# committed or vendored. Exits 77 (skipped) when npm is missing or the
# registry cannot be reached; in CI (CI=true) either is a failure.
#
#   otlp_npm_setup.sh <folder> <exporter version> <sdk version> <api version>
dir=$1
exporter=$2
sdk=$3
api=$4
skip=77 word=SKIP
if [ "${CI:-}" = "true" ]; then skip=1 word="FAIL (CI=true)"; fi
if [ -z "$dir" ] || [ -z "$exporter" ] || [ -z "$sdk" ] || [ -z "$api" ]; then
  echo "usage: otlp_npm_setup.sh <folder> <exporter version> <sdk version> <api version>" >&2
  exit 2
fi
pkg="$dir/node_modules/@opentelemetry/exporter-trace-otlp-proto/package.json"
if [ -f "$pkg" ] && grep -q "\"version\": \"$exporter\"" "$pkg"; then
  echo "the OpenTelemetry exporter $exporter is already installed in $dir"
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "$word: npm is not installed"
  exit $skip
fi
mkdir -p "$dir" || exit 1
[ -f "$dir/package.json" ] || printf '{"private":true}\n' >"$dir/package.json"
if ! npm install --prefix "$dir" --no-audit --no-fund --save-exact \
     "@opentelemetry/exporter-trace-otlp-proto@$exporter" "@opentelemetry/sdk-trace-base@$sdk" \
     "@opentelemetry/resources@$sdk" "@opentelemetry/api@$api" >"$dir/npm.log" 2>&1; then
  echo "$word: npm could not install @opentelemetry/exporter-trace-otlp-proto@$exporter (see $dir/npm.log)"
  exit $skip
fi
echo "installed the OpenTelemetry exporter $exporter in $dir"
