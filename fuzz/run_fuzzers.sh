#!/usr/bin/env bash
# Runs every fuzz target built in BUILD_DIR/fuzz-bin for SECONDS each, starting from its seeds in
# fuzz/corpus/<name>/ (and fuzz/<name>.dict when there is one), and prints one line per target:
# inputs run, crashes (including leaks and running out of memory) and hangs. New interesting
# inputs go to BUILD_DIR/fuzz-corpus/<name>/, so the seeds in the tree stay as written and a
# later run goes on from where this one got; a crashing or hanging input is kept in
# BUILD_DIR/fuzz-findings/<name>/ with the sanitizer's report beside it. libFuzzer stops a
# target at its first finding. The last line counts the targets that found nothing (passed) and
# those that found something (failed); exit status 1 when any did.
#
# Usage: fuzz/run_fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail

build_dir=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
# An input that runs this long counts as a hang; generous, since the machine may be loaded.
per_input_timeout=${WARDLINE_FUZZ_TIMEOUT:-20}

shopt -s nullglob
targets=("$build_dir"/fuzz-bin/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets in $build_dir/fuzz-bin: build them first (./run fuzz does)" >&2
    exit 2
fi

findings_total=0
printf '%-18s %8s %12s %8s %6s  %s\n' target seconds "inputs run" crashes hangs result
for program in "${targets[@]}"; do
    name=$(basename "$program" _fuzz)
    corpus="$build_dir/fuzz-corpus/$name"
    findings="$build_dir/fuzz-findings/$name"
    log="$findings/last-run.log"
    mkdir -p "$corpus" "$findings"
    options=(-max_total_time="$seconds" -timeout="$per_input_timeout" -rss_limit_mb=2048
        -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$findings/")
    [ -f "$here/$name.dict" ] && options+=(-dict="$here/$name.dict")
    status=0
    "$program" "${options[@]}" "$corpus" "$here/corpus/$name" >"$log" 2>&1 || status=$?

    inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    crashes=0 hangs=0 result=ok
    if grep -q 'ERROR: libFuzzer: timeout' "$log"; then
        hangs=1
    elif [ "$status" -ne 0 ]; then
        crashes=1 # a sanitizer's report, a deadly signal, a leak or running out of memory
    fi
    if [ "$status" -ne 0 ]; then
        result="FOUND: $log"
        findings_total=$((findings_total + 1))
    fi
    printf '%-18s %8s %12s %8s %6s  %s\n' "$name" "$seconds" "${inputs:-?}" "$crashes" "$hangs" "$result"
done

echo "fuzz: $((${#targets[@]} - findings_total)) passed, $findings_total failed"
if [ "$findings_total" -ne 0 ]; then
    echo
    for log in "$build_dir"/fuzz-findings/*/last-run.log; do
        report='ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|deadly signal'
        if grep -q -E "$report" "$log"; then
            echo "== $log"
            grep -E -A 30 "$report" "$log" | head -n 40
        fi
    done
    exit 1
fi
