#!/usr/bin/python3
"""Trains the barcode region segmentation on generate.py's label crops and exports
models/segmentation.{onnx,json}.

Target of "out": each 1-D barcode's bar area, shrunk so that the library's outward
push (d = area x 1.2 / perimeter on every side, then the long side lengthened by a
tenth) gives back the bar area with a 5 % quiet zone at each end.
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

LINEAR = {"c128", "ref", "ean", "lin"}
UNCLIP_RATIO = 1.2


def shrink_distance(length, width):
    """D such that the rectangle (L - 2D) x (W - 2D), pushed out on every side by
    d = area x 1.2 / perimeter = 0.6 lw / (l + w), gives back L x W:
    the smaller root of 6.4 D^2 - 2.2 (L + W) D + 0.6 L W = 0."""
    a, b, c = 6.4, -2.2 * (length + width), 0.6 * length * width
    return (-b - np.sqrt(max(b * b - 4 * a * c, 0.0))) / (2 * a)


def shrunk_rect(quad):
    (cx, cy), (rw, rh), ang = cv2.minAreaRect(np.float32(quad))
    if rw >= rh:
        length, width = rw, rh
    else:
        length, width = rh, rw
    d = shrink_distance(length, width)
    nw, nh = max(rw - 2 * d, 1.0), max(rh - 2 * d, 1.0)
    return cv2.boxPoints(((cx, cy), (nw, nh), ang))


def targets(rec, h, w):
    """Shrunk-region mask at input size and the kind map (0 none, 1 linear symbol, 2 other symbol)."""
    mask = np.zeros((h, w), np.uint8)
    kinds = np.zeros((h, w), np.uint8)
    for s in rec["symbols"]:
        q = np.float32(s["quad"])
        k = 1 if s["kind"] in LINEAR else 2
        cv2.fillPoly(kinds, [np.round(q).astype(np.int32)], k)
    for s in rec["symbols"]:
        if s["kind"] in LINEAR:
            cv2.fillPoly(mask, [np.round(shrunk_rect(s["quad"])).astype(np.int32)], 1)
    return mask, kinds


class SegData(torch.utils.data.Dataset):
    def __init__(self, roots, seed, crop=384, train=True, limit=None):
        self.items = []
        for root in roots:
            for p in sorted(glob.glob(os.path.join(root, "rec", "*.json")))[:limit]:
                self.items.append((root, p))
        self.crop, self.train, self.seed = crop, train, seed

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        root, p = self.items[i]
        rec = json.load(open(p))
        img = cv2.cvtColor(cv2.imread(os.path.join(root, "seg", rec["name"] + ".jpg")), cv2.COLOR_BGR2RGB)
        h, w = img.shape[:2]
        mask, kinds = targets(rec, h, w)
        if self.train:
            rng = random.Random(self.seed * 13 + i + int(time.time() * 1000) % 100000)
            k = rng.randint(0, 3)
            img, mask, kinds = [np.rot90(a, k) for a in (img, mask, kinds)]
            if rng.random() < 0.5:
                img, mask, kinds = [a[:, ::-1] for a in (img, mask, kinds)]
            h, w = img.shape[:2]
            c = self.crop
            ph, pw = max(0, c - h), max(0, c - w)
            if ph or pw:
                img = cv2.copyMakeBorder(np.ascontiguousarray(img), 0, ph, 0, pw, cv2.BORDER_CONSTANT,
                                         value=tuple(int(v) for v in nets.SEG_MEAN))
                mask = cv2.copyMakeBorder(np.ascontiguousarray(mask), 0, ph, 0, pw, cv2.BORDER_CONSTANT, value=0)
                kinds = cv2.copyMakeBorder(np.ascontiguousarray(kinds), 0, ph, 0, pw, cv2.BORDER_CONSTANT, value=0)
                h, w = img.shape[:2]
            y, x = rng.randint(0, h - c), rng.randint(0, w - c)
            img, mask, kinds = img[y:y + c, x:x + c], mask[y:y + c, x:x + c], kinds[y:y + c, x:x + c]
            img = np.clip(img.astype(np.float32) * rng.uniform(0.75, 1.25) + rng.uniform(-25, 25), 0, 255)
            img = img.astype(np.uint8)
        img = np.ascontiguousarray(img)
        x = torch.from_numpy(nets.seg_normalise(img))
        kq = np.ascontiguousarray(kinds)[2::4, 2::4]  # the neck's quarter resolution
        return x, torch.from_numpy(np.ascontiguousarray(mask).astype(np.float32)), torch.from_numpy(kq.astype(np.int64))


def loss_fn(prob, neck_aux, mask, kinds):
    p = prob[:, 0].clamp(1e-6, 1 - 1e-6)
    bce = F.binary_cross_entropy(p, mask, reduction="none")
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
            x, mask, _ = data[i]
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
    val = SegData([a.val], a.seed, train=False, limit=150)
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, weight_decay=1e-4)
    steps_total = a.epochs * a.epoch_images // a.batch
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, a.lr, total_steps=steps_total + 10, pct_start=0.05)
    start = time.time()
    epoch = 0
    while sched.last_epoch < steps_total:
        data = SegData(a.data, a.seed, a.crop)
        loader = torch.utils.data.DataLoader(data, batch_size=a.batch, shuffle=True, num_workers=4, drop_last=True)
        sums = np.zeros(3)
        n = 0
        for x, mask, kinds in loader:
            prob, neck = model(x)
            bal, dice, aux = loss_fn(prob, model.aux(neck), mask, kinds)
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
