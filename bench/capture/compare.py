#!/usr/bin/python3
"""Our capture pipeline and the Pillow pipeline side by side, as ratios to Pillow.

compare.py BENCH [--plain | --blur] [--repeat N] [--rounds R] [--monitors] [--method M]
           [--threads] FILE.png...

BENCH is the capture_bench program. Every capture (each FILE; A.png+B.png is one capture of
two monitors; all files as one with --monitors) runs plain and blurred unless --plain or
--blur says which. Each round runs, per capture, our pipeline and then Pillow's, each N times
in its own process (medians), so the two are timed close together on a loaded machine; the
CPU ratio is reported as the median of the rounds with its range. Bytes and SSIM do not vary
between rounds. Beside them: the encoder floor (our three pictures encoded alone, no
resampling) against Pillow's whole pipeline, and the SSIM of our picture encoded with
Pillow's settings against Pillow's, the spread the SSIM has when only the picture differs.
The tooltip and thumb are set against the same pictures encoded with libwebp's default
settings at method 2 (capture_bench does that encoding), the settings they had before they
were tuned. Prints the raw lines of every run, then one "aims" line and one "ratio" line per
capture, then the same as a Markdown table with the aims in its first row.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# What each ratio column aims at: the upper or lower bound, and its direction.
AIMS = {
    "cpu_vs_pillow": ("<=", 0.35),
    "original_bytes_vs_pillow": ("<=", 1.03),
    "ssim_vs_pillow": (">=", 1.0),
    "tooltip_bytes_vs_libwebp_defaults": ("<=", 1.0),
    "thumb_bytes_vs_libwebp_defaults": ("<=", 1.0),
}


def meets(column, value):
    op, bound = AIMS[column]
    return value <= bound if op == "<=" else value >= bound


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def run(cmd):
    done = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True)
    return json_lines(done.stdout)


def main(argv):
    if not argv:
        sys.exit(__doc__)
    bench, argv = argv[0], argv[1:]
    variants, repeat, rounds, monitors, passed, files = [False, True], 7, 3, False, [], []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--plain":
            variants = [False]
        elif a == "--blur":
            variants = [True]
        elif a == "--repeat":
            i += 1
            repeat = max(1, int(argv[i]))
        elif a == "--rounds":
            i += 1
            rounds = max(1, int(argv[i]))
        elif a == "--monitors":
            monitors = True
        elif a == "--method":
            i += 1
            passed += ["--method", argv[i]]
        elif a == "--threads":
            passed.append("--threads")
        elif a.startswith("--"):
            sys.exit(f"compare.py: unknown option {a}")
        else:
            files.append(a)
        i += 1
    if not files:
        sys.exit("compare.py: no files")
    captures = ["+".join(files)] if monitors else files

    ours, peers, peer_ssim = {}, {}, {}
    with tempfile.TemporaryDirectory() as out:
        for r in range(rounds):
            for capture in captures:
                for blur in variants:
                    flag = ["--blur"] if blur else []
                    key = (capture, blur)
                    for line in run([bench, "--repeat", str(repeat), *flag, *passed, capture]):
                        print(json.dumps(line), flush=True)
                        ours.setdefault(key, []).append(line)
                    pillow = [sys.executable, os.path.join(HERE, "pillow_pipeline.py"),
                              "--repeat", str(repeat), "--out", out, *flag, capture]
                    for line in run(pillow):
                        print(json.dumps(line), flush=True)
                        peers.setdefault(key, []).append(line)
                        if key not in peer_ssim:
                            original = os.path.join(out, f"{line['file']}.original.webp")
                            peer_ssim[key] = run([bench, "--ssim", original,
                                                  *capture.split("+")])[0]["ssim"]

    print(json.dumps({"aims": {k: f"{op} {bound}" for k, (op, bound) in AIMS.items()}}))
    rows = []
    for key in ours:
        o, p = ours[key], peers[key]
        cpu = sorted(a["cpu_ms"] / b["cpu_ms"] for a, b in zip(o, p))
        last, peer = o[-1], p[-1]
        ratio = {
            "ratio": last["file"], "blur": key[1],
            "cpu_vs_pillow": round(statistics.median(cpu), 3),
            "cpu_vs_pillow_range": [round(cpu[0], 3), round(cpu[-1], 3)],
            "original_bytes_vs_pillow": round(
                last["bytes"]["original"] / peer["bytes"]["original"], 3),
            "ssim_vs_pillow": round(last["ssim"] / peer_ssim[key], 5),
            # The same ratio with Pillow's encoder settings on our picture: what SSIM moves
            # by when only the picture differs, the measure's own spread.
            "pillow_settings_ssim_vs_pillow": round(last["ssim_pillow_settings"] / peer_ssim[key],
                                                    5),
            "ssim": {"ours": last["ssim"], "pillow": peer_ssim[key]},
            "tooltip_bytes_vs_libwebp_defaults": round(
                last["bytes"]["tooltip"] / last["libwebp_defaults_bytes"]["tooltip"], 3),
            "thumb_bytes_vs_libwebp_defaults": round(
                last["bytes"]["thumb"] / last["libwebp_defaults_bytes"]["thumb"], 3),
            "tooltip_bytes_vs_pillow": round(
                last["bytes"]["tooltip"] / peer["bytes"]["tooltip"], 3),
            "thumb_bytes_vs_pillow": round(last["bytes"]["thumb"] / peer["bytes"]["thumb"], 3),
            "cpu_ms": {"ours": round(statistics.median(a["cpu_ms"] for a in o), 1),
                       "pillow": round(statistics.median(b["cpu_ms"] for b in p), 1)},
            "overhead_over_floor": round(statistics.median(a["overhead"] for a in o), 3),
            "floor_cpu_vs_pillow": round(statistics.median(
                a["encode_floor_cpu_ms"] / b["cpu_ms"] for a, b in zip(o, p)), 3),
            "peak_vs_raw": o[0]["peak_ratio"],
        }
        ratio["misses"] = [c for c in AIMS if not meets(c, ratio[c])]
        print(json.dumps(ratio))
        rows.append(ratio)

    print()
    print("| capture | CPU vs Pillow, median (range) | ours / Pillow CPU ms "
          "| original bytes vs Pillow | SSIM vs Pillow (ours / Pillow) "
          "| SSIM vs Pillow, Pillow's settings on our picture | tooltip / thumb bytes vs before "
          "| encoder floor CPU vs Pillow | overhead over floor | peak extra / raw |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    op = {k: f"{o} {bound:g}".replace("<=", "≤").replace(">=", "≥")
          for k, (o, bound) in AIMS.items()}
    print(f"| aim | {op['cpu_vs_pillow']} | | {op['original_bytes_vs_pillow']} "
          f"| {op['ssim_vs_pillow']} | | {op['tooltip_bytes_vs_libwebp_defaults']} / "
          f"{op['thumb_bytes_vs_libwebp_defaults']} | | | |")
    for r in rows:
        lo, hi = r["cpu_vs_pillow_range"]
        print(f"| {r['ratio']}{', blur' if r['blur'] else ''} "
              f"| {r['cpu_vs_pillow']:.2f} ({lo:.2f}–{hi:.2f}) "
              f"| {r['cpu_ms']['ours']:.0f} / {r['cpu_ms']['pillow']:.0f} "
              f"| {r['original_bytes_vs_pillow']:.3f} "
              f"| {r['ssim_vs_pillow']:.5f} ({r['ssim']['ours']:.5f} / {r['ssim']['pillow']:.5f}) "
              f"| {r['pillow_settings_ssim_vs_pillow']:.5f} "
              f"| {r['tooltip_bytes_vs_libwebp_defaults']:.3f} / "
              f"{r['thumb_bytes_vs_libwebp_defaults']:.3f} "
              f"| {r['floor_cpu_vs_pillow']:.2f} | {r['overhead_over_floor'] * 100:.0f} % "
              f"| {r['peak_vs_raw']:.2f} |")

if __name__ == "__main__":
    main(sys.argv[1:])
