#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each over its corpus in
# tests/fuzz/corpus/<target>/.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET]   fuzz each target (or TARGET) for SECONDS
#                                             (default 600) on $FUZZ_WORKERS workers
#                                             (default: half the cores); new inputs
#                                             go to build/fuzz/corpus/<target>
#   bash scripts/fuzz.sh --replay             run every corpus input once (a regression test)
#   bash scripts/fuzz.sh --seed               add seed inputs made from freshly trained models
#                                             (needs the lorvane package installed)
#   bash scripts/fuzz.sh --merge              fold build/fuzz/corpus into the kept corpus:
#                                             its seeds, and the small found inputs that
#                                             add coverage to them
#
# A finding leaves its input as build/fuzz/crash-* (or leak-*, timeout-*, oom-*);
# reproduce it with build/fuzz/<target> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# clang and its runtime libraries (libFuzzer) are needed here only, so only
# this script asks the set-up for them.
bash scripts/setup.sh clang libclang-rt-14-dev

build=$root/build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLORVANE_FUZZ=ON -DLORVANE_SANITIZE=address,undefined -DLORVANE_BUILD_TESTS=OFF -DLORVANE_BUILD_PYTHON=OFF \
  >/dev/null
cmake --build "$build" -j "$(nproc)"

targets=()
for source in tests/fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Inputs are models of at most a few hundred KB; the memory limit turns an
# allocation sized from unchecked bytes into a finding.
fuzz_flags=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=65536 -timeout=20)

corpus_of() { echo "tests/fuzz/corpus/${1%_fuzz}"; }

case ${1:-} in
  --replay)
    for target in "${targets[@]}"; do
      inputs=("$(corpus_of "$target")"/*)
      "$build/$target" "${fuzz_flags[@]}" -runs=0 "$(corpus_of "$target")"
      echo "$target: ${#inputs[@]} inputs replayed"
    done
    ;;
  --seed)
    python=${PYTHON:-python3}
    "$python" tests/fuzz/make_corpus.py "$(corpus_of model_decoders_fuzz)"
    "$python" tests/fuzz/make_corpus.py "$(corpus_of compact_decoder_fuzz)" compact
    ;;
  --merge)
    # The kept corpus stays small: its seeds (seed-*), plus the found inputs of
    # at most 512 bytes that add coverage to them.
    for target in "${targets[@]}"; do
      kept=$(corpus_of "$target")
      work=$build/merge/${target%_fuzz}
      rm -rf "$work" && mkdir -p "$work/merged" "$work/candidates"
      cp "$kept"/seed-* "$work/merged"/
      find "$kept" "$build/corpus/${target%_fuzz}" -maxdepth 1 -type f ! -name 'seed-*' -size -513c \
        -exec cp {} "$work/candidates"/ \;
      "$build/$target" "${fuzz_flags[@]}" -merge=1 "$work/merged" "$work/candidates"
      find "$kept" -maxdepth 1 -type f ! -name 'seed-*' -delete
      find "$work/merged" -maxdepth 1 -type f ! -name 'seed-*' -exec cp {} "$kept"/ \;
      echo "$target: $(ls "$kept" | wc -l) inputs, $(du -sb "$kept" | cut -f1) bytes"
    done
    ;;
  *)
    seconds=${1:-600}
    only=${2:-}
    workers=${FUZZ_WORKERS:-$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))}
    cd "$build"
    for target in "${targets[@]}"; do
      [ -z "$only" ] || [ "$only" = "$target" ] || continue
      mkdir -p "corpus/${target%_fuzz}"
      # New inputs land in the build tree; the kept corpus is only read.
      "./$target" "${fuzz_flags[@]}" -max_total_time="$seconds" -fork="$workers" \
        "corpus/${target%_fuzz}" "$root/$(corpus_of "$target")"
    done
    ;;
esac
