#!/usr/bin/env python3
"""Flips each bit of bytes [FROM, TO) of a file with probability RATE
(seeded, so a run can be repeated): the scattered bit errors of a failing
medium, for timing what healing them costs.

usage: bench/flip_bits.py FILE RATE SEED [FROM [TO]]   (TO: the file's end)
"""
import math
import os
import random
import sys


def main():
    path, rate, seed = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    lo = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    hi = int(sys.argv[5]) if len(sys.argv) > 5 else os.path.getsize(path)
    rnd = random.Random(seed)
    log_keep = math.log(1 - rate)
    with open(path, "r+b") as f:
        f.seek(lo)
        b = bytearray(f.read(hi - lo))
        i = 0
        while True:
            i += int(math.log(1 - rnd.random()) / log_keep)
            if i >= len(b) * 8:
                break
            b[i // 8] ^= 1 << (i % 8)
            i += 1
        f.seek(lo)
        f.write(b)


if __name__ == "__main__":
    main()
