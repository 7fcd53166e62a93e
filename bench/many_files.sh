#!/usr/bin/env bash
# The cost of a volume with many files: builds volumes of N small files
# (SIZE bytes each, 4 KiB unless SIZE says otherwise, written in one go by
# planestore_fill, byte for byte what N writes leave), then times one more
# write, a list and a read of one file (the median of several runs, page
# cache warm, the index cache as the runs before left it), a scrub and a
# -rebuild of one lost data stripe (once each), and the peak resident
# memory of each.
#
#   bench/many_files.sh [dir] [runs] [N...]  (defaults: /dev/shm, 5, 1000 10000 100000 1000000)
#   SIZE=64 bench/many_files.sh /dev/shm 5 1000 100000 1000000
#
# On a tmpfs dir the times are our work alone (a flush costs nothing
# there); run it again with a directory on a disk to see what the flushes
# of a write cost. Uses ./build/release unless BUILD names another build;
# SKIP_SLOW=1 leaves out the scrub and the -rebuild.
set -euo pipefail
build=$(realpath "${BUILD:-./build/release}")
ps=$build/planestore
scrub=$build/planestore-scrub
fill=${FILL:-$build/bench/planestore_fill}
size=${SIZE:-4096}
root=${1:-/dev/shm}
runs=${2:-5}
shift $(($# < 2 ? $# : 2))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 10000 100000 1000000)
dir=$(mktemp -d "$root/planestore_many.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"
for k in 0 1 2 3 4 5 6 7; do echo "stripe:d$k:s$k.bin:rw:64G"; done >vol.cfg
for p in 0 1 2; do echo "parity:p$p:p$p.bin:rw:0x2c:4"; done >>vol.cfg

# GNU time's peak resident set, where it is installed.
timer=$(command -v /usr/bin/time || true)
rss_file=$dir/rss

# once CMD...: runs CMD once, prints its wall time in milliseconds and
# notes its peak resident memory (KiB) in $rss_file.
once() {
  local t0 t1
  t0=$(date +%s%N)
  if [ -n "$timer" ]; then
    eval "$timer -f %M -o '$rss_file' $*" >/dev/null 2>&1
  else
    eval "$@" >/dev/null 2>&1
    echo 0 >"$rss_file"
  fi
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}

# median_of CMD...: runs CMD $runs times (CMD may use $i), prints the median
# wall time in milliseconds; the largest peak memory goes to $rss_file.
median_of() {
  local times=() most=0
  for i in $(seq "$runs"); do
    times+=($(once "$@"))
    local m
    m=$(tail -n1 "$rss_file")
    [ "$m" -gt "$most" ] && most=$m
  done
  echo "$most" >"$rss_file"
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}


printf '%-10s %10s %10s %10s %10s %12s   %s\n' files "write(ms)" "read(ms)" "list(ms)" "scrub(ms)" "rebuild(ms)" \
  "peak MiB (write/read/list/scrub/rebuild)"
for n in "${counts[@]}"; do
  "$fill" vol.cfg "$n" "$size" >/dev/null
  head -c "$size" /dev/urandom >new.bin
  mem=()
  w=$(median_of "'$ps' -c vol.cfg write new.bin new\$i"); mem+=($(($(tail -n1 "$rss_file") / 1024)))
  r=$(median_of "'$ps' -c vol.cfg read f$((n / 2)) out.bin"); mem+=($(($(tail -n1 "$rss_file") / 1024)))
  l=$(median_of "'$ps' -c vol.cfg list"); mem+=($(($(tail -n1 "$rss_file") / 1024)))
  s=- b=-
  if [ -z "${SKIP_SLOW:-}" ]; then
    s=$(once "'$scrub' -c vol.cfg"); mem+=($(($(tail -n1 "$rss_file") / 1024)))
    rm s3.bin
    b=$(once "'$ps' -c vol.cfg -rebuild"); mem+=($(($(tail -n1 "$rss_file") / 1024)))
  fi
  printf '%-10s %10s %10s %10s %10s %12s   %s\n' "$n" "$w" "$r" "$l" "$s" "$b" "$(IFS=/; echo "${mem[*]}")"
done
