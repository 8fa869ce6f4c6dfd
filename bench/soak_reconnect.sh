#!/usr/bin/env bash
# A long run of polvek-read --reconnect while the simulated instrument is taken
# away and brought back again and again: rows written, outages and returns
# reported, and the reader's open file descriptors and memory at the start and
# at the end.
#
#   bench/soak_reconnect.sh [BUILD_DIR] [MINUTES] [CYCLE_SECONDS]
#   defaults: build, 30 minutes, the instrument away for 10 s every 120 s
set -euo pipefail
build=${1:-build}
minutes=${2:-30}
cycle=${3:-120}
away=10
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
link=$work/ttySIM0

sim() { "$build/sim/polvek-sim" --model KR-40 --address 0 --link "$link" > /dev/null 2>&1 & echo $!; }
sample() { # fds rss_kb
    echo "$(ls /proc/$1/fd | wc -l) $(awk '/VmRSS/ {print $2}' /proc/$1/status)"
}

simpid=$(sim)
sleep 1
# A little longer than the loop below, so the reader is still there to be measured at the end.
"$build/cli/polvek-read" --port "$link" --reconnect --duration $((minutes * 60 + 20)) \
    --output "$work/soak.csv" 2> "$work/stderr.txt" &
reader=$!
sleep 5
start=$(sample $reader)

end_at=$(( $(date +%s) + minutes * 60 - 5 ))
outages=0
while [ "$(date +%s)" -lt "$end_at" ]; do
    left=$(( end_at - $(date +%s) ))
    sleep $(( left < cycle - away ? left : cycle - away ))
    # No outage that the run would end in the middle of.
    [ $(( end_at - $(date +%s) )) -gt $(( away + 5 )) ] || break
    kill "$simpid"; wait "$simpid" 2>/dev/null || true
    outages=$((outages + 1))
    sleep $away
    simpid=$(sim)
done
end=$(sample $reader)
wait $reader; code=$?

rows=$(( $(wc -l < "$work/soak.csv") - 1 ))
echo "minutes: $minutes, instrument taken away: $outages times for ${away} s"
echo "exit status: $code"
echo "rows written: $rows (one file: $(ls "$work"/*.csv | wc -l) csv)"
echo "outages reported: $(grep -c 'lost' "$work/stderr.txt" || true), returns reported: $(grep -c 'back' "$work/stderr.txt" || true)"
echo "open descriptors at start and end: ${start% *} ${end% *}"
echo "resident memory at start and end: ${start#* } kB ${end#* } kB"
echo "what polvek-read said:"
cat "$work/stderr.txt"
