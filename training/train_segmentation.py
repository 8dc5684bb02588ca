#!/usr/bin/python3
"""Trains the barcode region segmentation on generate.py's label crops and exports
models/segmentation.{onnx,json}.

Target of "out": each 1-D barcode's bar area, shrunk so that the library's outward
push (d = area x 1.2 / perimeter on every side, then the long side lengthened by a
tenth) gives back the bar area with a 5 % quiet zone at each end. Where that region
would run past the network input's edge, it is cut back to just inside the edge first: the crop
that the library straightens then ends inside the photo, whose edge stands in for the
cut quiet zone as it does for a whole-photo reader, instead of in the black that the
warp puts around the photo, which reads as a bar.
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
from generate import lengthened

LINEAR = {"c128", "ref", "ean", "lin"}


def shrink_distance(length, width):
    """D such that the rectangle (L - 2D) x (W - 2D), pushed out on every side by
    d = area x 1.2 / perimeter = 0.6 lw / (l + w), gives back L x W:
    the smaller root of 6.4 D^2 - 2.2 (L + W) D + 0.6 L W = 0."""
    a, b, c = 6.4, -2.2 * (length + width), 0.6 * length * width
    return (-b - np.sqrt(max(b * b - 4 * a * c, 0.0))) / (2 * a)


def shrunk_box(rect):
    """The rectangle that the push turns back into rect, as an OpenCV rotated rectangle."""
    (cx, cy), (rw, rh), ang = rect
    length, width = max(rw, rh), min(rw, rh)
    d = shrink_distance(length, width)
    return cv2.boxPoints(((cx, cy), (max(rw - 2 * d, 1.0), max(rh - 2 * d, 1.0)), ang))


def shrunk_rect(quad):
    return shrunk_box(cv2.minAreaRect(np.float32(quad)))


EDGE_MARGIN = 2.0  # input pixels kept between a cut region and the edge: the push is not exact


def middle_stripe(quad, stripe, stripe_min):
    """The middle stripe of a symbol's bar area: its full length, stripe times its height, but at
    least stripe_min input pixels high (never more than the bars). A 1-D symbol reads on any line
    across its bars, and the crop that the library straightens is as tall as its region."""
    q = np.float32(quad)  # the generator's order: 0-1 and 3-2 run along the bars' run
    if stripe >= 1.0:
        return q
    height = 0.5 * float(np.linalg.norm(q[1] - q[2]) + np.linalg.norm(q[0] - q[3]))
    if height <= 0:
        return q
    keep = min(height, max(stripe * height, stripe_min)) / height
    left, right = 0.5 * (q[0] + q[3]), 0.5 * (q[1] + q[2])
    return np.float32([left + (q[0] - left) * keep, right + (q[1] - right) * keep,
                       right + (q[2] - right) * keep, left + (q[3] - left) * keep])


def region_target(quad, frame_w, frame_h, margin=EDGE_MARGIN, stripe=1.0, stripe_min=0.0):
    """The shrunk target of one linear symbol in an input whose content ends at frame_w x frame_h;
    None when nothing of the symbol is left inside."""
    quad = middle_stripe(quad, stripe, stripe_min)
    full = lengthened(quad, 0.05)  # what the push gives back: 5 % of the run added at each end
    lo, hi_x, hi_y = margin, frame_w - margin, frame_h - margin
    if full[:, 0].min() >= lo and full[:, 1].min() >= lo and full[:, 0].max() <= hi_x and full[:, 1].max() <= hi_y:
        return shrunk_rect(quad)
    frame = np.float32([[lo, lo], [hi_x, lo], [hi_x, hi_y], [lo, hi_y]])
    area, inside = cv2.intersectConvexConvex(full, frame)
    if inside is None or area < 4.0:
        return None
    (cx, cy), (rw, rh), ang = cv2.minAreaRect(inside)
    if rw >= rh:  # the push lengthens the longer side by a tenth
        rw /= 1.1
    else:
        rh /= 1.1
    return shrunk_box(((cx, cy), (rw, rh), ang))


def targets(symbols, h, w, frame=None, margin=EDGE_MARGIN, stripe=1.0, stripe_min=0.0):
    """Shrunk-region mask at input size and the kind map (0 none, 1 linear symbol, 2 other symbol).
    symbols: (kind, quad) pairs in input pixels; frame: width and height of the input's content
    (the rest is padding), the whole input by default."""
    frame_w, frame_h = frame if frame else (w, h)
    mask = np.zeros((h, w), np.uint8)
    kinds = np.zeros((h, w), np.uint8)
    for kind, q in symbols:
        k = 1 if kind in LINEAR else 2
        cv2.fillPoly(kinds, [np.round(np.float32(q)).astype(np.int32)], k)
    for kind, q in symbols:
        if kind in LINEAR:
            target = region_target(q, frame_w, frame_h, margin, stripe, stripe_min)
            if target is not None:
                cv2.fillPoly(mask, [np.round(target).astype(np.int32)], 1)
    return mask, kinds


# Quads count pixel centres from 0, as fillPoly draws them.
def turned_quarter(symbols, w):
    """Quads after np.rot90 by one (a quarter turn counter-clockwise) of an image w pixels wide."""
    return [(kind, [[y, w - 1 - x] for x, y in q]) for kind, q in symbols]


def mirrored(symbols, w):
    return [(kind, [[w - 1 - x, y] for x, y in q]) for kind, q in symbols]


def shifted(symbols, dx, dy):
    return [(kind, [[x - dx, y - dy] for x, y in q]) for kind, q in symbols]


def edge_weights(h, w, frame, band, weight):
    """Per-pixel loss weights: weight within band pixels of the content's edges, 1 elsewhere."""
    frame_w, frame_h = frame if frame else (w, h)
    out = np.ones((h, w), np.float32)
    if weight == 1.0 or band <= 0:
        return out
    out[:, :band] = out[:band, :] = weight
    out[:, max(0, frame_w - band):frame_w] = weight
    out[max(0, frame_h - band):frame_h, :] = weight
    return out


class SegData(torch.utils.data.Dataset):
    def __init__(self, roots, seed, crop=384, train=True, limit=None, edge_margin=EDGE_MARGIN,
                 edge_band=0, edge_weight=1.0, stripe=1.0, stripe_min=0.0):
        self.items = []
        for root in roots:
            for p in sorted(glob.glob(os.path.join(root, "rec", "*.json")))[:limit]:
                self.items.append((root, p))
        self.crop, self.train, self.seed = crop, train, seed
        self.edge_margin, self.edge_band, self.edge_weight = edge_margin, edge_band, edge_weight
        self.stripe, self.stripe_min = stripe, stripe_min

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        root, p = self.items[i]
        rec = json.load(open(p))
        img = cv2.cvtColor(cv2.imread(os.path.join(root, "seg", rec["name"] + ".jpg")), cv2.COLOR_BGR2RGB)
        h, w = img.shape[:2]
        symbols = [(s["kind"], s["quad"]) for s in rec["symbols"]]
        frame = None
        if self.train:
            rng = random.Random(self.seed * 13 + i + int(time.time() * 1000) % 100000)
            k = rng.randint(0, 3)
            img = np.rot90(img, k)
            for _ in range(k):
                symbols, (h, w) = turned_quarter(symbols, w), (w, h)
            if rng.random() < 0.5:
                img, symbols = img[:, ::-1], mirrored(symbols, w)
            c = self.crop
            ph, pw = max(0, c - h), max(0, c - w)
            if ph or pw:  # padded with the mean: what the network sees past an edge
                img = cv2.copyMakeBorder(np.ascontiguousarray(img), 0, ph, 0, pw, cv2.BORDER_CONSTANT,
                                         value=tuple(int(v) for v in nets.SEG_MEAN))
            content_h, content_w = h, w
            h, w = img.shape[:2]
            y, x = rng.randint(0, h - c), rng.randint(0, w - c)
            img, symbols = img[y:y + c, x:x + c], shifted(symbols, x, y)
            frame = (min(c, content_w - x), min(c, content_h - y))
            h, w = c, c
            img = np.clip(img.astype(np.float32) * rng.uniform(0.75, 1.25) + rng.uniform(-25, 25), 0, 255)
            img = img.astype(np.uint8)
        mask, kinds = targets(symbols, h, w, frame, self.edge_margin, self.stripe, self.stripe_min)
        img = np.ascontiguousarray(img)
        x = torch.from_numpy(nets.seg_normalise(img))
        kq = np.ascontiguousarray(kinds)[2::4, 2::4]  # the neck's quarter resolution
        weights = edge_weights(h, w, frame, self.edge_band, self.edge_weight)
        return (x, torch.from_numpy(np.ascontiguousarray(mask).astype(np.float32)),
                torch.from_numpy(kq.astype(np.int64)), torch.from_numpy(weights))


def loss_fn(prob, neck_aux, mask, kinds, weights=None):
    p = prob[:, 0].clamp(1e-6, 1 - 1e-6)
    bce = F.binary_cross_entropy(p, mask, reduction="none")
    if weights is not None:
        bce = bce * weights
    pos = mask > 0.5
    npos = int(pos.sum())
    neg_bce = bce[~pos]
    nneg = min(int(neg_bce.numel()), max(3 * npos, 10000))
    hard = torch.topk(neg_bce.flatten(), nneg).values
    bal = (bce[pos].sum() + hard.sum()) / (npos + nneg)
    dice = 1 - (2 * (p * mask).sum() + 1) / (p.sum() + mask.sum() + 1)
    aux = F.cross_entropy(neck_aux, kinds, weight=torch.tensor([0.5, 2.0, 1.0]))
    return bal, dice, aux


def evaluate(model, data):
    model.eval()
    inter = union = 0.0
    with torch.no_grad():
        for i in range(len(data)):
            x, mask, _, _ = data[i]
            prob, _ = model(x[None])
            pred = prob[0, 0] > 0.15
            m = mask > 0.5
            inter += float((pred & m).sum())
            union += float((pred | m).sum())
    model.train()
    return inter / max(union, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", nargs="+", required=True)
    ap.add_argument("--val", required=True)
    ap.add_argument("--epochs", type=int, default=12)
    ap.add_argument("--epoch-images", type=int, default=14000, help="images per epoch for the schedule")
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--crop", type=int, default=384)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--run", default="_runs/segmentation")
    ap.add_argument("--export", default="../models/segmentation")
    ap.add_argument("--resume", default="")
    ap.add_argument("--init", default="", help="weights of an earlier layout: every tensor whose name and shape match")
    ap.add_argument("--export-every", type=int, default=300, help="steps between checkpoints/exports")
    ap.add_argument("--edge-weight", type=float, default=1.0,
                    help="weight of the loss within --edge-band pixels of the input's edges")
    ap.add_argument("--edge-band", type=int, default=24)
    ap.add_argument("--edge-margin", type=float, default=EDGE_MARGIN,
                    help="input pixels between a region cut at the edge and the edge")
    ap.add_argument("--stripe", type=float, default=1.0,
                    help="height of the target's stripe across the bars, a fraction of theirs (1: all)")
    ap.add_argument("--stripe-min", type=float, default=0.0, help="least height of the stripe, input pixels")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    os.makedirs(a.run, exist_ok=True)
    model = nets.Segmenter()
    if a.resume:
        model.load_state_dict(torch.load(a.resume))
    if a.init:
        own = model.state_dict()
        kept = {k: v for k, v in torch.load(a.init).items() if k in own and own[k].shape == v.shape}
        model.load_state_dict(kept, strict=False)
        print("initialised %d of %d tensors from %s" % (len(kept), len(own), a.init), flush=True)
    target_options = dict(edge_margin=a.edge_margin, edge_band=a.edge_band, edge_weight=a.edge_weight,
                          stripe=a.stripe, stripe_min=a.stripe_min)
    val = SegData([a.val], a.seed, train=False, limit=150, **target_options)
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, weight_decay=1e-4)
    steps_total = a.epochs * a.epoch_images // a.batch
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, a.lr, total_steps=steps_total + 10, pct_start=0.05)
    start = time.time()
    epoch = 0
    while sched.last_epoch < steps_total:
        data = SegData(a.data, a.seed, a.crop, **target_options)
        loader = torch.utils.data.DataLoader(data, batch_size=a.batch, shuffle=True, num_workers=4, drop_last=True)
        sums = np.zeros(3)
        n = 0
        for x, mask, kinds, weights in loader:
            prob, neck = model(x)
            bal, dice, aux = loss_fn(prob, model.aux(neck), mask, kinds, weights)
            opt.zero_grad()
            (bal + dice + 0.5 * aux).backward()
            opt.step()
            sched.step()
            sums += [bal.item(), dice.item(), aux.item()]
            n += 1
            if sched.last_epoch % 50 == 0:
                print("step %d  bce %.4f  dice %.4f  aux %.4f  %.0fs" %
                      ((sched.last_epoch,) + tuple(sums / n) + (time.time() - start,)), flush=True)
            if sched.last_epoch % a.export_every == 0:
                torch.save(model.state_dict(), os.path.join(a.run, "segmentation.pt"))
                export(model, a.export)
            if sched.last_epoch >= steps_total:
                break
        print("epoch %d  %d images  val IoU %.3f  %.0fs" % (epoch, len(data), evaluate(model, val),
                                                            time.time() - start), flush=True)
        torch.save(model.state_dict(), os.path.join(a.run, "segmentation.pt"))
        export(model, a.export)
        epoch += 1


class Exported(torch.nn.Module):
    """The graph that ships: probability and neck only."""

    def __init__(self, seg):
        super().__init__()
        self.seg = seg

    def forward(self, x):
        return self.seg(x)


def export(model, stem):
    model.eval()
    folded = Exported(nets.fold_bn(model))
    ops, size = nets.export_pair(folded, torch.zeros(1, 3, 576, 576), stem, ["out", "neck_out"], dynamic_hw=True)
    diffs = nets.verify_with_opencv(stem + ".onnx", model,
                                    [torch.randn(1, 3, 576, 384) * 0.3, torch.randn(1, 3, 320, 576) * 0.3],
                                    ["out", "neck_out"])
    print("exported %s.onnx (%d bytes, ops %s), OpenCV vs torch max diff %s" % (stem, size, ops, diffs), flush=True)
    model.train()


if __name__ == "__main__":
    main()
