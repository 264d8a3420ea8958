#!/bin/sh
# The bytes of every pty (each simulated device's line) cross the kernel's unbound workers
# (kworker/uN:M), which run at nice 0, and a pty's reader waits for them in the kernel. Beside a
# busy machine's other work one waited for up to 0.8 s before it moved a host's bytes to the
# device (the device answered after the host's 100 ms), and on an idle machine their wake-ups
# make a paced download's time vary by several percent from run to run.
#
#   kernel-workers.sh raise PID   while process PID lives, holds each of them at nice -10 (new ones
#                                 within half a second of their start), then puts them back at 0
#   kernel-workers.sh lower       puts those at nice -10 back at 0
#
# Only root may raise them; without root they stay as they are. Those of a higher priority
# already (the high-priority pool's) are left alone.
# shellcheck disable=SC2016  # the workers' tests below are awk's, in single quotes
set -u

raised=-10

# The workers' pids whose nice value passes the awk test $1 (the value is $2, the raised one n).
workers() {
    ps -eo pid=,ni=,comm= |
        awk -v n="$raised" '$3 ~ /^kworker\/u/ && $2 ~ /^-?[0-9]+$/ && '"$1"' { print $1 }'
}

lower() {
    workers '$2 == n' | xargs -r renice -n 0 -p >/dev/null 2>&1 || true
}

case ${1:-} in
    raise)
        parent=${2:-}
        case $parent in '' | *[!0-9]*)
            echo "usage: kernel-workers.sh raise PID" >&2
            exit 2
            ;;
        esac
        if [ "$(id -u)" -ne 0 ]; then
            echo "not root: the kernel's workers keep their priority"
            exit 0
        fi
        # The watcher itself must not wait behind the load it works against.
        renice -n "$raised" -p $$ >/dev/null
        trap 'lower; exit 0' INT TERM HUP
        while kill -0 "$parent" 2>/dev/null; do
            workers '$2 > n' | xargs -r renice -n "$raised" -p >/dev/null 2>&1 || true
            sleep 0.5
        done
        lower
        ;;
    lower)
        lower
        ;;
    *)
        echo "usage: kernel-workers.sh raise PID | lower" >&2
        exit 2
        ;;
esac
