#!/usr/bin/python3
"""Trains the label detector on generate.py's 300 x 300 photos and exports models/detector.{onnx,json}."""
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


class DetData(torch.utils.data.Dataset):
    def __init__(self, roots, seed, train=True):
        self.items = []
        for root in roots:
            for p in sorted(glob.glob(os.path.join(root, "rec", "*.json"))):
                self.items.append((root, p))
        self.train = train
        self.seed = seed
        self.anchors = nets.det_anchors()

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        root, p = self.items[i]
        rec = json.load(open(p))
        img = cv2.imread(os.path.join(root, "det", rec["name"] + ".jpg"))
        img = cv2.cvtColor(img, cv2.COLOR_BGR2RGB)
        box = np.array(rec["box"], np.float32)
        if self.train:
            rng = random.Random(self.seed * 7 + i + int(time.time() * 1000) % 100000)
            if rng.random() < 0.5:
                img = img[:, ::-1]
                box = np.array([1 - box[2], box[1], 1 - box[0], box[3]], np.float32)
            if rng.random() < 0.5:
                img = img[::-1]
                box = np.array([box[0], 1 - box[3], box[2], 1 - box[1]], np.float32)
            if rng.random() < 0.5:  # transpose: a photo taken the other way round
                img = img.transpose(1, 0, 2)
                box = np.array([box[1], box[0], box[3], box[2]], np.float32)
            img = np.ascontiguousarray(img).astype(np.float32)
            img = img * rng.uniform(0.7, 1.3) + rng.uniform(-30, 30)
            img = np.clip(img, 0, 255).astype(np.uint8)
        x = torch.from_numpy(np.ascontiguousarray(nets.det_normalise(np.ascontiguousarray(img))))
        iou = nets.iou_one(box, self.anchors)
        label = np.zeros(3000, np.int64)
        label[iou >= 0.5] = 1
        label[np.argmax(iou)] = 1
        label[(iou >= 0.4) & (label == 0)] = -1  # ignored
        target = nets.det_encode(box, self.anchors).astype(np.float32)
        return x, torch.from_numpy(label), torch.from_numpy(target), torch.from_numpy(box)


def loss_fn(logits, deltas, label, target, quality=None):
    """quality: the label class's target on each positive anchor (one without); the IoU of its
    predicted box with the label's, so that the best-scoring box is also the best-placed one: the
    library takes only the best-scoring box, and a high score on a box that cuts the label loses
    whatever it cuts off."""
    pos = label == 1
    neg = label == 0
    if quality is None:
        ce = F.cross_entropy(logits.reshape(-1, 2), label.clamp(min=0).reshape(-1),
                             reduction="none").reshape(label.shape)
    else:
        logp = F.log_softmax(logits, -1)
        t = torch.where(pos, quality, torch.zeros_like(quality))
        ce = -(t * logp[..., 1] + (1 - t) * logp[..., 0])
    npos = pos.sum(1, keepdim=True).clamp(min=1)
    neg_ce = ce.masked_fill(~neg, 0)
    rank = neg_ce.argsort(1, descending=True).argsort(1)
    hard = neg & (rank < 3 * npos)
    cls_loss = (ce[pos].sum() + ce[hard].sum()) / npos.sum()
    reg_loss = F.smooth_l1_loss(deltas[pos], target[pos], reduction="sum") / npos.sum()
    return cls_loss, reg_loss


def box_iou(pred, gt):
    """IoU of matching rows of two (..., 4) tensors of x1, y1, x2, y2."""
    ix = (torch.min(pred[..., 2], gt[..., 2]) - torch.max(pred[..., 0], gt[..., 0])).clamp(min=0)
    iy = (torch.min(pred[..., 3], gt[..., 3]) - torch.max(pred[..., 1], gt[..., 1])).clamp(min=0)
    inter = ix * iy
    area = lambda r: (r[..., 2] - r[..., 0]).clamp(min=0) * (r[..., 3] - r[..., 1]).clamp(min=0)
    return inter / (area(pred) + area(gt) - inter + 1e-9)


def evaluate(model, data):
    model.eval()
    ious = []
    with torch.no_grad():
        for x, _, _, box in torch.utils.data.DataLoader(data, batch_size=64, num_workers=2):
            scores, boxes = model(x)
            best = scores[:, :, 1].argmax(1)
            b = boxes[torch.arange(len(best)), best].clamp(0, 1).numpy()
            for bb, g in zip(b, box.numpy()):
                ious.append(float(nets.iou_one(g, bb[None])[0]))
    model.train()
    ious = np.array(ious)
    return float(ious.mean()), float((ious > 0.7).mean())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", nargs="+", required=True)
    ap.add_argument("--val", required=True)
    ap.add_argument("--epochs", type=int, default=30)
    ap.add_argument("--epoch-images", type=int, default=14000, help="images per epoch for the schedule")
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--run", default="_runs/detector")
    ap.add_argument("--export", default="../models/detector")
    ap.add_argument("--resume", default="")
    ap.add_argument("--weights", type=float, nargs="+",
                    help="share of each --data folder in the batches (default: by its size)")
    ap.add_argument("--iou-scores", action="store_true",
                    help="train each positive anchor's score towards its predicted box's IoU")
    ap.add_argument("--workers", type=int, default=3, help="data loader processes")
    a = ap.parse_args()
    if a.weights and len(a.weights) != len(a.data):
        ap.error("--weights needs one share for each --data folder")
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    os.makedirs(a.run, exist_ok=True)
    model = nets.Detector()
    if a.resume:
        model.load_state_dict(torch.load(a.resume))
    val = DetData([a.val], a.seed, train=False)
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, weight_decay=1e-4)
    start = time.time()
    steps_total = a.epochs * a.epoch_images // a.batch
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, a.lr, total_steps=steps_total + 10, pct_start=0.05)
    epoch = 0
    while sched.last_epoch < steps_total:
        data = DetData(a.data, a.seed)  # the set may still be growing
        sampler = None
        if a.weights:  # each folder its share, whatever its size; an epoch is as many draws as images
            counts = {root: 0 for root in a.data}
            for root, _ in data.items:
                counts[root] += 1
            share = dict(zip(a.data, a.weights))
            w = [share[root] / counts[root] for root, _ in data.items]
            sampler = torch.utils.data.WeightedRandomSampler(w, len(w), replacement=True)
        loader = torch.utils.data.DataLoader(data, batch_size=a.batch, shuffle=sampler is None, sampler=sampler,
                                             num_workers=a.workers, drop_last=True, persistent_workers=False)
        tl = tr = 0.0
        n = 0
        for x, label, target, _ in loader:
            logits, deltas = model.raw(x)
            quality = None
            if a.iou_scores:
                with torch.no_grad():
                    pred = deltas * model.box_scale + model.box_base
                    gt = (target * model.box_scale + model.box_base)  # every row decodes to the label box
                    quality = box_iou(pred, gt)
            cl, rl = loss_fn(logits, deltas, label, target, quality)
            opt.zero_grad()
            (cl + rl).backward()
            opt.step()
            sched.step()
            if sched.last_epoch >= steps_total:
                break
            tl += cl.item()
            tr += rl.item()
            n += 1
        miou, hit = evaluate(model, val)
        print("epoch %d  %d images  cls %.4f  reg %.4f  val mean IoU %.3f  IoU>0.7 %.3f  %.0fs" %
              (epoch, len(data), tl / n, tr / n, miou, hit, time.time() - start), flush=True)
        torch.save(model.state_dict(), os.path.join(a.run, "detector.pt"))
        export(model, a.export)
        epoch += 1


def export(model, stem):
    model.eval()
    folded = nets.fold_bn(model)
    dummy = torch.zeros(1, 3, 300, 300)
    ops, size = nets.export_pair(folded, dummy, stem, ["scores", "boxes"])
    diffs = nets.verify_with_opencv(stem + ".onnx", model, [torch.randn(1, 3, 300, 300) * 0.5], ["scores", "boxes"])
    print("exported %s.onnx (%d bytes, ops %s), OpenCV vs torch max diff %s" % (stem, size, ops, diffs), flush=True)
    model.train()


if __name__ == "__main__":
    main()
