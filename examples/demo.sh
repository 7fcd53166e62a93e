#!/bin/sh
# A tour of planestore on the bundled example volume (examples/volume.cfg):
# store files, list them, lose a disk, read through the loss, repair it.
# Run from the repository root; every run starts the example volume afresh.
set -e
ps=${PLANESTORE:-./build/release/planestore}
cfg=examples/volume.cfg
out=${TMPDIR:-/tmp}/planestore-demo.out

"$ps" -c "$cfg" -init --force
"$ps" -c "$cfg" write README.md
"$ps" -c "$cfg" write examples/volume.cfg example.cfg
"$ps" -c "$cfg" list

echo "# losing data stripe d3 and parity stripe p1"
rm examples/volume/data3.stripe examples/volume/parity1.stripe
"$ps" -c "$cfg" check README.md
"$ps" -c "$cfg" read README.md "$out"
cmp README.md "$out" && echo "# $out is identical to README.md"
"$ps" -c "$cfg" -rebuild
"$ps" -c "$cfg" check README.md
