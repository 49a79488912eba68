# Sourced by the benchmarks that run the product on a workstation model of their own.

# Removes the model at $1 that the tool $2 runs: stops both services, kills whatever still runs
# from the model's drives, unmounts what is mounted under it, then deletes it. A model with a
# mount that would not go is left in place (deleting through a live mount would reach the
# files behind it) and told on standard error.
remove_model() {
    local work=$1 wardline=$2 proc exe mount
    "$wardline" service stop --all >/dev/null 2>&1
    for proc in /proc/[0-9]*; do
        exe=$(readlink "$proc/exe" 2>/dev/null) || continue
        [[ $exe == "$work/"* ]] && kill -KILL "${proc#/proc/}" 2>/dev/null
    done
    while read -r mount; do
        umount -l "$mount"
    done < <(awk -v work="$work/" 'index($2, work) == 1 { print $2 }' /proc/mounts)
    if grep -q -F " $work/" /proc/mounts; then
        echo "mounts are left under $work; not removing it" >&2
    else
        rm -rf "$work"
    fi
}
