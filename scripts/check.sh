#!/usr/bin/env bash
# make check: runs every step to its end, each with its output as it comes,
# then one line per step and the count of everything that ran:
#   check: N passed, N failed, N skipped
# Exits 1 when a step failed. The logs and reports stay in build/check/.
#   scripts/check.sh MAKE [VAR=VALUE...]
set -uo pipefail
cd "$(dirname "$0")/.."
make_cmd=("$@")
[ ${#make_cmd[@]} -gt 0 ] || make_cmd=(make)
logs=$PWD/build/check
rm -rf "$logs"
mkdir -p "$logs"
# Full output of passed tests in the reports: the pytest and unittest
# summaries at the end of a long output are what is counted.
ctest_args="--output-junit $logs/STEP.xml --test-output-size-passed 1048576 --test-output-size-failed 1048576"

# name, make target, how its results are counted (scripts/check_summary.py)
steps=(
  "format check-format units=1"
  "locks check-thread-safety units=1"
  "release test ctest"
  "asan test-asan ctest"
  "tsan test-tsan ctest"
  "soak check-soak units=1"
  "php check-php phpt"
  "fuzz check-fuzz fuzz"
  "packages check-packages units=2"
)

start=$(date +%s)
rows=()
total_passed=0 total_failed=0 total_skipped=0
for step in "${steps[@]}"; do
  read -r name target kind <<<"$step"
  echo "== make check: $name (make $target)"
  step_start=$(date +%s)
  "${make_cmd[@]}" --no-print-directory "$target" CTEST_ARGS="${ctest_args//STEP/$name}" 2>&1 | tee "$logs/$name.log"
  rc=${PIPESTATUS[0]}
  seconds=$(($(date +%s) - step_start))
  read -r passed failed skipped detail < <(python3 scripts/check_summary.py "$kind" "$logs/$name.log" "$rc" \
    "$logs/$name.xml")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
  rows+=("$(printf '  %-9s %5d passed, %d failed, %d skipped  %4ds  %s' "$name" "$passed" "$failed" "$skipped" \
    "$seconds" "$detail")")
done

elapsed=$(($(date +%s) - start))
echo
echo "== make check: summary (logs in build/check/)"
printf '%s\n' "${rows[@]}"
printf '  all steps in %dm%02ds\n' $((elapsed / 60)) $((elapsed % 60))
echo "check: $total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$total_failed" = 0 ]
