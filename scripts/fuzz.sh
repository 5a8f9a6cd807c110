#!/usr/bin/env bash
# Coverage-guided fuzzing of every target in fuzz/targets/ for a bounded time each:
#   scripts/fuzz.sh [seconds per target] [target...]
# Builds the seed writers (build/test), the instrumented targets (build/fuzz, GCC's
# trace-pc coverage with AddressSanitizer, libFuzzer's runtime from libclang-rt-14-dev),
# then runs each target from its seeds and kept corpus. New interesting inputs go to
# build/fuzz/corpus/<target>/, findings to build/fuzz/findings/<target>/. To keep a finding as
# a regression test, copy it into fuzz/corpus/<target>/ (make test replays that folder).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(json pack manifest settings elf)
jobs=${JOBS:-$(nproc)}

if ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz: installing libFuzzer's runtime (libclang-rt-14-dev)"
  sudo_cmd=""
  [[ $(id -u) -eq 0 ]] || sudo_cmd="sudo"
  $sudo_cmd apt-get install -y --no-install-recommends libclang-rt-14-dev
fi

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DZLV_SANITIZE=ON >/dev/null
cmake --build build/test -j "$jobs" --target $(printf 'fuzz_replay_%s ' "${targets[@]}")
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZLV_SANITIZE=ON -DZLV_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}")

failed=()
for t in "${targets[@]}"; do
  seeds=build/fuzz/seeds/$t corpus=build/fuzz/corpus/$t findings=build/fuzz/findings/$t
  rm -rf "$seeds"
  mkdir -p "$corpus" "$findings"
  "build/test/fuzz/fuzz_replay_$t" "$t" --write-seeds "$seeds"
  echo "== fuzz_$t for ${seconds}s"
  if ! "build/fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds" "fuzz/corpus/$t" 2>"build/fuzz/$t.log"; then
    failed+=("$t")
    tail -n 40 "build/fuzz/$t.log"
  else
    grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "build/fuzz/$t.log" | tr '\n' ' '
    echo
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: findings in ${failed[*]}: see build/fuzz/findings/ and build/fuzz/<target>.log"
  exit 1
fi
echo "fuzz: no findings"
