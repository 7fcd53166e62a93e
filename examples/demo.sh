#!/bin/sh
# A tour of planestore on the bundled example volume (examples/volume.cfg):
# store files, lose two disks, read through the loss, rebuild them; flip bits
# and see BCH correct them; damage a region and let the scrub find and repair
# it. Run from the repository root; every run starts the example volume
# afresh. Each command is shown as "$ ..." before what it prints; the
# README's recovery walkthrough is this script's output, word for word.
set -e
bin=${PLANESTORE_BIN_DIR:-./build/release}
PATH=$(cd "$bin" && pwd):$PATH
export PATH
cfg=examples/volume.cfg
work=examples/work
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
seq 1 100000 >"$work/numbers.txt"
cp examples/volume.cfg "$work/example.cfg"

run() {  # run COMMAND...: shows it, runs it, shows a failure's status
  echo "\$ $*"
  status=0
  "$@" 2>&1 || status=$?
  [ "$status" -eq 0 ] || echo "(exit status $status)"
}

rm -f examples/volume/*.stripe
run planestore -c $cfg -init --force
run planestore -c $cfg write "$work/numbers.txt"
run planestore -c $cfg write "$work/example.cfg"
run planestore -c $cfg list

echo
echo "# A disk dies: data stripe d3 and parity stripe p1 are gone."
rm examples/volume/data3.stripe examples/volume/parity1.stripe
run planestore -c $cfg check numbers.txt
run planestore -c $cfg read numbers.txt "$work/back.txt"
cmp -s "$work/numbers.txt" "$work/back.txt" && echo "# the file read back is identical"
run planestore -c $cfg -rebuild
run planestore -c $cfg check numbers.txt

echo
echo "# Scattered bit errors: one byte of data stripe d5 overwritten."
printf '\377' | dd of=examples/volume/data5.stripe bs=1 seek=1000 conv=notrunc 2>/dev/null
run planestore -c $cfg check numbers.txt

echo
echo "# A damaged region: 4 KiB of data stripe d2 zeroed."
dd if=/dev/zero of=examples/volume/data2.stripe bs=1 seek=20000 count=4096 conv=notrunc 2>/dev/null
run planestore -c $cfg check numbers.txt
run planestore-scrub -c $cfg
run planestore-scrub -c $cfg --repair
run planestore-scrub -c $cfg

echo
echo "# A degraded volume: data stripe d6 is missing. Reads go on through the"
echo "# parity; the scrub leads with it, and -rebuild puts it back."
rm examples/volume/data6.stripe
run planestore -c $cfg check numbers.txt
run planestore-scrub -c $cfg
run planestore -c $cfg -rebuild

echo
echo "# Beyond the parity's reach: 4 KiB overwritten at the same place in four"
echo "# data stripes, one more than the three parity stripes can place."
for k in 0 1 4 7; do
  dd if="$work/numbers.txt" of=examples/volume/data$k.stripe bs=1 skip=$((k * 5000)) seek=30000 count=4096 \
     conv=notrunc 2>/dev/null
done
run planestore -c $cfg check numbers.txt
run planestore-scrub -c $cfg --salvage numbers.txt "$work/salvaged.txt"
