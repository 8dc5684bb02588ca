#!/usr/bin/python3
"""Measures a model set with the Python replica of the pipeline.

  evaluate.py --models ../models --photos _data/eval999          (generate.py --mode eval output)
  evaluate.py --models ../models --real ../../shared/testdata/labels

Prints, per photo, the text read and whether it is the expected one, then the totals
and the median time of the three networks (one OpenCV thread).
"""
import argparse
import csv
import os
import time

import cv2
import numpy as np

import pipeline


def read_expected(path):
    with open(path) as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    expected = {}
    for r in rows:
        if "role" in r:  # the real photos' table: the tracking number is the waybill
            if r["role"] == "tracking":
                expected[r["file"]] = r["text"]
        else:
            expected[r["file"]] = r["text"]
    return expected


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", default="../models")
    ap.add_argument("--photos", help="folder with expected.tsv and the photos")
    ap.add_argument("--real", help="folder of the real photos (expected.tsv with roles)")
    ap.add_argument("--limit", type=int, default=0)
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--turns", action="store_true", help="also read every photo turned by 90, 180 and 270 degrees")
    a = ap.parse_args()
    cv2.setNumThreads(1)
    det, seg, cls = pipeline.load_nets(a.models)
    folder = a.photos or a.real
    expected = read_expected(os.path.join(folder, "expected.tsv"))
    names = sorted(expected)[: a.limit or None]
    read = wrong = 0
    times = []
    jobs = []
    for name in names:
        img = cv2.imread(os.path.join(folder, name))  # applies the EXIF orientation, as the host does
        jobs.append((name, img))
        if a.turns:
            for k, code in enumerate((cv2.ROTATE_90_CLOCKWISE, cv2.ROTATE_180, cv2.ROTATE_90_COUNTERCLOCKWISE)):
                jobs.append((name, cv2.rotate(img, code)))
    for name, img in jobs:
        t0 = time.perf_counter()
        text, info = pipeline.run(det, seg, cls, img)
        times.append(time.perf_counter() - t0)
        ok = text == expected[name]
        read += ok
        wrong += text is not None and not ok
        if a.verbose or not ok:
            print("%s  %s  expected %s  got %s  box %s  regions %d selected %s" %
                  ("ok " if ok else ("WRONG" if text else "miss"), name, expected[name], text, info.get("box"),
                   len(info.get("quads", [])), info.get("selected")), flush=True)
    print("read %d of %d (%.1f %%), wrong %d, median time with decoding %.1f ms" %
          (read, len(jobs), 100.0 * read / max(len(jobs), 1), wrong, 1000 * np.median(times)))


if __name__ == "__main__":
    main()
