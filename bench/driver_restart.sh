#!/usr/bin/env bash
# How long the filter driver takes to come back after a kill -9, and whether any write reaches
# a blocked USB stick meanwhile, with the installed product (service, guard, filter driver) on
# a temporary workstation model.
#
# Usage: bench/driver_restart.sh [BUILD_DIR]   (BUILD_DIR defaults to ./build of the checkout; it
#                                             must hold the product, bin/scmkeeper and
#                                             bin/wardline)
#
# A usb-stick at E: is blocked (no row of `thrusted` names it). Each round starts a writer that
# creates new files on E: without pause, kills kavflt with SIGKILL, and polls kav.log every
# POLL seconds (0.005) until the service logs that the driver is back and it has sent it every
# right again ("KavFilter, the filter driver is back"): the time from the kill to that line is
# the round's figure. The service manager restarts the driver after the 1 s delay of its
# failure action, so about a second of each figure is that delay. The writer is then stopped
# and the files that reached the stick's folder are counted: every one is a write that got
# through (there must be none). The report gives each round and the median.
#
# Settings, from the environment: BENCH_ROUNDS (5). Progress goes to standard error, the report
# to standard output. Everything lives in a temporary folder removed at the end.
#
# Needs: root or access to /dev/fuse. Not part of ctest: it runs for about half a minute and
# its figures depend on the machine.
set -euo pipefail
shopt -s inherit_errexit

SOURCE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=$(realpath "${1:-$SOURCE_ROOT/build}")
readonly SOURCE_ROOT BUILD_DIR
# shellcheck source=lib/model.sh
source "$SOURCE_ROOT/bench/lib/model.sh"
readonly WARDLINE=$BUILD_DIR/bin/wardline
readonly ROUNDS=${BENCH_ROUNDS:-5}
readonly POLL=0.005
readonly SERVICE="Wardline Varod"
readonly KAV_LOG_PATH="drive_c/Windows/System32/config/systemprofile/AppData/Local/Kestrova/QOR/kav.log"
readonly BACK_LINE="KavFilter, the filter driver is back"

WORK=""
WRITER=""
declare -a RESTORED_MS=() LEAKED=()

fail() {
    echo "driver_restart: $*" >&2
    exit 1
}

note() { echo "driver_restart: $*" >&2; }

# Runs "$@" until it succeeds or SECONDS pass; false on time-out.
wait_until() {
    local seconds=$1 deadline
    shift
    deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep "$POLL"
    done
}

kav_log() { echo "$WARDLINE_MACHINE/$KAV_LOG_PATH"; }

back_count() { grep -c -F -- "$BACK_LINE" "$(kav_log)" 2>/dev/null || :; }

service_pid() {
    "$WARDLINE" service status "$1" | awk '/STATE/ { state = $4 } /PID/ { pid = $3 }
        END { if (state == "RUNNING") print pid }'
}

refused() { ! ls "$1/" >/dev/null 2>&1; }

stop_writer() {
    if [[ -n $WRITER ]]; then
        kill "$WRITER" 2>/dev/null || :
        wait "$WRITER" 2>/dev/null || :
        WRITER=""
    fi
}

cleanup() {
    set +e
    stop_writer
    [[ -n $WORK ]] && remove_model "$WORK" "$WARDLINE"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

main() {
    [[ -x $WARDLINE && -x $BUILD_DIR/bin/kavflt && -x $BUILD_DIR/bin/scmkeeper ]] ||
        fail "build the product first: $BUILD_DIR/bin lacks wardline, kavflt or scmkeeper"
    WORK=$(mktemp -d /tmp/driver-restart-XXXXXX)
    trap cleanup EXIT
    export WARDLINE_MACHINE=$WORK/machine
    "$WARDLINE" machine init >/dev/null
    "$WARDLINE" machine install >/dev/null
    touch "$WARDLINE_MACHINE/drive_c/Program Files/Kestrova/QOR/enable.logging"
    "$WARDLINE" service start "$SERVICE" >/dev/null || fail "the service did not start"
    wait_until 30 test -n "$(service_pid KavFlt)" || fail "the driver did not come up"
    mkdir -p "$WORK/content"
    echo "quarterly figures" >"$WORK/content/a.txt"
    "$WARDLINE" machine plug usb-stick --letter E --content "$WORK/content" >/dev/null
    local drive=$WARDLINE_MACHINE/dosdevices/e: backing
    wait_until 30 refused "$drive" || fail "E: was not blocked"
    backing=$(find "$WARDLINE_MACHINE/media" -mindepth 1 -maxdepth 1 -type d | head -1)

    local round pid before killed now restored leaked attempts
    for ((round = 1; round <= ROUNDS; round++)); do
        pid=$(service_pid KavFlt)
        [[ -n $pid ]] || fail "no driver to kill"
        before=$(back_count)
        : >"$WORK/attempts"
        (
            i=0
            while :; do
                { echo leak >"$drive/leak-$round-$i.txt"; } 2>/dev/null || :
                echo -n . >>"$WORK/attempts"
                i=$((i + 1))
            done
        ) &
        WRITER=$!
        sleep 0.2
        killed=$EPOCHREALTIME
        kill -KILL "$pid"
        while (($(back_count) <= before)); do
            now=$EPOCHREALTIME
            awk -v a="$killed" -v b="$now" 'BEGIN { exit !(b - a < 60) }' ||
                fail "the driver was not back within 60 s"
            sleep "$POLL"
        done
        now=$EPOCHREALTIME
        restored=$(awk -v a="$killed" -v b="$now" 'BEGIN { printf "%.0f", (b - a) * 1000 }')
        # The writer keeps trying a while longer against the driver that is back.
        sleep 0.5
        stop_writer
        attempts=$(stat -c %s "$WORK/attempts")
        leaked=$(find "$backing" -name "leak-$round-*" | wc -l)
        RESTORED_MS+=("$restored")
        LEAKED+=("$leaked")
        printf 'kill  %5d  %12s  %14s  %14s\n' "$round" "$restored" "$attempts" "$leaked" \
            >>"$WORK/rows"
        note "round $round: enforcement restored $restored ms after the kill;" \
            "$leaked of $attempts writes got through"
        refused "$drive" || fail "E: is open after round $round"
    done

    local total=0 leak
    for leak in "${LEAKED[@]}"; do total=$((total + leak)); done
    echo "kill -9 of kavflt to enforcement restored (blocked usb-stick at E:, $ROUNDS rounds)"
    printf '%-4s  %5s  %12s  %14s  %14s\n' "" "round" "restored ms" "write attempts" \
        "writes through"
    cat "$WORK/rows"
    printf '%-4s  %5s  %12s  %14s  %14s\n' "" "median" "$(median "${RESTORED_MS[@]}")" "" \
        "$total in all"
}

main "$@"
