"""A Python replica of the library's recognition pipeline over the exported networks
(OpenCV dnn), used to mine classifier samples and to measure the model set."""
import re

import cv2
import numpy as np

import nets

ACCEPT = re.compile(r"^[0-9a-zA-Z\-]{6,32}$")


# ----------------------------------------------------------------------------- detector

def ssd_detect(net, image):
    rgb = cv2.cvtColor(image, cv2.COLOR_BGR2RGB)
    x = nets.det_normalise(cv2.resize(rgb, (300, 300), interpolation=cv2.INTER_LINEAR))[None]
    net.setInput(x)
    scores, boxes = net.forward(["scores", "boxes"])
    scores = scores.reshape(-1, 2)[:, 1]
    boxes = np.clip(boxes.reshape(-1, 4), 0.0, 1.0)
    order = np.argsort(-scores, kind="stable")
    suppressed = np.zeros(len(scores), bool)
    kept = []
    for k, i in enumerate(order):
        if k >= 200 or scores[i] < np.float32(0.1):
            break
        if suppressed[i]:
            continue
        kept.append(i)
        rest = order[k + 1:]
        b = boxes[rest]
        iw = np.maximum(0, np.minimum(boxes[i, 2], b[:, 2]) - np.maximum(boxes[i, 0], b[:, 0]))
        ih = np.maximum(0, np.minimum(boxes[i, 3], b[:, 3]) - np.maximum(boxes[i, 1], b[:, 1]))
        inter = iw * ih
        union = (boxes[i, 2] - boxes[i, 0]) * (boxes[i, 3] - boxes[i, 1]) + (b[:, 2] - b[:, 0]) * (b[:, 3] - b[:, 1]) - inter
        with np.errstate(invalid="ignore", divide="ignore"):
            suppressed[rest[inter / union > 0.45]] = True
    h, w = image.shape[:2]
    out = [[int(boxes[k, 0] * w), int(boxes[k, 1] * h), int(boxes[k, 2] * w), int(boxes[k, 3] * h)] for k in kept]
    return out, [float(scores[k]) for k in kept]


def label_crop_box(image, boxes):
    rows, cols = image.shape[:2]
    for b in boxes:  # best score first; the first of positive area wins
        if (b[2] - b[0]) * (b[3] - b[1]) > 0:
            l, t, r, bt = b
            w, h = r - l, bt - t
            l2, t2, r2, b2 = int(l - w * 0.05), int(t - h * 0.05), int(r + w * 0.05), int(bt + h * 0.05)
            return [min(max(l2, 0), cols), min(max(t2, 0), rows), min(max(r2, 0), cols), min(max(b2, 0), rows)]
    return None


# ----------------------------------------------------------------------------- regions

def db_input(image):
    rgb = cv2.cvtColor(image, cv2.COLOR_BGR2RGB)
    rows, cols = rgb.shape[:2]
    w, h = db_size(cols, rows)
    if min(w, h) < 32:
        return None
    return nets.seg_normalise(cv2.resize(rgb, (w, h), interpolation=cv2.INTER_LINEAR))[None]


def db_size(cols, rows):
    f = np.float32
    if rows > cols:
        return int(f(f(cols) * (f(576) / f(rows))) * f(0.03125)) * 32, 576
    return 576, int(f(f(rows) * (f(576) / f(cols))) * f(0.03125)) * 32


def box_score(prob, contour):
    H, W = prob.shape
    x, y, w, h = cv2.boundingRect(contour)
    l, t, r, b = max(x, 0), max(y, 0), min(x + w, W - 1), min(y + h, H - 1)
    mask = np.zeros((b - t + 1, r - l + 1), np.uint8)
    cv2.fillPoly(mask, [contour.reshape(-1, 2) - [l, t]], 1)
    return cv2.mean(prob[t:b + 1, l:r + 1], mask)[0]


def unclip(box, ratio=1.2):
    area = cv2.contourArea(box)
    peri = cv2.arcLength(box, True)
    if peri <= 2 ** -23 or area < 200:
        return None
    d = area * ratio / peri
    P = np.round(box).astype(np.int64)  # half to even, as rint
    A, B = [], []
    for i in range(4):
        dx, dy = P[i] - P[i - 1]
        length = np.sqrt(float(dx * dx + dy * dy))
        if length == 0:
            return None
        k = np.float32(d / length)
        off = np.float32([dy * k, -dx * k])
        A.append(P[i].astype(np.float32) + off)
        B.append(P[i - 1].astype(np.float32) + off)
    out = []
    for i in range(4):
        j = (i + 1) % 4
        ui, uj = B[i] - A[i], B[j] - A[j]
        cos = float(np.dot(ui, uj)) / (np.linalg.norm(ui.astype(np.float64)) * np.linalg.norm(uj.astype(np.float64)))
        if abs(cos) > 0.7:
            out.append((B[i] + A[j]) * 0.5)
        else:
            cross = lambda a, b: float(a[0]) * float(b[1]) - float(a[1]) * float(b[0])
            t = cross(A[j] - A[i], uj) / cross(ui, uj)
            out.append(A[i] + t * ui)
    return np.float32(out)


def order_quad_points(q):
    q = [tuple(int(v) for v in p) for p in q]
    s = [p[0] + p[1] for p in q]
    i0 = int(np.argmin(s))
    r = [q[(i0 + k) % 4] for k in range(4)]
    d01 = (r[0][0] - r[1][0]) ** 2 + (r[0][1] - r[1][1]) ** 2
    d03 = (r[0][0] - r[3][0]) ** 2 + (r[0][1] - r[3][1]) ** 2
    if d01 > d03:
        return r
    if r[0][0] > r[3][0]:
        return [r[3], r[0], r[1], r[2]]
    return [r[1], r[2], r[3], r[0]]


def db_postprocess(prob, cols, rows):
    H, W = prob.shape
    binary = (prob > np.float32(0.15)).astype(np.uint8) * 255
    ry, rx = np.float32(rows) / np.float32(H), np.float32(cols) / np.float32(W)
    contours, _ = cv2.findContours(binary, cv2.RETR_LIST, cv2.CHAIN_APPROX_SIMPLE)
    quads, scores = [], []
    for c in contours[:1000]:
        score = np.float32(box_score(prob, c))
        if np.float32(0.15) > score:
            continue
        pts = c.reshape(-1, 2).astype(np.float32)
        mapped = np.stack([np.trunc(pts[:, 0] * rx), np.trunc(pts[:, 1] * ry)], 1).astype(np.float32)
        box = cv2.boxPoints(cv2.minAreaRect(mapped))
        exp = unclip(box)
        if exp is None:
            continue
        (cx, cy), (w, h), ang = cv2.minAreaRect(exp)
        if w >= h:
            w = np.float32(w) / np.float32(10) + np.float32(w)
        else:
            h = np.float32(h) / np.float32(10) + np.float32(h)
        pts4 = np.trunc(cv2.boxPoints(((cx, cy), (w, h), ang))).astype(np.int64)
        quads.append(order_quad_points(pts4))
        scores.append(float(score))
    return quads, scores


def detect_regions(seg_net, cls_net, image):
    """Quads (crop pixels), probabilities {p0, p1}, and the raw network outputs."""
    x = db_input(image)
    if x is None:
        return [], [], None, None
    seg_net.setInput(x)
    out, neck = seg_net.forward(["out", "neck_out"])
    rows, cols = image.shape[:2]
    quads, _ = db_postprocess(out[0, 0], cols, rows)
    probs = []
    if quads:
        import torch
        neck_t = torch.from_numpy(neck)
        for q in quads:
            patch = nets.sample_patch(neck_t, q, rows, cols).numpy()[None]
            cls_net.setInput(patch)
            logit = cls_net.forward(["out"])[0].reshape(-1)
            e = np.exp(logit[:2].astype(np.float64)).astype(np.float32)
            probs.append(e / (e[0] + e[1]))
    return quads, probs, out, neck


def crop_quad(image, q):
    q = np.float32(q)
    d01, d23 = np.sum((q[0] - q[1]) ** 2), np.sum((q[2] - q[3]) ** 2)
    d12, d03 = np.sum((q[1] - q[2]) ** 2), np.sum((q[0] - q[3]) ** 2)
    w, h = int(np.sqrt(max(d01, d23))), int(np.sqrt(max(d12, d03)))
    if w <= 0 or h <= 0:
        return None
    M = cv2.getPerspectiveTransform(q, np.float32([[0, 0], [w, 0], [w, h], [0, h]]))
    return cv2.warpPerspective(image, M, (w, h), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                               borderValue=(0, 0, 0, 0))


# ----------------------------------------------------------------------------- decoding

def decode(crop):
    """zxing-cpp first, then zbar, Code 128 only; the first text of each."""
    import zxingcpp
    from pyzbar import pyzbar
    gray = cv2.cvtColor(crop, cv2.COLOR_BGR2GRAY)
    texts = []
    try:
        r = zxingcpp.read_barcode(gray, formats=zxingcpp.BarcodeFormat.Code128)
        if r is not None and r.valid:
            texts.append(r.text)
    except Exception:
        pass
    if texts and ACCEPT.match(texts[0]):
        return texts[0]
    r = pyzbar.decode(gray, symbols=[pyzbar.ZBarSymbol.CODE128])
    if r:
        t = r[0].data.decode("utf-8", "replace")
        if ACCEPT.match(t):
            return t
    return None


def run(det_net, seg_net, cls_net, image):
    """Returns (text or None, info dict)."""
    boxes, _ = ssd_detect(det_net, image)
    box = label_crop_box(image, boxes)
    info = {"box": box}
    if box is None:
        return None, info
    crop = image[box[1]:box[3], box[0]:box[2]]
    quads, probs, _, _ = detect_regions(seg_net, cls_net, crop)
    info["quads"], info["probs"] = quads, [p.tolist() for p in probs]
    crops = [crop_quad(crop, q) for q in quads]
    selected = [i for i, p in enumerate(probs) if p[0] > 0.5]
    info["selected"] = len(selected)
    sizes = [(c.shape[0] * c.shape[1] if c is not None else 0) for c in crops]
    for i in sorted(range(len(crops)), key=lambda k: -sizes[k]):
        if i in selected and crops[i] is not None:
            t = decode(crops[i])
            if t:
                return t, info
    return None, info


def load_nets(stem_dir):
    import os
    return [cv2.dnn.readNetFromONNX(os.path.join(stem_dir, n + ".onnx"))
            for n in ("detector", "segmentation", "classifier")]
