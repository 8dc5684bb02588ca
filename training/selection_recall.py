#!/usr/bin/python3
"""Selection recall of the region classifier on the Code 128 regions of photos.

Runs the replica of the pipeline (pipeline.py) up to the regions; a region counts as a Code 128
region when zxing-cpp or zbar reads a Code 128 from its crop (any text, the acceptance check
aside). Prints, per folder, how many of those regions the classifier selects (p0 > 0.5), and how
many of the other regions it selects.

  selection_recall.py --models ../models [--turns] FOLDER...
"""
import argparse
import glob
import os

import cv2
import numpy as np

import pipeline

IMAGES = (".jpg", ".JPG", ".png", ".webp")


def reads_code128(crop):
    import zxingcpp
    from pyzbar import pyzbar
    gray = cv2.cvtColor(crop, cv2.COLOR_BGR2GRAY)
    try:
        r = zxingcpp.read_barcode(gray, formats=zxingcpp.BarcodeFormat.Code128)
        if r is not None and r.valid:
            return True
    except Exception:
        pass
    return bool(pyzbar.decode(gray, symbols=[pyzbar.ZBarSymbol.CODE128]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", default="../models")
    ap.add_argument("--turns", action="store_true", help="also every photo turned by 90, 180 and 270 degrees")
    ap.add_argument("folders", nargs="+")
    a = ap.parse_args()
    cv2.setNumThreads(1)
    det, seg, cls = pipeline.load_nets(a.models)
    total = [0, 0, 0, 0]
    for folder in a.folders:
        counts = [0, 0, 0, 0]  # code 128 regions, of them selected, other regions, of them selected
        for path in sorted(p for p in glob.glob(os.path.join(folder, "*")) if p.endswith(IMAGES)):
            img = cv2.imread(path)
            turns = [img]
            if a.turns:
                turns += [cv2.rotate(img, c) for c in
                          (cv2.ROTATE_90_CLOCKWISE, cv2.ROTATE_180, cv2.ROTATE_90_COUNTERCLOCKWISE)]
            for im in turns:
                boxes, _ = pipeline.ssd_detect(det, im)
                box = pipeline.label_crop_box(im, boxes)
                if box is None:
                    continue
                crop = im[box[1]:box[3], box[0]:box[2]]
                quads, probs, _, _ = pipeline.detect_regions(seg, cls, crop)
                for q, p in zip(quads, probs):
                    c = pipeline.crop_quad(crop, q)
                    k = 0 if c is not None and reads_code128(c) else 2
                    counts[k] += 1
                    counts[k + 1] += int(p[0] > 0.5)
        total = [t + c for t, c in zip(total, counts)]
        print("%s: Code 128 regions selected %d of %d; other regions selected %d of %d" %
              (folder, counts[1], counts[0], counts[3], counts[2]))
    print("all: Code 128 regions selected %d of %d (%.1f %%); other regions selected %d of %d" %
          (total[1], total[0], 100.0 * total[1] / max(total[0], 1), total[3], total[2]))


if __name__ == "__main__":
    main()
