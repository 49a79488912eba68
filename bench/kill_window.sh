#!/usr/bin/env bash
# How long a blocked USB stick can be opened after the service host is killed, and how long a
# newly plugged stick takes to be refused, with the installed product (service, guard, filter
# driver) on a temporary workstation model.
#
# Usage: bench/kill_window.sh [BUILD_DIR]      (BUILD_DIR defaults to ./build of the checkout; it
#                                              must hold the product and bin/wardline)
#
# Kill rounds: a usb-stick at E: is blocked (no row of `thrusted` names it). Each round kills
# QORService.exe with SIGKILL and lists E: with ls every KILL_POLL seconds (0.005) from the kill
# on, until the guard has started a new host and E: refuses again. It reports how many listings
# were let through and from when to when, and, from the new host's kav.log, when it started and
# when it had opened the driver again. The driver enforces only while its client (the service)
# holds its control device; the stick's volume action outlives the client, so the stick is
# refused again the moment the new host opens the device, before it has walked the devices.
#
# Plug rounds: each round plugs a new usb-stick (a serial of its own) at F: and lists F: every
# KILL_POLL seconds from the start of the plug command until the listing is refused; it reports
# that time, whether any listing got through first, and when the service's own volume action for
# the stick appeared in kav.log. Each stick is unplugged before the next round.
#
# Settings, from the environment: BENCH_ROUNDS (5) rounds of each kind; BENCH_SETTLE (7) seconds
# to wait after a restart before the next kill (see below). Progress goes to standard error, the
# report to standard output. Everything lives in a temporary folder removed at the end.
#
# Needs: root or access to /dev/fuse. Not part of ctest: it runs for about a minute and its
# figures depend on the machine.
set -euo pipefail
shopt -s inherit_errexit

SOURCE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=$(realpath "${1:-$SOURCE_ROOT/build}")
readonly SOURCE_ROOT BUILD_DIR
# shellcheck source=lib/model.sh
source "$SOURCE_ROOT/bench/lib/model.sh"
readonly WARDLINE=$BUILD_DIR/bin/wardline
readonly ROUNDS=${BENCH_ROUNDS:-5}
# After it has started the service, the guard sleeps a tenth of the host's 30 s start hint (3 s)
# before it sees the start done, and then waits 2 s more before it looks for the service's
# process again; a kill inside those 5 s is only noticed at their end. The rounds measure the
# guard once it watches the process; BENCH_SETTLE=1 shows a kill that comes too soon.
readonly SETTLE=${BENCH_SETTLE:-7}
readonly KILL_POLL=0.005
readonly SERVICE="Wardline Varod"
readonly KAV_LOG_PATH="drive_c/Windows/System32/config/systemprofile/AppData/Local/Kestrova/QOR/kav.log"

WORK=""
IDLE_FD=""
LISTING=""
declare -a ACCEPTED_MS=() REFUSED_MS=() STARTED_MS=() OPENED_MS=() PLUG_REFUSED_MS=() \
    PLUG_DECIDED_MS=()

fail() {
    echo "kill_window: $*" >&2
    exit 1
}

note() { echo "kill_window: $*" >&2; }

# Runs "$@" until it succeeds or SECONDS pass; false on time-out.
wait_until() {
    local seconds=$1 deadline
    shift
    deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        pause
    done
}

# A sleep of KILL_POLL seconds without a process per period: read -t on a FIFO nobody writes.
pause() { read -r -t "$KILL_POLL" -u "$IDLE_FD" || :; }

# Milliseconds, with one decimal, from $EPOCHREALTIME reading A to reading B.
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) * 1000 }'; }

# Whole microseconds from $EPOCHREALTIME reading A to reading B, in the shell itself: it runs
# between two listings.
us_between() { echo $((${2/./} - ${1/./})); }

# Lists DRIVE once; LISTING becomes "accepted", "refused" (permission denied) or "missing". The
# slash makes ls open the directory: a letter still waiting for the driver leads nowhere, and
# plain ls would list that dangling link itself and succeed.
list_drive() {
    local err
    if err=$(ls "$1/" 2>&1 >/dev/null); then
        LISTING=accepted
    elif [[ $err == *"Permission denied"* ]]; then
        LISTING=refused
    else
        LISTING=missing
    fi
}

# Seconds since 1970 of a kav.log time ("MM-DD HH:MM:SS.mmm", UTC) of this year.
log_time() { date -u -d "$(date -u +%Y)-$1" +%s.%N; }

kav_log() { echo "$WARDLINE_MACHINE/$KAV_LOG_PATH"; }

# The time of the first kav.log line whose message begins with TEXT; empty while there is none.
logged_at() {
    local line
    line=$(grep -m1 -F -- "$1" "$(kav_log)" 2>/dev/null) || return 0
    log_time "$(cut -c1-18 <<<"$line")"
}

service_pid() {
    "$WARDLINE" service status "$SERVICE" | awk '/STATE/ { state = $4 } /PID/ { pid = $3 }
        END { if (state == "RUNNING") print pid }'
}

listing_refused() {
    list_drive "$1"
    [[ $LISTING == refused ]]
}

cleanup() {
    set +e
    [[ -n $WORK ]] && remove_model "$WORK" "$WARDLINE"
}

start_product() {
    export WARDLINE_MACHINE=$WORK/machine
    "$WARDLINE" machine init >/dev/null
    "$WARDLINE" machine install >/dev/null
    touch "$WARDLINE_MACHINE/drive_c/Program Files/Kestrova/QOR/enable.logging"
    "$WARDLINE" service start "$SERVICE" >/dev/null || fail "the service did not start"
    wait_until 30 service_running_with_guard || fail "the guard did not come up"
}

service_running_with_guard() {
    [[ -n $(service_pid) ]] && "$WARDLINE" service status fenwatch | grep -q RUNNING
}

# Plugs a usb-stick with a.txt at LETTER with SERIAL; prints its instance id.
plug_stick() {
    local letter=$1 serial=$2 content=$WORK/content-$2
    mkdir -p "$content"
    echo "quarterly figures" >"$content/a.txt"
    "$WARDLINE" machine plug usb-stick --letter "$letter" --serial "$serial" --content "$content"
}

# One kill of the service host; appends the round's figures.
kill_round() {
    local round=$1 drive=$WARDLINE_MACHINE/dosdevices/e: old killed now first="" last="" \
        accepted=0 polls=0 new=""
    old=$(service_pid)
    [[ -n $old ]] || fail "no service host to kill"
    # The new host writes a log of its own; the old one's lines must not be read for it.
    rm -f "$(kav_log)"
    killed=$EPOCHREALTIME
    kill -KILL "$old"
    while :; do
        now=$EPOCHREALTIME
        polls=$((polls + 1))
        list_drive "$drive"
        if [[ $LISTING == accepted ]]; then
            [[ -n $first ]] || first=$now
            last=$now
            accepted=$((accepted + 1))
        elif [[ $LISTING == refused ]]; then
            # Refused before anything got through may still be the old host's connection; it
            # counts once a new host runs.
            if ((accepted > 0)); then break; fi
            new=$(service_pid)
            [[ -n $new && $new != "$old" ]] && break
        fi
        (($(us_between "$killed" "$now") < 60000000)) || fail "E: was not refused again within 60 s"
        pause
    done
    local refused_at accepted_for started opened
    refused_at=$(ms_between "$killed" "$now")
    accepted_for=0
    [[ -n $first ]] && accepted_for=$(ms_between "$killed" "$last")
    wait_until 30 new_log_has_open || fail "the new host did not open the driver"
    started=$(ms_between "$killed" "$(logged_at "INFO   Starting the QOR service.")")
    opened=$(ms_between "$killed" "$(logged_at "DEBUG  KavFilter open end")")
    ACCEPTED_MS+=("$accepted_for")
    REFUSED_MS+=("$refused_at")
    STARTED_MS+=("$started")
    OPENED_MS+=("$opened")
    printf 'kill  %5d  %4d of %4d  %10s  %10s  %12s  %12s\n' "$round" "$accepted" "$polls" \
        "$accepted_for" "$refused_at" "$started" "$opened" >>"$WORK/kill.rows"
    note "kill round $round: $accepted of $polls listings let through until $accepted_for ms," \
        "refused again at $refused_at ms; new host started at $started ms, driver opened at $opened ms"
}

new_log_has_open() { [[ -n $(logged_at "DEBUG  KavFilter open end") ]]; }

# One plug of a new stick at F:; appends the round's figures.
plug_round() {
    local round=$1 drive=$WARDLINE_MACHINE/dosdevices/f: serial plugged now accepted=0 id
    serial=$(printf 'BENCH%015d' "$round")
    plugged=$EPOCHREALTIME
    # Listed while the plug command runs: the drive letter appears before the command ends.
    plug_stick F "$serial" >"$WORK/plugged.id" &
    local plugger=$!
    while :; do
        now=$EPOCHREALTIME
        list_drive "$drive"
        [[ $LISTING == refused ]] && break
        [[ $LISTING == accepted ]] && accepted=$((accepted + 1))
        (($(us_between "$plugged" "$now") < 30000000)) || fail "F: was not refused within 30 s"
        pause
    done
    wait "$plugger" || fail "the plug of $serial failed"
    id=$(<"$WORK/plugged.id")
    local refused_at decided
    refused_at=$(ms_between "$plugged" "$now")
    local line="DEBUG  Enabled filtering on device: $id, kavAction: 0"
    wait_until 30 logged_line "$line" || fail "the service gave $id no action"
    decided=$(ms_between "$plugged" "$(logged_at "$line")")
    PLUG_REFUSED_MS+=("$refused_at")
    PLUG_DECIDED_MS+=("$decided")
    printf 'plug  %5d  %10s  %16d  %14s\n' "$round" "$refused_at" "$accepted" "$decided" \
        >>"$WORK/plug.rows"
    note "plug round $round: refused at $refused_at ms ($accepted listings let through first)," \
        "the service's own action at $decided ms"
    "$WARDLINE" machine unplug "$id" >/dev/null
    wait_until 30 drive_gone "$drive" || fail "F: stayed after the unplug"
}

logged_line() { [[ -n $(logged_at "$1") ]]; }
drive_gone() { [[ ! -e $1 ]]; }

median() {
    printf '%s\n' "$@" | sort -g |
        awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

print_report() {
    local cpu
    cpu=$(awk -F ': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
    echo "kill window of the blocked stick, $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "machine: $(nproc) cores, ${cpu:-unknown CPU}, kernel $(uname -r); logging on"
    echo "listing with ls every ${KILL_POLL}s (plus the time ls itself takes); times in ms"
    echo
    echo "kill -9 of QORService.exe while E: is blocked ($SETTLE s after the previous start):"
    printf '%-4s  %5s  %12s  %10s  %10s  %12s  %12s\n' "" round "let through" "until" \
        "refused at" "host started" "driver open"
    cat "$WORK/kill.rows"
    echo "median: opens let through until $(median "${ACCEPTED_MS[@]}") ms after the kill," \
        "refused again at $(median "${REFUSED_MS[@]}") ms; new host started at" \
        "$(median "${STARTED_MS[@]}") ms, driver opened at $(median "${OPENED_MS[@]}") ms"
    echo
    echo "plug of a new stick at F: while the service runs:"
    printf '%-4s  %5s  %10s  %16s  %14s\n' "" round "refused at" "let through first" \
        "service's own"
    cat "$WORK/plug.rows"
    echo "median: refused $(median "${PLUG_REFUSED_MS[@]}") ms after the plug command began;" \
        "the service's own action for the stick at $(median "${PLUG_DECIDED_MS[@]}") ms"
}

main() {
    [[ -x $WARDLINE ]] || fail "$WARDLINE not found; build wardline and the product"
    [[ -r /dev/fuse && -w /dev/fuse ]] || fail "/dev/fuse cannot be opened"
    ((ROUNDS >= 1)) || fail "BENCH_ROUNDS must be at least 1"

    WORK=$(mktemp -d "${TMPDIR:-/tmp}/kill_window.XXXXXX")
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    mkfifo "$WORK/idle"
    exec {IDLE_FD}<>"$WORK/idle"
    : >"$WORK/kill.rows"
    : >"$WORK/plug.rows"

    start_product
    plug_stick E 4C530001230423116293 >/dev/null
    wait_until 20 listing_refused "$WARDLINE_MACHINE/dosdevices/e:" || fail "E: was never refused"

    local round
    for ((round = 1; round <= ROUNDS; ++round)); do
        sleep "$SETTLE"
        kill_round "$round"
    done
    # The last host's first walk ends with the default action for sticks nobody named.
    wait_until 30 logged_line "DEBUG  Devices Database:" || fail "the last host did not walk"
    for ((round = 1; round <= ROUNDS; ++round)); do
        plug_round "$round"
    done
    print_report
}

main
