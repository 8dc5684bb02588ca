#!/usr/bin/python3
"""Checks that OpenCV's dnn gives the segmentation export's outputs independent of history:
the same input (every small height, 32 rows included) on two fresh networks, and on a network
that has run other shapes first, must give identical outputs, matching torch.

  check_shapes.py --onnx ../models/segmentation.onnx [--pt _runs/seg/segmentation.pt]
"""
import argparse

import cv2
import numpy as np


def run(net, x):
    net.setInput(x)
    return net.forward(["out", "neck_out"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--onnx", default="../models/segmentation.onnx")
    ap.add_argument("--pt", default="", help="the trained weights, to compare with torch as well")
    a = ap.parse_args()
    cv2.setNumThreads(1)
    rng = np.random.default_rng(5)
    shapes = [(32, 576), (576, 32), (64, 576), (32, 320), (96, 576), (576, 576), (320, 576)]
    model = None
    if a.pt:
        import torch
        import nets
        model = nets.Segmenter()
        model.load_state_dict(torch.load(a.pt))
        model.eval()
    worst = 0.0
    for h, w in shapes:
        x = (rng.standard_normal((1, 3, h, w)) * 0.3).astype(np.float32)
        fresh = [run(cv2.dnn.readNetFromONNX(a.onnx), x) for _ in range(2)]
        used = cv2.dnn.readNetFromONNX(a.onnx)
        for hh, ww in ((576, 576), (h, w + 32), (384, 576)):
            run(used, (rng.standard_normal((1, 3, hh, ww)) * 0.3).astype(np.float32))
        after = run(used, x)
        diffs = [float(np.abs(f - g).max()) for f, g in zip(fresh[0], fresh[1])]
        diffs += [float(np.abs(f - g).max()) for f, g in zip(fresh[0], after)]
        line = "%dx%d: fresh vs fresh %.3g %.3g, fresh vs after other shapes %.3g %.3g" % ((h, w) + tuple(diffs))
        if model is not None:
            import torch
            with torch.no_grad():
                ref = model(torch.from_numpy(x))
            t = [float(np.abs(f - r.numpy()).max()) for f, r in zip(fresh[0], ref)]
            line += ", vs torch %.3g %.3g" % tuple(t)
            diffs += [d - 1e-4 for d in t]
        worst = max(worst, max(diffs))
        print(line)
    print("history-independent" if worst == 0 else "worst difference %.3g" % worst)


if __name__ == "__main__":
    main()
