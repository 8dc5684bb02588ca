#!/usr/bin/python3
"""Median single-thread OpenCV dnn time of each exported network at its working sizes."""
import argparse
import os
import time

import cv2
import numpy as np


def bench(net, shape, outs, n=30):
    x = np.random.default_rng(0).standard_normal(shape).astype(np.float32) * 0.3
    net.setInput(x)
    net.forward(outs)
    t = []
    for _ in range(n):
        t0 = time.perf_counter()
        net.setInput(x)
        net.forward(outs)
        t.append(time.perf_counter() - t0)
    return 1000 * float(np.median(t))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", default="../models")
    a = ap.parse_args()
    cv2.setNumThreads(1)
    load = lambda n: cv2.dnn.readNetFromONNX(os.path.join(a.models, n + ".onnx"))
    print("detector 300x300: %.2f ms" % bench(load("detector"), (1, 3, 300, 300), ["scores", "boxes"]))
    seg = load("segmentation")
    for h, w in ((576, 576), (576, 384), (384, 576), (576, 448)):
        print("segmentation %dx%d: %.2f ms" % (h, w, bench(seg, (1, 3, h, w), ["out", "neck_out"])))
    print("classifier 32x15x15: %.3f ms" % bench(load("classifier"), (1, 32, 15, 15), ["out"]))


if __name__ == "__main__":
    main()
