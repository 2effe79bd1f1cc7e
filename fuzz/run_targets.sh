#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, each on a copy of its seed corpus
# (fuzz/corpus/<name>/) in the build folder, so that what a run finds stays out of the source
# tree. Fails on the first crash, leak, or input that takes longer than 30 s; the input that did
# it is left in the build folder as <target>-crash-..., <target>-leak-... or <target>-timeout-....
# Use: fuzz/run_targets.sh [BUILD_FOLDER [SECONDS_PER_TARGET [TARGET...]]] (defaults: build-fuzz, 30, all).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-fuzz}"
seconds="${2:-30}"
shift $(( $# > 2 ? 2 : $# ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_ini_file fuzz_tree_xml fuzz_listener fuzz_answer)
for target in "${targets[@]}"; do
  corpus="$build/corpus/${target#fuzz_}"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp fuzz/corpus/"${target#fuzz_}"/* "$corpus"/
  echo "== $target: ${seconds} s on $(ls "$corpus" | wc -l) seeds"
  "$build/bin/$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$build/$target-" "$corpus" 2>"$build/$target.log" ||
    { tail -n 60 "$build/$target.log"; echo "$target failed (log: $build/$target.log)"; exit 1; }
  grep -E '^Done ' "$build/$target.log" || true
done
