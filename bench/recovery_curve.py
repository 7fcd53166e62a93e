#!/usr/bin/env python3
"""The fraction of files that read back exactly against the rate of random
bit flips, for two builds of planestore side by side.

Each trial stores one file of random bytes on a fresh volume (8 data
stripes, 1 to 3 parity stripes, code 0x2c, t = 8), flips every bit of
every data stripe and of the file's parity rows and BCH bytes with the
given probability (headers and names are left alone), optionally deletes
data stripe d3, and reads the file back: recovered when `read` exits 0 with
the exact bytes, wrong when it exits 0 with other bytes (never seen; the
table counts it). Trials run in parallel on scratch volumes (under /dev/shm
where there is one).

usage: bench/recovery_curve.py --before OLD/planestore --after NEW/planestore
           [--files 10] [--size 4194304] [--jobs N] [--svg out.svg]

Prints a Markdown table (recovered of files per rate, both builds, each
configuration) and the rate at which half the files are lost, and writes
the picture as an SVG file. Nothing shipped depends on it.
"""
import argparse
import math
import os
import random
import shutil
import subprocess
import tempfile
from concurrent.futures import ProcessPoolExecutor

RATES = [1e-6, 1e-5, 3e-5, 1e-4, 2e-4, 3e-4, 5e-4, 1e-3]
CONFIGS = [(p, dead) for p in (1, 2, 3) for dead in (False, True)]


def flip_bits(path, lo, hi, rate, rnd):
    """Flips each bit of bytes [lo, hi) of path with probability rate."""
    with open(path, "r+b") as f:
        f.seek(lo)
        b = bytearray(f.read(hi - lo))
        nbits, i = len(b) * 8, 0
        log_keep = math.log(1 - rate)
        while True:
            i += int(math.log(1 - rnd.random()) / log_keep)
            if i >= nbits:
                break
            b[i // 8] ^= 1 << (i % 8)
            i += 1
        f.seek(lo)
        f.write(b)


def trial(args):
    binary, seed, rate, parities, dead, size = args
    scratch = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="curve", dir=scratch)
    try:
        os.mkdir(os.path.join(work, "v"))
        capacity = (size // 8 + (1 << 20)) // (1 << 20) + 1
        cfg = "".join(f"stripe:d{k}:v/s{k}:rw:{capacity}M\n" for k in range(8))
        cfg += "".join(f"parity:p{p}:v/p{p}:rw:0x2c:4\n" for p in range(parities))
        with open(os.path.join(work, "v.cfg"), "w") as f:
            f.write(cfg)
        rnd = random.Random(seed)
        data = rnd.randbytes(size)
        with open(os.path.join(work, "f"), "wb") as f:
            f.write(data)

        def run(*a):
            return subprocess.run([binary, "-c", "v.cfg", *a], cwd=work, capture_output=True, text=True)

        run("-init")
        w = run("write", "f")
        bch = int(w.stdout.split("bch ")[1].split(" ")[0])
        stripe_len = (size + 7) // 8
        for k in range(8):
            p = os.path.join(work, "v", f"s{k}")
            flip_bits(p, 0, os.path.getsize(p), rate, rnd)
        for q in range(parities):
            p = os.path.join(work, "v", f"p{q}")
            n = os.path.getsize(p)
            flip_bits(p, n - stripe_len - bch, n, rate, rnd)
        if dead:
            os.remove(os.path.join(work, "v", "s3"))
        r = run("read", "f", "out")
        if r.returncode != 0:
            return 0
        with open(os.path.join(work, "out"), "rb") as f:
            return 1 if f.read() == data else -1
    finally:
        shutil.rmtree(work, ignore_errors=True)


def half_lost(points):
    """The rate at which the fraction recovered falls to one half, by
    interpolation in log rate (None when it never does in range)."""
    for (r0, f0), (r1, f1) in zip(points, points[1:]):
        if f0 >= 0.5 > f1:
            t = (f0 - 0.5) / (f0 - f1)
            return 10 ** (math.log10(r0) + t * (math.log10(r1) - math.log10(r0)))
    return None


def svg(results, path, files):
    width, height, left, bottom, top, right = 760, 460, 70, 50, 20, 230
    pw, ph = width - left - right, height - top - bottom
    lo, hi = math.log10(RATES[0]), math.log10(RATES[-1])

    def x(rate):
        return left + (math.log10(rate) - lo) / (hi - lo) * pw

    def y(frac):
        return top + (1 - frac) * ph

    colours = {1: "#1f77b4", 2: "#2ca02c", 3: "#d62728"}
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect x="{left}" y="{top}" width="{pw}" height="{ph}" fill="none" stroke="#888"/>']
    for e in range(int(lo), int(hi) + 1):
        out.append(f'<line x1="{x(10**e):.1f}" y1="{top}" x2="{x(10**e):.1f}" y2="{top+ph}" stroke="#ddd"/>')
        out.append(f'<text x="{x(10**e):.1f}" y="{top+ph+16}" text-anchor="middle">1e{e}</text>')
    for frac in (0, 0.25, 0.5, 0.75, 1):
        out.append(f'<line x1="{left}" y1="{y(frac):.1f}" x2="{left+pw}" y2="{y(frac):.1f}" stroke="#eee"/>')
        out.append(f'<text x="{left-6}" y="{y(frac)+4:.1f}" text-anchor="end">{frac:.2f}</text>')
    out.append(f'<text x="{left+pw/2}" y="{height-10}" text-anchor="middle">bit-flip rate (every stripe, rows and BCH bytes)</text>')
    out.append(f'<text x="16" y="{top+ph/2}" transform="rotate(-90 16 {top+ph/2})" text-anchor="middle">'
               f'fraction of {files} files read back exactly</text>')
    legend_y = top + 10
    for (parities, dead), by_build in sorted(results.items()):
        for build, dash in (("before", "5,4"), ("after", "")):
            pts = by_build[build]
            line = " ".join(f"{x(r):.1f},{y(f):.1f}" for r, f in pts)
            style = f'stroke="{colours[parities]}" stroke-width="{1.5 if dead else 2.5}" fill="none"'
            if dash:
                style += f' stroke-dasharray="{dash}"'
            if dead:
                style += ' stroke-opacity="0.55"'
            out.append(f'<polyline points="{line}" {style}/>')
            label = f'{parities} parity{", d3 dead" if dead else ""}, {build}'
            lx = left + pw + 14
            out.append(f'<line x1="{lx}" y1="{legend_y-4}" x2="{lx+28}" y2="{legend_y-4}" {style}/>')
            out.append(f'<text x="{lx+34}" y="{legend_y}">{label}</text>')
            legend_y += 16
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--files", type=int, default=10)
    ap.add_argument("--size", type=int, default=4 << 20)
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--svg", default="recovery_curve.svg")
    a = ap.parse_args()
    builds = {"before": os.path.abspath(a.before), "after": os.path.abspath(a.after)}
    jobs, keys = [], []
    for parities, dead in CONFIGS:
        for rate in RATES:
            for build, binary in builds.items():
                for seed in range(a.files):
                    jobs.append((binary, seed, rate, parities, dead, a.size))
                    keys.append((parities, dead, rate, build))
    with ProcessPoolExecutor(max_workers=a.jobs) as pool:
        outcomes = list(pool.map(trial, jobs, chunksize=1))
    counts, wrong = {}, 0
    for key, o in zip(keys, outcomes):
        counts[key] = counts.get(key, 0) + (o == 1)
        wrong += o == -1
    results = {}
    print("| parity | dead | " + " | ".join(f"{r:g}" for r in RATES) + " | half lost at |")
    print("|---|---|" + "---:|" * len(RATES) + "---:|")
    for parities, dead in CONFIGS:
        by_build = {}
        for build in builds:
            by_build[build] = [(r, counts[(parities, dead, r, build)] / a.files) for r in RATES]
        results[(parities, dead)] = by_build
        cells = [f"{counts[(parities, dead, r, 'before')]} / {counts[(parities, dead, r, 'after')]}" for r in RATES]
        halves = []
        for build in builds:
            h = half_lost(by_build[build])
            halves.append(f"{h:.1e}" if h else ">" + f"{RATES[-1]:g}" if by_build[build][-1][1] >= 0.5 else f"<{RATES[0]:g}")
        print(f"| {parities} | {'d3' if dead else '-'} | " + " | ".join(cells) + f" | {halves[0]} / {halves[1]} |")
    print(f"\n(recovered of {a.files} files, before / after; wrong bytes with status 0: {wrong})")
    svg(results, a.svg, a.files)


if __name__ == "__main__":
    main()
