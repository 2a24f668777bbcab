#!/usr/bin/python3
"""The same capture pipeline done with Pillow, the fastest peer measured on these machines.

pillow_pipeline.py [--blur] [--repeat N] [--monitors] [--out DIR] FILE.png...

Same sizes and settings as the peers do it: monitors cut to 1920 on the longer side with
BICUBIC, joined on black, GaussianBlur(height / 90 within 4..32), tooltip 300 and thumb 100
high with BILINEAR, WebP quality 70 method 4. Prints one JSON line per run like
capture_bench (PNG decoding excluded from the times). A FILE of the form A.png+B.png is one
capture of two monitors. With --out, the three images of each capture are written to DIR as
NAME.original.webp, NAME.thumb.webp and NAME.tooltip.webp (NAME: the "file" of the line).
"""
import io
import json
import os
import statistics
import sys
import time

from PIL import Image, ImageFilter

MAX_EDGE, TOOLTIP, THUMB, QUALITY, METHOD = 1920, 300, 100, 70, 4


def rounded(v):
    return int(v + 0.5)


def target(w, h):
    longer = max(w, h)
    if longer <= MAX_EDGE:
        return w, h
    return max(1, rounded(w * MAX_EDGE / longer)), max(1, rounded(h * MAX_EDGE / longer))


def to_height(img, h):
    if img.height <= h:
        return img
    return img.resize((max(1, rounded(img.width * h / img.height)), h), Image.BILINEAR)


def webp(img):
    out = io.BytesIO()
    img.save(out, "WEBP", quality=QUALITY, method=METHOD)
    return out.getvalue()


def pipeline(frames, blur):
    scaled = []
    for f in frames:
        size = target(*f.size)
        scaled.append(f if size == f.size else f.resize(size, Image.BICUBIC))
    if len(scaled) == 1:
        picture = scaled[0]
    else:
        picture = Image.new("RGB", (sum(s.width for s in scaled), max(s.height for s in scaled)))
        x = 0
        for s in scaled:
            picture.paste(s, (x, 0))
            x += s.width
    if blur:
        picture = picture.filter(ImageFilter.GaussianBlur(min(max(picture.height / 90, 4), 32)))
    tooltip = to_height(picture, TOOLTIP)
    thumb = to_height(tooltip if tooltip.height >= THUMB else picture, THUMB)
    return webp(picture), webp(thumb), webp(tooltip)


def run(files, blur, repeat, out_dir):
    frames = []
    for f in files:
        img = Image.open(f).convert("RGB")
        img.load()
        frames.append(img)
    pipeline(frames, blur)  # warm-up
    walls, cpus = [], []
    for _ in range(repeat):
        w0, c0 = time.perf_counter(), time.process_time()
        original, thumb, tooltip = pipeline(frames, blur)
        cpus.append((time.process_time() - c0) * 1000)
        walls.append((time.perf_counter() - w0) * 1000)
    name = "+".join(f.rsplit("/", 1)[-1] for f in files)
    if out_dir:
        for kind, data in (("original", original), ("thumb", thumb), ("tooltip", tooltip)):
            with open(os.path.join(out_dir, f"{name}.{kind}.webp"), "wb") as f:
                f.write(data)
    print(json.dumps({
        "tool": "pillow", "file": name, "blur": blur,
        "monitors": len(files), "method": METHOD,
        "wall_ms": round(statistics.median(walls), 1), "cpu_ms": round(statistics.median(cpus), 1),
        "bytes": {"original": len(original), "tooltip": len(tooltip), "thumb": len(thumb)},
    }), flush=True)


def main(argv):
    blur, monitors, repeat, out_dir, files = False, False, 5, None, []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--blur":
            blur = True
        elif a == "--monitors":
            monitors = True
        elif a == "--repeat":
            i += 1
            repeat = max(1, int(argv[i]))
        elif a == "--out":
            i += 1
            out_dir = argv[i]
        else:
            files.append(a)
        i += 1
    if not files:
        sys.exit("pillow_pipeline.py: no files")
    for group in ([files] if monitors else [f.split("+") for f in files]):
        run(group, blur, repeat, out_dir)


if __name__ == "__main__":
    main(sys.argv[1:])
