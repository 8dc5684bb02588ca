#!/usr/bin/python3
"""Trains the region classifier on "neck_out" patches of the trained segmentation network and
exports models/classifier.{onnx,json}.

Class 0 is every linear barcode (Code 128 and the other 1-D symbologies alike), class 1 text,
2-D symbols and clutter: the decoders refuse what is not Code 128, so a wrong selection costs
one decode, and a wrong rejection costs the waybill.

Samples are the regions that the library's own post-processing finds on generate.py's label
crops, each crop turned by a random quarter turn (matched against the ground truth: class 0
when the region covers a linear symbol, class 1 otherwise) plus the ground-truth symbols
themselves, every kind, as the post-processing would outline them. Patches are sampled exactly
as the library samples them.
"""
import argparse
import glob
import json
import os
import random
import time

import cv2
import numpy as np
import torch
import torch.nn.functional as F

import nets
import pipeline
from train_segmentation import middle_stripe

LINEAR = {"c128", "ref", "ean", "lin"}


def quad_mask(q, h, w):
    m = np.zeros((h, w), np.uint8)
    cv2.fillPoly(m, [np.round(np.float32(q)).astype(np.int32)], 1)
    return m


def lengthened(quad, rng, jitter):
    (cx, cy), (w, h), ang = cv2.minAreaRect(np.float32(quad))
    if w >= h:
        w *= 1.1
    else:
        h *= 1.1
    if jitter:
        w *= rng.uniform(0.9, 1.15)
        h *= rng.uniform(0.85, 1.3)
        cx += rng.uniform(-0.04, 0.04) * w
        cy += rng.uniform(-0.04, 0.04) * h
    return pipeline.order_quad_points(np.trunc(cv2.boxPoints(((cx, cy), (w, h), ang))).astype(np.int64))


def turned(quad, k, w):
    """Points of quad after np.rot90(image, k) of an image w pixels wide (k = 0 or 1 step)."""
    q = np.float32(quad)
    return np.stack([q[:, 1], w - q[:, 0]], 1) if k else q


def outline(symbol, stripe, stripe_min):
    """What the segmentation is trained to outline of a symbol: a linear one's middle stripe."""
    if symbol["kind"] in LINEAR:
        return middle_stripe(symbol["quad"], stripe, stripe_min)
    return symbol["quad"]


def mine(seg, roots, limit, seed, stripe=1.0, stripe_min=0.0):
    """Patches and labels from every region found (and every true symbol) on the crops."""
    rng = random.Random(seed)
    X, Y, K = [], [], []
    stats = {"found": 0, "found_c128": 0}
    items = []
    for root in roots:
        items += [(root, p) for p in sorted(glob.glob(os.path.join(root, "rec", "*.json")))]
    rng.shuffle(items)
    for root, p in items[:limit]:
        rec = json.load(open(p))
        img = cv2.cvtColor(cv2.imread(os.path.join(root, "seg", rec["name"] + ".jpg")), cv2.COLOR_BGR2RGB)
        symbols = [dict(s) for s in rec["symbols"]]
        for _ in range(rng.randint(0, 3)):  # labels at every quarter turn
            w = img.shape[1]
            img = np.ascontiguousarray(np.rot90(img))
            for s in symbols:
                s["quad"] = turned(s["quad"], 1, w).tolist()
        h, w = img.shape[:2]
        with torch.no_grad():
            prob, neck = seg(torch.from_numpy(nets.seg_normalise(img))[None])
        quads, _ = pipeline.db_postprocess(prob[0, 0].numpy(), w, h)
        gts = [(s["kind"], quad_mask(outline(s, stripe, stripe_min), h, w)) for s in symbols]
        for q in quads:
            m = quad_mask(q, h, w)
            label, kind = 1, "none"
            for k, g in gts:
                inter = float((m & g).sum())
                iou = inter / max(float((m | g).sum()), 1)
                cover = inter / max(float(g.sum()), 1)
                if k in LINEAR and (iou > 0.3 or (cover > 0.6 and iou > 0.15)):
                    label, kind = 0, k
                    break
                if iou > 0.3:
                    kind = k
            X.append(nets.sample_patch(neck, q, h, w))
            Y.append(label)
            K.append(kind)
            stats["found"] += 1
            stats["found_c128"] += label == 0
        for s in symbols:
            for _ in range(2):
                q = lengthened(outline(s, stripe, stripe_min), rng, True)
                X.append(nets.sample_patch(neck, q, h, w))
                Y.append(0 if s["kind"] in LINEAR else 1)
                K.append("gt_" + s["kind"])
    return torch.stack(X), torch.tensor(Y), K, stats


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", nargs="+", required=True)
    ap.add_argument("--val", required=True)
    ap.add_argument("--seg", default="_runs/segmentation/segmentation.pt")
    ap.add_argument("--images", type=int, default=3000)
    ap.add_argument("--epochs", type=int, default=25)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--run", default="_runs/classifier")
    ap.add_argument("--export", default="../models/classifier")
    ap.add_argument("--recall", type=float, default=0.98,
                    help="shift the decision so that this share of the validation regions found on "
                         "linear symbols is selected")
    ap.add_argument("--stripe", type=float, default=1.0,
                    help="the segmentation's --stripe: linear symbols are matched by their stripe")
    ap.add_argument("--stripe-min", type=float, default=0.0, help="the segmentation's --stripe-min")
    ap.add_argument("--load", default="", help="a trained classifier.pt: only set the shift and export")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    os.makedirs(a.run, exist_ok=True)
    seg = nets.Segmenter()
    seg.load_state_dict(torch.load(a.seg))
    seg.eval()
    start = time.time()
    stripes = dict(stripe=a.stripe, stripe_min=a.stripe_min)
    Xv, Yv, Kv, vstats = mine(seg, [a.val], 300, a.seed + 1, **stripes)
    if a.load:
        model = nets.RegionClassifier()
        model.load_state_dict(torch.load(a.load))
        favour_recall(model, Xv, Yv, Kv, a.recall)
        export(model, a.export)
        return
    X, Y, K, stats = mine(seg, a.data, a.images, a.seed, **stripes)
    print("mined %d train patches (%d class 0), %d val; found regions %s; %.0fs" %
          (len(Y), int((Y == 0).sum()), len(Yv), stats, time.time() - start), flush=True)
    model = nets.RegionClassifier()
    opt = torch.optim.AdamW(model.parameters(), lr=2e-3, weight_decay=1e-4)
    steps = a.epochs * (len(Y) // 128)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, 2e-3, total_steps=steps + 10)
    weight = torch.tensor([3.0, 1.0])  # a missed waybill costs more than a wasted decode
    for epoch in range(a.epochs):
        perm = torch.randperm(len(Y))
        model.train()
        for i in range(0, len(Y) - 127, 128):
            idx = perm[i:i + 128]
            x = X[idx]
            if random.random() < 0.5:  # the same region seen from its other end
                x = x.flip(2).flip(3)
            loss = F.cross_entropy(model(x), Y[idx], weight=weight)
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
        model.eval()
        with torch.no_grad():
            p0 = torch.softmax(model(Xv), 1)[:, 0]
        pred0 = p0 > 0.5
        rec0 = float((pred0 & (Yv == 0)).sum()) / max(int((Yv == 0).sum()), 1)
        fp = float((pred0 & (Yv == 1)).sum()) / max(int((Yv == 1).sum()), 1)
        print("epoch %d loss %.4f  val recall(class 0) %.4f  false selection rate %.4f" % (epoch, loss.item(), rec0, fp),
              flush=True)
    torch.save(model.state_dict(), os.path.join(a.run, "classifier.pt"))
    favour_recall(model, Xv, Yv, Kv, a.recall)
    export(model, a.export)


def favour_recall(model, Xv, Yv, Kv, recall):
    """Adds to the class-0 logit (in the last layer's bias) what it takes to select `recall` of the
    validation regions found on linear symbols: a wrong rejection costs the waybill."""
    model.eval()
    with torch.no_grad():
        logits = model(Xv)
    margin = (logits[:, 0] - logits[:, 1]).numpy()
    found = np.array([y == 0 and not k.startswith("gt_") for k, y in zip(Kv, Yv.tolist())])
    shift = max(0.0, 0.01 - float(np.quantile(margin[found], 1 - recall))) if found.any() else 0.0
    last = model.body[-1]
    with torch.no_grad():
        last.bias[0] += shift / 2
        last.bias[1] -= shift / 2
    pred0 = (margin + shift) > 0
    per_kind = {}
    for k, p in zip(Kv, pred0.tolist()):
        d = per_kind.setdefault(k, [0, 0])
        d[0] += 1
        d[1] += int(p)
    fp = float((pred0 & (Yv.numpy() == 1)).sum()) / max(int((Yv == 1).sum()), 1)
    print("class-0 logit shift %.3f: found linear regions selected %.4f, false selection rate %.4f" %
          (shift, float(pred0[found].mean()) if found.any() else 1.0, fp))
    print("val selection per kind (count, selected):", per_kind, flush=True)


def export(model, stem):
    model.eval()
    folded = nets.fold_bn(model)
    ops, size = nets.export_pair(folded, torch.zeros(1, 32, 15, 15), stem, ["out"])
    diffs = nets.verify_with_opencv(stem + ".onnx", model, [torch.randn(1, 32, 15, 15)], ["out"])
    print("exported %s.onnx (%d bytes, ops %s), OpenCV vs torch max diff %s" % (stem, size, ops, diffs), flush=True)


if __name__ == "__main__":
    main()
