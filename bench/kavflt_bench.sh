#!/usr/bin/env bash
# File-system cost of the filter driver kavflt, beside the plain file system and beside libfuse's
# own low-level passthrough example, on the same machine in the same run.
#
# Usage: bench/kavflt_bench.sh [BUILD_DIR]      (BUILD_DIR defaults to ./build of the checkout;
#                                               it must hold bin/kavflt and bin/wardline)
#
# Work measured, through four routes to a folder on the same disk:
#   write   one file of BENCH_FILE_MB MiB (256), dd bs=1M conv=fsync, so the figure includes
#           getting the data to the disk
#   read    the same file, dd bs=1M, cold: the page cache is dropped first (when this process
#           may write /proc/sys/vm/drop_caches; otherwise the report says the reads were warm)
#   files   BENCH_FILES (2000) new files of BENCH_FILE_SIZE (4096) bytes, each created, written
#           once and closed, by one process (small_files.c beside this script)
# Routes (columns):
#   native        the stick's backing folder, directly
#   passthrough   passthrough_ll from libfuse3-dev's examples, compiled here, over a folder of
#                 its own, with its default options (multithreaded, cache=auto, no writeback);
#                 BENCH_PASSTHROUGH_OPTIONS adds -o options, e.g. "writeback"
#   kavflt allow  drive E: of a plugged usb-stick while kavflt filters it with action 0
#   kavflt trace  the same with action 4 (allow and record); the trace buffer is drained while
#                 the work runs, as the service's file-tracing thread does, and the records are
#                 counted, so a run that loses records says so
# The driver enforces and records only while a client holds its control device, so one
# `wardline driver session` stays open for the whole run.
#
# Each round runs every column once, in turn, so that a change in the machine's load touches
# all of them alike, and starts one column later than the round before, so that no column
# always inherits the same predecessor's disk work. The table shows the median of BENCH_ROUNDS
# (5) rounds, then the ratios kavflt/passthrough and kavflt/native; a second table gives the CPU
# time each FUSE daemon spent on each step, which other load on the machine disturbs far less.
# Everything lives in a temporary folder (a workstation model, the passthrough folders, the
# compiled tools) that is removed at the end.
#
# Needs: root or access to /dev/fuse, gcc, pkg-config with fuse3, libfuse3-dev's examples
# (plain or .gz), fusermount3, sqlite3, dd. Not part of ctest: it runs for a minute or more and
# its figures depend on the machine.
set -euo pipefail
shopt -s inherit_errexit

SOURCE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=$(realpath "${1:-$SOURCE_ROOT/build}")
readonly SOURCE_ROOT BUILD_DIR
readonly KAVFLT=$BUILD_DIR/bin/kavflt
readonly WARDLINE=$BUILD_DIR/bin/wardline
readonly FILE_MB=${BENCH_FILE_MB:-256}
readonly FILE_COUNT=${BENCH_FILES:-2000}
readonly FILE_SIZE=${BENCH_FILE_SIZE:-4096}
readonly ROUNDS=${BENCH_ROUNDS:-5}
readonly PASSTHROUGH_OPTIONS=${BENCH_PASSTHROUGH_OPTIONS:-}
readonly FUSE_EXAMPLES=${BENCH_FUSE_EXAMPLES:-/usr/share/doc/libfuse3-dev/examples}
# How often the trace buffer is drained during the trace column. The buffer holds 32 KiB, a
# couple of hundred records of short names; a 20 ms period keeps up with thousands of files a
# second on an otherwise idle machine.
readonly DRAIN_PERIOD=0.02

readonly COLUMNS=(native passthrough allow trace)
readonly OPERATIONS=(write read files)

WORK=""
KAVFLT_PID=""
PASSTHROUGH_PID=""
SESSION_PID=""
SESSION_FD=""
DRAINER_PID=""
SESSION_MARKER=""
SESSION_MARKS=0
DROP_CACHES=0
declare -A FIGURES=()  # "operation column" -> one figure per round, space-separated
declare -A RECORDS=()  # "operation" -> records seen per round in the trace column
declare -A DAEMON_MS=()  # "operation column" -> CPU milliseconds of the FUSE daemon per round
CLOCK_TICKS=$(getconf CLK_TCK)
readonly CLOCK_TICKS

fail() {
    echo "kavflt_bench: $*" >&2
    exit 1
}

note() { echo "kavflt_bench: $*" >&2; }

# Polls a command until it succeeds or SECONDS pass; the exit status says which.
wait_until() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}

# True while PID runs; a child that has exited but is not yet reaped counts as gone.
process_running() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
    [[ -n $state && $state != Z* ]]
}

process_gone() { ! process_running "$1"; }

# Stops one process this script started: TERM, a bounded wait, then KILL.
stop_process() {
    local pid=$1
    [[ -n $pid ]] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    if ! wait_until 15 process_gone "$pid"; then
        note "process $pid ignored SIGTERM; killing it"
        kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
}

mounts_under() { grep -c -F " $1/" /proc/mounts || true; }

cleanup() {
    set +e
    [[ -n $DRAINER_PID ]] && stop_process "$DRAINER_PID"
    if [[ -n $SESSION_FD ]]; then
        exec {SESSION_FD}>&-
        wait_until 10 process_gone "$SESSION_PID" || stop_process "$SESSION_PID"
        wait "$SESSION_PID" 2>/dev/null
    fi
    stop_process "$KAVFLT_PID"
    if [[ -n $PASSTHROUGH_PID ]]; then
        fusermount3 -u "$WORK/passthrough-mount" 2>/dev/null
        wait_until 10 process_gone "$PASSTHROUGH_PID" || stop_process "$PASSTHROUGH_PID"
        wait "$PASSTHROUGH_PID" 2>/dev/null
    fi
    if [[ -n $WORK ]]; then
        # A daemon that had to be killed leaves its mount behind; every mount under the work
        # folder is this run's own, so detach them.
        local mount
        while read -r mount; do
            umount -l "$mount"
        done < <(awk -v work="$WORK/" 'index($2, work) == 1 { print $2 }' /proc/mounts)
        # Never rm -rf across a mount that is still there: it would reach into someone's files
        # or fail half-way on a dead one.
        if [[ $(mounts_under "$WORK") == 0 ]]; then
            rm -rf "$WORK"
        else
            note "mounts are left under $WORK; not removing it"
        fi
    fi
}

# Seconds as a decimal between two $EPOCHREALTIME readings.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }

rate() { awk -v amount="$1" -v seconds="$2" 'BEGIN { printf "%.1f", amount / seconds }'; }

# Settles the disk and, when allowed, empties the page, dentry and inode caches, so that every
# timed step starts from the same state whatever the previous column left dirty or cached.
settle() {
    sync
    if ((DROP_CACHES)); then echo 3 >/proc/sys/vm/drop_caches; fi
}

prepare_tools() {
    local tools=$WORK/tools name
    mkdir -p "$tools"
    for name in passthrough_ll.c passthrough_helpers.h; do
        if [[ -f $FUSE_EXAMPLES/$name ]]; then
            cp "$FUSE_EXAMPLES/$name" "$tools/$name"
        elif [[ -f $FUSE_EXAMPLES/$name.gz ]]; then
            gunzip -c "$FUSE_EXAMPLES/$name.gz" >"$tools/$name"
        else
            fail "$FUSE_EXAMPLES/$name not found (install libfuse3-dev)"
        fi
    done
    # shellcheck disable=SC2046  # pkg-config prints several words on purpose
    gcc -O2 -Wall -o "$tools/passthrough_ll" "$tools/passthrough_ll.c" \
        $(pkg-config --cflags --libs fuse3) || fail "cannot compile passthrough_ll.c"
    gcc -O2 -Wall -o "$tools/small_files" "$SOURCE_ROOT/bench/small_files.c" ||
        fail "cannot compile small_files.c"
}

start_passthrough() {
    local source=$WORK/passthrough-source mount=$WORK/passthrough-mount
    mkdir -p "$source" "$mount"
    "$WORK/tools/passthrough_ll" -f -o "source=$source${PASSTHROUGH_OPTIONS:+,$PASSTHROUGH_OPTIONS}" \
        "$mount" >"$WORK/passthrough.log" 2>&1 &
    PASSTHROUGH_PID=$!
    wait_until 10 mountpoint -q "$mount" ||
        fail "passthrough_ll did not mount: $(cat "$WORK/passthrough.log")"
}

drive_is_filtered() {
    local target
    target=$(readlink -f "$DRIVE") || return 1
    [[ $target == "$WARDLINE_MACHINE/kavflt/"* ]] && mountpoint -q "$target"
}

start_driver() {
    export WARDLINE_MACHINE=$WORK/machine
    "$WARDLINE" machine init >/dev/null
    "$KAVFLT" --foreground >"$WORK/kavflt.log" 2>&1 &
    KAVFLT_PID=$!
    mkdir -p "$WORK/stick-content"
    "$WARDLINE" machine plug usb-stick --content "$WORK/stick-content" >/dev/null
    local backing
    backing=$(sqlite3 "$WARDLINE_MACHINE/machine.db" \
        "SELECT backing FROM volumes WHERE letter = 'E' COLLATE NOCASE")
    [[ -n $backing ]] || fail "the plugged stick has no drive E:"
    BACKING=$WARDLINE_MACHINE/$backing
    DRIVE=$WARDLINE_MACHINE/dosdevices/e:
    wait_until 20 drive_is_filtered ||
        fail "kavflt did not filter drive E: within 20 s: $(cat "$WORK/kavflt.log")"
}

session_lines() { wc -l <"$WORK/session.out"; }

# The session answers verbs in order, so once the answer to a marker verb is there, every
# verb written before it has been answered as well.
session_marker_seen() {
    (($(grep -c -x -F "$SESSION_MARKER" "$WORK/session.out" || true) >= SESSION_MARKS))
}

session_over() { session_marker_seen || process_gone "$SESSION_PID"; }

session_sync() {
    printf 'version\n' >&"$SESSION_FD"
    SESSION_MARKS=$((SESSION_MARKS + 1))
    if ! wait_until 60 session_over || ! session_marker_seen; then
        fail "the driver session stopped answering: $(tail -5 "$WORK/session.out")"
    fi
}

session_answered() { grep -q -E '^(ok|error 0x[0-9A-Fa-f]{8})$' "$WORK/session.out"; }

open_session() {
    mkfifo "$WORK/session.in"
    "$WARDLINE" driver session <"$WORK/session.in" >"$WORK/session.out" 2>&1 &
    SESSION_PID=$!
    exec {SESSION_FD}>"$WORK/session.in"
    # The first answer tells how `version` answers; that line is the marker from then on.
    printf 'version\n' >&"$SESSION_FD"
    wait_until 20 session_answered || fail "no driver session: $(cat "$WORK/session.out")"
    local first_two
    first_two=$(head -2 "$WORK/session.out")
    [[ $(sed -n 2p <<<"$first_two") == ok ]] || fail "the driver refused the session: $first_two"
    SESSION_MARKER=$(head -1 <<<"$first_two")
    SESSION_MARKS=1
}

# Sends one verb (no drainer running) and fails unless it is answered "ok".
session_verb() {
    local verb=$1 from answer
    from=$(session_lines)
    printf '%s\n' "$verb" >&"$SESSION_FD"
    session_sync
    answer=$(tail -n +$((from + 1)) "$WORK/session.out" | grep -m1 -E '^(ok|error 0x[0-9A-Fa-f]{8})$')
    [[ $answer == ok ]] || fail "driver verb '$verb' answered: $answer"
}

start_drainer() {
    mkfifo "$WORK/drainer.idle" 2>/dev/null || true
    (
        # read -t on a FIFO that nobody writes is a sleep that costs no process per period.
        exec {idle}<>"$WORK/drainer.idle"
        while :; do
            printf 'trace\n' >&"$SESSION_FD"
            read -r -t "$DRAIN_PERIOD" -u "$idle" || :
        done
    ) &
    DRAINER_PID=$!
}

stop_drainer() {
    stop_process "$DRAINER_PID"
    DRAINER_PID=""
}

# Trace records printed after line FROM whose operations (in words) are FLAGS and whose name holds FRAGMENT.
records_since() {
    local from=$1 flags=$2 fragment=$3
    # The fragment goes through the environment: awk -v would take its backslashes as escapes.
    tail -n +$((from + 1)) "$WORK/session.out" |
        FLAGS=$flags FRAGMENT=$fragment awk -F '\t' \
            'NF >= 5 && $3 == ENVIRON["FLAGS"] && index($5, ENVIRON["FRAGMENT"]) { names[$5] = 1 }
             END { print length(names) }'
}

# CPU time (user + system, all threads, in clock ticks) that process PID has used so far.
cpu_ticks() {
    local stat fields
    stat=$(<"/proc/$1/stat")
    # The fields after the command name, which may itself hold blanks; utime and stime are the
    # 14th and 15th fields of the whole line.
    read -r -a fields <<<"${stat##*) }"
    echo $((fields[11] + fields[12]))
}

# The FUSE daemon that serves COLUMN, if any.
daemon_of() {
    case $1 in
    passthrough) echo "$PASSTHROUGH_PID" ;;
    allow | trace) echo "$KAVFLT_PID" ;;
    esac
}

# Runs the timed step "$@" for OPERATION on COLUMN, draining and counting trace records on the
# trace column; the step prints its figure. Beside the figure it keeps the CPU time the FUSE
# daemon spent on the step, which a busy machine disturbs far less than the wall-clock figure.
measure() {
    local operation=$1 column=$2 flags=$3 fragment=$4
    shift 4
    settle
    local from figure daemon cpu_before
    daemon=$(daemon_of "$column")
    if [[ $column == trace ]]; then
        session_verb trace  # start from an empty buffer
        from=$(session_lines)
        start_drainer
    fi
    [[ -n $daemon ]] && cpu_before=$(cpu_ticks "$daemon")
    figure=$("$@")
    if [[ -n $daemon ]]; then
        DAEMON_MS["$operation $column"]+="$((($(cpu_ticks "$daemon") - cpu_before) * 1000 / CLOCK_TICKS)) "
    fi
    if [[ $column == trace ]]; then
        stop_drainer
        session_verb trace
        RECORDS[$operation]+="$(records_since "$from" "$flags" "$fragment") "
    fi
    FIGURES["$operation $column"]+="$figure "
    note "round $round  $column  $operation: $figure"
}

timed_write() {
    local start stop
    start=$EPOCHREALTIME
    dd if=/dev/zero of="$1" bs=1M count="$FILE_MB" conv=fsync status=none
    stop=$EPOCHREALTIME
    rate "$FILE_MB" "$(elapsed "$start" "$stop")"
}

timed_read() {
    local start stop
    start=$EPOCHREALTIME
    dd if="$1" of=/dev/null bs=1M status=none
    stop=$EPOCHREALTIME
    rate "$FILE_MB" "$(elapsed "$start" "$stop")"
}

timed_files() {
    local seconds
    seconds=$("$WORK/tools/small_files" "$1" "$FILE_COUNT" "$FILE_SIZE")
    rate "$FILE_COUNT" "$seconds"
}

# One column of one round: the three timed steps in DIR, cleaned up through DIR itself so that
# the file system under test sees every file it made go away.
run_column() {
    local column=$1 dir=$2
    local large=large.$round.bin files=files.$round
    measure write "$column" written "\\$large" timed_write "$dir/$large"
    measure read "$column" read "\\$large" timed_read "$dir/$large"
    mkdir "$dir/$files"
    measure files "$column" written "\\$files\\" timed_files "$dir/$files"
    rm -rf "${dir:?}/$files" "${dir:?}/$large"
    [[ $column == trace ]] && session_verb trace  # the deletes' records, not counted
    return 0
}

run_route() {
    case $1 in
    native) run_column native "$BACKING" ;;
    passthrough) run_column passthrough "$WORK/passthrough-mount" ;;
    allow)
        session_verb 'set-volume-action E:\ 0'
        run_column allow "$DRIVE"
        ;;
    trace)
        session_verb 'set-volume-action E:\ 4'
        run_column trace "$DRIVE"
        ;;
    esac
}

median() {
    tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g |
        awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

print_report() {
    local cpu
    cpu=$(awk -F ': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
    echo "kavflt file-system benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "machine: $(nproc) cores, ${cpu:-unknown CPU}, kernel $(uname -r)"
    echo "folders on: $(df --output=source,fstype "$WORK" | tail -1 | tr -s ' ')"
    echo "work: write/read ${FILE_MB} MiB (dd bs=1M, write with fsync), files: $FILE_COUNT x $FILE_SIZE bytes"
    if ((DROP_CACHES)); then
        echo "reads: cold (page cache dropped before every step)"
    else
        echo "reads: WARM (no permission to drop the page cache)"
    fi
    echo "passthrough_ll options: ${PASSTHROUGH_OPTIONS:-defaults (multithreaded, cache=auto, no writeback)}"
    echo "rounds: $ROUNDS, figures are medians"
    echo
    printf '%-22s %10s %12s %13s %13s %9s %9s %9s %9s\n' operation native passthrough \
        "kavflt allow" "kavflt trace" allow/pt trace/pt allow/nat trace/nat
    local operation unit native passthrough allow trace
    for operation in "${OPERATIONS[@]}"; do
        case $operation in
        write) unit="write MiB/s" ;;
        read) unit="read MiB/s" ;;
        files) unit="create+write files/s" ;;
        esac
        native=$(median "${FIGURES["$operation native"]}")
        passthrough=$(median "${FIGURES["$operation passthrough"]}")
        allow=$(median "${FIGURES["$operation allow"]}")
        trace=$(median "${FIGURES["$operation trace"]}")
        printf '%-22s %10s %12s %13s %13s %9s %9s %9s %9s\n' "$unit" "$native" "$passthrough" \
            "$allow" "$trace" "$(ratio "$allow" "$passthrough")" "$(ratio "$trace" "$passthrough")" \
            "$(ratio "$allow" "$native")" "$(ratio "$trace" "$native")"
    done
    echo
    echo "CPU time of the FUSE daemon per step, ms (user + system, all threads; the drainer's"
    echo "reads of the trace buffer are the driver's work too)"
    printf '%-22s %12s %13s %13s %9s %9s\n' operation passthrough "kavflt allow" "kavflt trace" \
        allow/pt trace/pt
    for operation in "${OPERATIONS[@]}"; do
        passthrough=$(median "${DAEMON_MS["$operation passthrough"]}")
        allow=$(median "${DAEMON_MS["$operation allow"]}")
        trace=$(median "${DAEMON_MS["$operation trace"]}")
        printf '%-22s %12s %13s %13s %9s %9s\n' "$operation" "$passthrough" "$allow" "$trace" \
            "$(ratio "$allow" "$passthrough")" "$(ratio "$trace" "$passthrough")"
    done
    echo
    echo "trace records seen per round (expected): write ${RECORDS[write]}(1), read ${RECORDS[read]}(1)," \
        "files ${RECORDS[files]}($FILE_COUNT)"
}

main() {
    [[ -x $KAVFLT ]] || fail "$KAVFLT not found; build the target kavflt or name the build folder"
    [[ -x $WARDLINE ]] || fail "$WARDLINE not found; build the target wardline"
    [[ -r /dev/fuse && -w /dev/fuse ]] || fail "/dev/fuse cannot be opened"
    ((ROUNDS >= 1)) || fail "BENCH_ROUNDS must be at least 1"

    WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavflt_bench.XXXXXX")
    trap cleanup EXIT
    trap 'exit 130' INT TERM

    if [[ -w /proc/sys/vm/drop_caches ]] && (echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
        DROP_CACHES=1
    fi
    prepare_tools
    start_passthrough
    start_driver
    open_session

    local turn
    for ((round = 1; round <= ROUNDS; ++round)); do
        # Each round starts at the next route, so that no route always runs right after the
        # same one: the disk is still busy with what the previous step wrote and deleted.
        for ((turn = 0; turn < ${#COLUMNS[@]}; ++turn)); do
            run_route "${COLUMNS[(round - 1 + turn) % ${#COLUMNS[@]}]}"
        done
    done
    print_report
}

main
