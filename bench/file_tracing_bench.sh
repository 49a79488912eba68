#!/usr/bin/env bash
# What file tracing and shadow copies cost the program that copies files onto a stick, and how
# soon after the copy the service has logged and shadowed every file, with the installed product
# (service, guard, filter driver) on a temporary workstation model.
#
# Usage: bench/file_tracing_bench.sh [BUILD_DIR]   (BUILD_DIR defaults to ./build of the checkout)
#
# BENCH_ROUNDS (2) rounds of three runs, each on a fresh workstation with a usb-stick at E:
# allowed by a row of `thrusted`: "allow" (tracing off), "trace" (mode.tracing 1) and "shadow"
# (mode.tracing 1, mode.shadowing 1, written files of any size copied to C:\Shadow). Each run
# copies BENCH_FILES (2000) files of 4 KiB with one cp, then one file of BENCH_BIG_MIB (256) MiB,
# and reports the copy's wall time, its ratio to the same round's "allow" (the first runs on a
# machine are slower, hence the rounds), the time from the end of the copy until the last
# devices_log row (and shadow copy) exists, and how many files got no row (or no copy). It gives
# up waiting for rows BENCH_QUIET (30) seconds after the last new one.
#
# Needs: root or access to /dev/fuse, sqlite3. Not part of ctest: it runs for minutes and its
# figures depend on the machine. Everything lives in a temporary folder removed at the end.
set -euo pipefail
shopt -s inherit_errexit

SOURCE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=$(realpath "${1:-$SOURCE_ROOT/build}")
readonly SOURCE_ROOT BUILD_DIR
readonly WARDLINE=$BUILD_DIR/bin/wardline
readonly FILES=${BENCH_FILES:-2000}
readonly BIG_MIB=${BENCH_BIG_MIB:-256}
readonly QUIET=${BENCH_QUIET:-30}
readonly ROUNDS=${BENCH_ROUNDS:-2}
readonly SERVICE="Wardline Varod"
readonly QOR_KEY='HKLM\SOFTWARE\Kestrova\QOR'
readonly DB_PATH=drive_c/Windows/System32/config/systemprofile/AppData/Local/Kestrova/QOR/Brisvault.db

fail() { echo "file_tracing_bench: $*" >&2; exit 1; }
now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }

WORK=$(mktemp -d)
readonly WORK
cleanup() {
    for machine in "$WORK"/*/machine; do
        [[ -d $machine ]] && WARDLINE_MACHINE=$machine "$WARDLINE" service stop --all >/dev/null 2>&1
    done || true
    for mount in "$WORK"/*/machine/kavflt/volumes/*; do umount -l "$mount" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

# The files to copy, made once.
mkdir -p "$WORK/src/small"
for ((i = 0; i < FILES; i++)); do head -c 4096 /dev/urandom >"$WORK/src/small/f$i.bin"; done
head -c $((BIG_MIB * 1024 * 1024)) /dev/urandom >"$WORK/src/big.bin"

db() { sqlite3 "$WARDLINE_MACHINE/$DB_PATH" "$1"; }
setting() { "$WARDLINE" reg add "$QOR_KEY" /v "$1" /t "$2" /d "$3" /f >/dev/null; }
wait_for() {  # seconds, command...
    local bound=$1; shift
    for ((t = 0; t < bound * 10; t++)); do "$@" && return 0; sleep 0.1; done
    return 1
}
stick_listed() { [[ $(db "SELECT count(*) FROM devices WHERE m_dwVid = 1921" 2>/dev/null) -ge 1 ]]; }
stick_writable() { touch "$WARDLINE_MACHINE/dosdevices/e:/.probe" 2>/dev/null; }

# One run, in this shell (so that the clean-up finds its service): appends
# "mode copy_seconds settle_seconds rows_missing copies_missing" to `results`.
run() {
    local mode=$1 round=$2
    export WARDLINE_MACHINE=$WORK/$mode-$round/machine
    mkdir -p "$WORK/$mode-$round"
    "$WARDLINE" machine init >/dev/null
    "$WARDLINE" machine install >/dev/null
    mkdir -p "$WORK/$mode-$round/content"
    "$WARDLINE" machine plug usb-stick --letter E --content "$WORK/$mode-$round/content" >/dev/null
    setting backup.base-directory REG_SZ 'C:\Shadow'
    setting backup.access-type REG_SZ 1
    setting backup.size.max REG_SZ 4294967295
    setting mode.tracing REG_DWORD "$([[ $mode == allow ]] && echo 0 || echo 1)"
    setting mode.shadowing REG_DWORD "$([[ $mode == shadow ]] && echo 1 || echo 0)"
    "$WARDLINE" service start "$SERVICE" >/dev/null || fail "the service did not start"
    wait_for 30 stick_listed || fail "the stick was not listed"
    "$WARDLINE" service stop --all >/dev/null
    db "INSERT INTO thrusted (dwDeviceType, dwVid, dwPid, szSerialNo, dwRight, use_whitelist,
        file_types, ft_rule) VALUES (1, 1921, 21863, '', 1, 0, '', 1)"
    "$WARDLINE" service start "$SERVICE" >/dev/null || fail "the service did not start again"
    wait_for 30 stick_writable || fail "the stick was not allowed"
    rm -f "$WARDLINE_MACHINE/dosdevices/e:/.probe"
    sleep 3  # the probe's own rows

    local drive=$WARDLINE_MACHINE/dosdevices/e: start end settled rows=0 copies=0 last_change
    local before
    before=$(db "SELECT count(*) FROM devices_log WHERE evtType = 6")
    start=$(now)
    cp -r "$WORK/src/small" "$drive/"
    cp "$WORK/src/big.bin" "$drive/"
    end=$(now)
    local expected=$((FILES + 1))
    settled=$end
    last_change=$(date +%s)
    if [[ $mode != allow ]]; then
        while (($(date +%s) - last_change < QUIET)); do
            local r c
            r=$(($(db "SELECT count(*) FROM devices_log WHERE evtType = 6") - before))
            c=0
            [[ -d $WARDLINE_MACHINE/drive_c/Shadow ]] &&
                c=$(find "$WARDLINE_MACHINE/drive_c/Shadow" -type f | wc -l)
            if ((r != rows || c != copies)); then
                rows=$r copies=$c last_change=$(date +%s) settled=$(now)
            fi
            if ((rows >= expected)) && { [[ $mode != shadow ]] || ((copies >= expected)); }; then
                break
            fi
            sleep 0.2
        done
    fi
    "$WARDLINE" service stop --all >/dev/null
    local missing_rows=0 missing_copies=0
    if [[ $mode != allow ]]; then missing_rows=$((expected - rows)); fi
    if [[ $mode == shadow ]]; then missing_copies=$((expected - copies)); fi
    results+=("$round $mode $(elapsed "$start" "$end") $(elapsed "$end" "$settled") $missing_rows $missing_copies")
}

results=()
for ((round = 1; round <= ROUNDS; round++)); do
    for mode in allow trace shadow; do
        echo "round $round: $mode" >&2
        run "$mode" "$round"
    done
done

# Each round's ratios are to that round's own "allow".
printf '%-5s %-7s %10s %8s %14s %13s %15s\n' round mode copy_s ratio until_last_s rows_missing \
    copies_missing
base=1
for line in "${results[@]}"; do
    read -r round mode copy settle rows copies <<<"$line"
    [[ $mode == allow ]] && base=$copy
    printf '%-5s %-7s %10.2f %8.2f %14.2f %13d %15d\n' "$round" "$mode" "$copy" \
        "$(echo "$copy / $base" | bc -l)" "$settle" "$rows" "$copies"
done
