#!/usr/bin/python3
"""Median single-thread OpenCV dnn time of each exported network at its working sizes.

  bench_nets.py [--models DIR [DIR ...]]

With several folders, their networks take turns run by run, and each time after the first
folder's is also given as a ratio to it.
"""
import argparse
import os
import time

import cv2
import numpy as np

CASES = [("detector", (1, 3, 300, 300), ["scores", "boxes"])] + \
    [("segmentation", (1, 3, h, w), ["out", "neck_out"]) for h, w in ((576, 576), (576, 384), (384, 576), (576, 448))] + \
    [("classifier", (1, 32, 15, 15), ["out"])]


def bench(nets, shape, outs, n):
    """Median time of each network, the networks taking turns run by run so that load from other
    work falls on all of them alike."""
    x = np.random.default_rng(0).standard_normal(shape).astype(np.float32) * 0.3
    times = [[] for _ in nets]
    for i in range(n + 1):
        for net, t in zip(nets, times):
            t0 = time.perf_counter()
            net.setInput(x)
            net.forward(outs)
            if i:  # the first run sets the network up for the shape
                t.append(time.perf_counter() - t0)
    return [1000 * float(np.median(t)) for t in times]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", nargs="+", default=["../models"])
    ap.add_argument("--runs", type=int, default=60, help="timed runs of each network at each shape")
    a = ap.parse_args()
    cv2.setNumThreads(1)
    folders = [{n: cv2.dnn.readNetFromONNX(os.path.join(d, n + ".onnx")) for n in ("detector", "segmentation", "classifier")}
               for d in a.models]
    for name, shape, outs in CASES:
        t = bench([f[name] for f in folders], shape, outs, a.runs)
        times = ["%7.3f ms" % t[0]] + ["%7.3f ms (%.2f)" % (v, v / t[0]) for v in t[1:]]
        print("%-26s%s" % ("%s %s" % (name, "x".join(str(v) for v in shape[2:])), "  ".join(times)), flush=True)


if __name__ == "__main__":
    main()
