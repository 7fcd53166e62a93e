#!/usr/bin/env bash
# Times whole planestore commands on a scratch volume: write, read, check,
# check with a data stripe lost, and -rebuild of one lost stripe. Prints the
# median wall time of several runs and the peak resident memory, from
# /usr/bin/time (Debian package "time").
#
#   bench/commands.sh [size-in-MiB] [runs]        (defaults: 64, 5)
#
# Uses ./build/release/planestore unless PLANESTORE names another binary.
set -euo pipefail
mib=${1:-64}
runs=${2:-5}
ps=$(realpath "${PLANESTORE:-./build/release/planestore}")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
for k in 0 1 2 3 4 5 6 7; do echo "stripe:d$k:s$k.bin:rw:8G"; done >vol.cfg
for p in 0 1 2; do echo "parity:p$p:p$p.bin:rw:0x2c:4"; done >>vol.cfg
head -c $((mib << 20)) /dev/urandom >input.bin

# time_it LABEL SETUP COMMAND: runs SETUP then COMMAND, times only COMMAND.
time_it() {
  local label=$1 setup=$2 cmd=$3 times=() peak=0
  for _ in $(seq "$runs"); do
    sh -c "$setup" >/dev/null 2>&1
    /usr/bin/time -f "%e %M" -o t.txt sh -c "exec $cmd" >/dev/null 2>&1
    read -r wall kb <t.txt
    times+=("$wall")
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  awk -v l="$label" -v t="$median" -v m="$mib" -v k="$peak" \
    'BEGIN { printf "%-26s %6.3f s  %7.0f MiB/s  peak %5.0f MiB\n", l, t, m / t, k / 1024 }'
}

init="'$ps' -c vol.cfg -init --force"
time_it "write ${mib} MiB" "$init" "'$ps' -c vol.cfg write input.bin"
time_it "read" "" "'$ps' -c vol.cfg read input.bin out.bin"
time_it "check" "" "'$ps' -c vol.cfg check input.bin"
cp s3.bin s3.keep
time_it "check, one stripe lost" "rm -f s3.bin" "'$ps' -c vol.cfg check input.bin"
time_it "-rebuild one stripe" "rm -f s3.bin" "'$ps' -c vol.cfg -rebuild"
