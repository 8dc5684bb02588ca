"""The three networks, the input normalisations they are trained for, and export helpers."""
import hashlib
import json
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

# ----------------------------------------------------------------------------- normalisation
# The library feeds RGB planes; these match its preprocessing exactly.
DET_OFFSET, DET_SCALE = 127.0, 0.0078125
SEG_MEAN = np.array([122.67891693115234, 116.66876983642578, 104.00698852539062], np.float32)


def det_normalise(rgb_u8):
    """HxWx3 RGB uint8 -> 3xHxW float32, (v - 127) / 128."""
    return ((rgb_u8.astype(np.float32) - DET_OFFSET) * DET_SCALE).transpose(2, 0, 1)


def seg_normalise(rgb_u8):
    """HxWx3 RGB uint8 -> 3xHxW float32, (v - mean) / 255."""
    return ((rgb_u8.astype(np.float32) - SEG_MEAN) / 255.0).transpose(2, 0, 1)


def conv_bn(cin, cout, k=3, s=1, groups=1):
    return nn.Sequential(nn.Conv2d(cin, cout, k, s, k // 2, groups=groups, bias=False),
                         nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


def dw_sep(cin, cout, s=1):
    return nn.Sequential(conv_bn(cin, cin, 3, s, groups=cin), conv_bn(cin, cout, 1))


# ----------------------------------------------------------------------------- detector

DET_FEATURES = [19, 10, 5, 3, 2, 1]
DET_ANCHORS = 6
DET_VARIANCE = 0.2


def det_anchors():
    """Anchors as (x1, y1, x2, y2) fractions, in the order the heads emit them (3000)."""
    scales = [0.1, 0.22, 0.38, 0.56, 0.75, 0.95, 1.1]
    out = []
    for k, f in enumerate(DET_FEATURES):
        s, s2 = scales[k], math.sqrt(scales[k] * scales[k + 1])
        shapes = [(s, s), (s2, s2), (s * 1.414, s / 1.414), (s / 1.414, s * 1.414),
                  (s * 1.9, s / 1.9), (s / 1.9, s * 1.9)]
        for i in range(f):
            for j in range(f):
                cx, cy = (j + 0.5) / f, (i + 0.5) / f
                for w, h in shapes:
                    out.append([cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2])
    a = np.array(out, np.float32)
    assert a.shape[0] == 3000
    return a


def head(cin, cout):
    """A prediction head: depthwise 3 x 3, then 1 x 1 to the outputs."""
    return nn.Sequential(conv_bn(cin, cin, 3, 1, groups=cin), nn.Conv2d(cin, cout, 1))


class Detector(nn.Module):
    """Single-shot label detector; boxes are decoded inside the network."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Sequential(conv_bn(3, 8, 3, 2), dw_sep(8, 16, 2), dw_sep(16, 16),
                                  dw_sep(16, 32, 2), dw_sep(32, 32), dw_sep(32, 64, 2), dw_sep(64, 64))
        self.down = nn.ModuleList([dw_sep(64, 96, 2), dw_sep(96, 96, 2), dw_sep(96, 64, 2),
                                   dw_sep(64, 64, 2), dw_sep(64, 64, 2)])
        chans = [64, 96, 96, 64, 64, 64]
        self.cls = nn.ModuleList([head(c, DET_ANCHORS * 2) for c in chans])
        self.reg = nn.ModuleList([head(c, DET_ANCHORS * 4) for c in chans])
        a = torch.from_numpy(det_anchors())
        wh = torch.stack([a[:, 2] - a[:, 0], a[:, 3] - a[:, 1]] * 2, 1) * DET_VARIANCE
        self.register_buffer("box_scale", wh[None])
        self.register_buffer("box_base", a[None])

    def raw(self, x):
        f = self.stem(x)
        feats = [f]
        for d in self.down:
            f = d(f)
            feats.append(f)
        logits, deltas = [], []
        for f, n, c, r in zip(feats, DET_FEATURES, self.cls, self.reg):
            logits.append(c(f).permute(0, 2, 3, 1).reshape(x.shape[0], n * n * DET_ANCHORS, 2))
            deltas.append(r(f).permute(0, 2, 3, 1).reshape(x.shape[0], n * n * DET_ANCHORS, 4))
        return torch.cat(logits, 1), torch.cat(deltas, 1)

    def forward(self, x):
        logits, deltas = self.raw(x)
        return torch.softmax(logits, -1), deltas * self.box_scale + self.box_base


def det_encode(gt, anchors):
    """Regression targets of gt (x1,y1,x2,y2) against every anchor."""
    wh = np.stack([anchors[:, 2] - anchors[:, 0], anchors[:, 3] - anchors[:, 1]] * 2, 1) * DET_VARIANCE
    return (gt[None] - anchors) / wh


def iou_one(box, anchors):
    ix = np.clip(np.minimum(box[2], anchors[:, 2]) - np.maximum(box[0], anchors[:, 0]), 0, None)
    iy = np.clip(np.minimum(box[3], anchors[:, 3]) - np.maximum(box[1], anchors[:, 1]), 0, None)
    inter = ix * iy
    area = (box[2] - box[0]) * (box[3] - box[1])
    areas = (anchors[:, 2] - anchors[:, 0]) * (anchors[:, 3] - anchors[:, 1])
    return inter / (area + areas - inter + 1e-9)


# ----------------------------------------------------------------------------- segmentation

class Segmenter(nn.Module):
    """Barcode region segmentation: shrunk-region probability at input size, 32-channel neck at 1/4.

    Cheap at full size: a 4 x 4 stride-4 convolution goes straight to a quarter of the input, the
    head is one 1 x 1 convolution there, and the sigmoid runs before the upsampling. The pyramid
    stops at 1/16, so that the smallest input, 32 rows, still gives maps of two rows: no layer sees
    a single-row map."""

    def __init__(self, aux_classes=3):
        super().__init__()
        patchify = nn.Sequential(nn.Conv2d(3, 16, 4, 4, 0, bias=False), nn.BatchNorm2d(16), nn.ReLU(inplace=True))
        self.c2 = nn.Sequential(patchify)
        self.c3 = nn.Sequential(dw_sep(16, 32, 2), dw_sep(32, 32))
        self.c4 = nn.Sequential(dw_sep(32, 64, 2), dw_sep(64, 64), dw_sep(64, 64))
        self.l2, self.l3, self.l4 = conv_bn(16, 32, 1), conv_bn(32, 32, 1), conv_bn(64, 32, 1)
        self.neck = conv_bn(32, 32, 3, 1, groups=32)
        self.head = nn.Sequential(nn.Conv2d(32, 1, 1))
        # training only: which kind of symbol a pixel belongs to, read linearly from the neck
        self.aux = nn.Conv2d(32, aux_classes, 1)

    @staticmethod
    def up(x, scale=2.0):
        return F.interpolate(x, scale_factor=scale, mode="bilinear", align_corners=False)

    def features(self, x):
        c2 = self.c2(x)
        c3 = self.c3(c2)
        c4 = self.c4(c3)
        p = self.l4(c4)
        p = self.l3(c3) + self.up(p)
        p = self.l2(c2) + self.up(p)
        return self.neck(p)

    def forward(self, x):
        """Probability at input size and the neck."""
        neck = self.features(x)
        return self.up(torch.sigmoid(self.head(neck)), 4.0), neck


# ----------------------------------------------------------------------------- classifier

class RegionClassifier(nn.Module):
    """Two logits for a 32 x 15 x 15 patch of neck features: 0 = Code 128, 1 = anything else."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(conv_bn(32, 48, 3), conv_bn(48, 64, 3, 2), conv_bn(64, 64, 3, 2),
                                  nn.Conv2d(64, 64, 4), nn.ReLU(inplace=True), nn.Conv2d(64, 2, 1))

    def forward(self, x):
        return self.body(x).reshape(x.shape[0], 2)


# ----------------------------------------------------------------------------- geometry shared with the library

def quad_sample_grid(quad, rows, cols, S=15):
    """The library's sampling grid: a 15 x 15 square mapped perspectively onto quad."""
    import cv2
    src = np.float32([[0, 0], [S, 0], [S, S], [0, S]])
    M = cv2.getPerspectiveTransform(src, np.float32(quad))
    grid = np.zeros((S, S, 2), np.float32)
    for i in range(S):
        for j in range(S):
            X = (M[0, 1] * i + M[0, 0] * j) + M[0, 2]
            Y = (M[1, 1] * i + M[1, 0] * j) + M[1, 2]
            W = (M[2, 1] * i + M[2, 0] * j) + M[2, 2]
            x = np.float32(np.float32(X) / np.float32(W)) / np.float32(cols)
            y = np.float32(np.float32(Y) / np.float32(W)) / np.float32(rows)
            x = x if x >= 0 else np.float32(0)
            y = y if y >= 0 else np.float32(0)
            x, y = min(x, np.float32(1)), min(y, np.float32(1))
            grid[i, j] = ((x + x) - 1, (y + y) - 1)
    return grid


def sample_patch(neck, quad, rows, cols):
    """neck: 1x32xhxw tensor -> 32x15x15 patch, bilinear with aligned corners, zeros outside."""
    g = torch.from_numpy(quad_sample_grid(quad, rows, cols))[None]
    return F.grid_sample(neck[:, :32], g, mode="bilinear", padding_mode="zeros", align_corners=True)[0]


# ----------------------------------------------------------------------------- export

def fold_bn(model):
    """Folds every BatchNorm into the convolution before it (eval mode)."""
    import copy
    model = copy.deepcopy(model).eval()

    def fold(seq):
        for name, mod in list(seq.named_children()):
            if isinstance(mod, nn.Sequential) and len(mod) >= 2 and isinstance(mod[0], nn.Conv2d) \
                    and isinstance(mod[1], nn.BatchNorm2d):
                conv, bn = mod[0], mod[1]
                w = conv.weight.detach()
                std = torch.sqrt(bn.running_var + bn.eps)
                scale = bn.weight.detach() / std
                b = conv.bias.detach() if conv.bias is not None else torch.zeros_like(bn.running_mean)
                new = nn.Conv2d(conv.in_channels, conv.out_channels, conv.kernel_size, conv.stride, conv.padding,
                                groups=conv.groups, bias=True)
                new.weight.data = w * scale[:, None, None, None]
                new.bias.data = (b - bn.running_mean) * scale + bn.bias.detach()
                layers = [new] + list(mod.children())[2:]
                setattr(seq, name, nn.Sequential(*layers))
            else:
                fold(mod)
    fold(model)
    return model


def export_pair(model, dummy, path_stem, outputs, dynamic_hw=False):
    """Writes <stem>.onnx and <stem>.json (the model-pair manifest)."""
    import onnx
    onnx_path = path_stem + ".onnx"
    torch.onnx.export(model, dummy, onnx_path, opset_version=11, input_names=["input"], output_names=outputs,
                      do_constant_folding=True,
                      dynamic_axes=({"input": {2: "h", 3: "w"}} if dynamic_hw else None))
    m = onnx.load(onnx_path)
    ops = sorted({n.op_type for n in m.graph.node})
    assert "Identity" not in ops and "Shape" not in ops, ops
    data = open(onnx_path, "rb").read()
    manifest = {"format": "onnx", "sha256": hashlib.sha256(data).hexdigest(),
                "input": {"name": "input", "shape": list(dummy.shape)}, "outputs": outputs}
    with open(path_stem + ".json", "w") as f:
        json.dump(manifest, f)
        f.write("\n")
    return ops, len(data)


def verify_with_opencv(onnx_path, model, inputs, outputs):
    """Runs the export in OpenCV's dnn and returns the largest difference from torch per output."""
    import cv2
    net = cv2.dnn.readNetFromONNX(onnx_path)
    diffs = []
    for x in inputs:
        net.setInput(x.numpy())
        got = net.forward(outputs)
        with torch.no_grad():
            ref = model(x)
        ref = ref if isinstance(ref, (tuple, list)) else [ref]
        diffs.append([float(np.abs(g.reshape(r.shape) - r.numpy()).max()) for g, r in zip(got, ref)])
    return diffs
