#!/usr/bin/env bash
# Runs each fuzz target for a while on a scratch copy of its seed corpus.
# usage: fuzz.sh BUILD_DIR SECONDS TARGET...
set -euo pipefail
build=$1 seconds=$2
shift 2
status=0
for target in "$@"; do
  seeds=fuzz/corpus/${target%_fuzz}
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  mkdir -p "$build/fuzz-artifacts"
  echo "== $target for ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=4096 -timeout=25 \
      -artifact_prefix="$build/fuzz-artifacts/$target-" "$work" > "$build/fuzz-$target.log" 2>&1; then
    echo "$target FAILED; see $build/fuzz-$target.log"
    tail -40 "$build/fuzz-$target.log"
    status=1
  fi
  grep -E '^stat::number_of_executed_units' "$build/fuzz-$target.log" | sed "s/^/  $target /" || true
  rm -rf "$work"
done
exit $status
