#!/usr/bin/env bash
# The cost of a volume with many files: builds volumes of N small files
# (4 KiB each, written in one go by planestore_fill, byte for byte what N
# writes leave), then times one more write, a list and a read of one file,
# median of several runs, page cache warm.
#
#   bench/many_files.sh [dir] [runs] [N...]     (defaults: /dev/shm, 5, 1000 10000 100000)
#
# On a tmpfs dir the times are our work alone (a flush costs nothing
# there); run it again with a directory on a disk to see what the flushes
# of a write cost. Uses ./build/release unless BUILD names another build.
set -euo pipefail
build=$(realpath "${BUILD:-./build/release}")
ps=$build/planestore
fill=$build/bench/planestore_fill
root=${1:-/dev/shm}
runs=${2:-5}
shift $(($# < 2 ? $# : 2))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 10000 100000)
dir=$(mktemp -d "$root/planestore_many.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"
for k in 0 1 2 3 4 5 6 7; do echo "stripe:d$k:s$k.bin:rw:64G"; done >vol.cfg
for p in 0 1 2; do echo "parity:p$p:p$p.bin:rw:0x2c:4"; done >>vol.cfg

# median_of CMD...: runs CMD $runs times (CMD may use $i), prints the median
# wall time in milliseconds.
median_of() {
  local times=()
  for i in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    eval "$@" >/dev/null
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

printf '%-10s %12s %12s %12s\n' files "write (ms)" "list (ms)" "read (ms)"
for n in "${counts[@]}"; do
  "$fill" vol.cfg "$n" >/dev/null
  head -c 4096 /dev/urandom >new.bin
  w=$(median_of "'$ps' -c vol.cfg write new.bin new\$i")
  l=$(median_of "'$ps' -c vol.cfg list")
  r=$(median_of "'$ps' -c vol.cfg read f$((n / 2)) out.bin")
  printf '%-10s %12s %12s %12s\n' "$n" "$w" "$l" "$r"
done
