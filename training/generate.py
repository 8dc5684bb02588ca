#!/usr/bin/python3
"""Synthetic parcel photos with ground truth for the three networks.

Every sample is a shipping label (drawn here, with barcodes pre-rendered by the
`zint` CLI) warped onto a generated background and put through a camera model
(perspective, blur, noise, glare, shadow, uneven light, JPEG).

Modes:
  train  writes, per photo, the detector input (300 x 300, as the detector is
         fed) with the label box, and the label crop at the segmentation input
         size with the barcode quadrilaterals in that frame.
  eval   writes full-size photos and the expected waybill text.

Everything is derived from --seed, so a run can be repeated exactly.
"""
import argparse
import json
import math
import multiprocessing as mp
import os
import random
import string
import subprocess
import tempfile

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
FONTS = ["DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansCondensed.ttf",
         "DejaVuSansCondensed-Bold.ttf", "DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf",
         "DejaVuSerif.ttf", "DejaVuSerif-Bold.ttf"]
ALNUM = string.ascii_uppercase + string.digits

# Kinds of symbol. The segmentation outlines every 1-D one and the classifier selects them all:
# the decoders refuse what is not Code 128, so a wasted decode costs less than a lost waybill.
# "lin" is any other linear symbology (Code 39, Code 93, Interleaved 2 of 5, Codabar, UPC-A).
LINEAR_KINDS = ("c128", "ref", "ean", "lin")
# zint symbology numbers and a text maker for each "lin" symbology
OTHER_LINEAR = [("8", lambda rng: "".join(rng.choice(ALNUM) for _ in range(rng.randint(5, 14)))),
                ("25", lambda rng: "".join(rng.choice(ALNUM) for _ in range(rng.randint(5, 14)))),
                ("3", lambda rng: "".join(rng.choice(string.digits) for _ in range(2 * rng.randint(3, 9)))),
                ("18", lambda rng: "A" + "".join(rng.choice(string.digits) for _ in range(rng.randint(6, 14))) + "B"),
                ("34", lambda rng: "".join(rng.choice(string.digits) for _ in range(11)))]

_POOL = None
_FONT_CACHE = {}


def font(rng, size, bold=None, mono=None):
    names = FONTS
    if bold is not None:
        names = [n for n in names if ("Bold" in n) == bold]
    if mono is not None:
        names = [n for n in names if ("Mono" in n) == mono] or names
    name = names[rng.randrange(len(names))]
    key = (name, int(size))
    if key not in _FONT_CACHE:
        _FONT_CACHE[key] = ImageFont.truetype(os.path.join(FONT_DIR, name), int(size))
    return _FONT_CACHE[key]


# ----------------------------------------------------------------------------- texts

def waybill_text(rng):
    """A text that the acceptance check passes: 6 to 32 of [0-9A-Za-z-]."""
    style = rng.random()
    if style < 0.3:
        return "1Z" + "".join(rng.choice(ALNUM) for _ in range(16))
    if style < 0.55:
        return "".join(rng.choice(string.digits) for _ in range(rng.randint(6, 32)))
    if style < 0.7:
        return ("".join(rng.choice(string.ascii_uppercase) for _ in range(2)) +
                "".join(rng.choice(string.digits) for _ in range(rng.randint(8, 20))) +
                "".join(rng.choice(string.ascii_uppercase) for _ in range(rng.randint(0, 2))))
    if style < 0.85:
        parts = ["".join(rng.choice(ALNUM) for _ in range(rng.randint(2, 7)))
                 for _ in range(rng.randint(2, 4))]
        t = "-".join(parts)
        return t[:32] if len(t) >= 6 else t + "123456"[: 6 - len(t)]
    chars = string.ascii_letters + string.digits + "-"
    return "".join(rng.choice(chars) for _ in range(rng.randint(6, 32)))


def refused_text(rng):
    """A Code 128 text that the acceptance check refuses (spaces, other signs)."""
    style = rng.random()
    if style < 0.5:
        return "%s %d %d-%d" % ("".join(rng.choice(string.ascii_uppercase) for _ in range(2)),
                                rng.randint(100, 999), rng.randint(1, 9), rng.randint(10, 99))
    if style < 0.75:
        return " ".join("".join(rng.choice(ALNUM) for _ in range(rng.randint(2, 5)))
                        for _ in range(rng.randint(2, 4)))
    if style < 0.9:
        return "%d/%d.%s" % (rng.randint(10, 9999), rng.randint(1, 99), rng.choice(ALNUM) * 2)
    return "".join(rng.choice(string.digits) for _ in range(rng.randint(2, 5)))  # too short


def grouped(text, rng):
    if rng.random() < 0.4:
        return text
    out, i = [], 0
    while i < len(text):
        n = rng.randint(2, 4)
        out.append(text[i:i + n])
        i += n
    return " ".join(out)


def word(rng, lo=3, hi=9):
    return "".join(rng.choice(string.ascii_uppercase) for _ in range(rng.randint(lo, hi)))


def text_line(rng):
    style = rng.random()
    if style < 0.3:
        return " ".join(word(rng) for _ in range(rng.randint(1, 4)))
    if style < 0.55:
        return "%d %s %s" % (rng.randint(1, 9999), word(rng), rng.choice(["ST", "AVE", "RD", "PKY", "BLVD"]))
    if style < 0.75:
        return "%s %s %05d" % (word(rng), rng.choice(["TX", "CA", "AZ", "NY", "WA"]), rng.randint(0, 99999))
    if style < 0.9:
        return "".join(rng.choice(ALNUM + "  ") for _ in range(rng.randint(4, 22)))
    return word(rng).capitalize() + " " + word(rng).capitalize()


# ----------------------------------------------------------------------------- symbol pool

def zint(args, data):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "s.png")
        subprocess.run(["zint"] + args + ["--scale=0.5", "-o", path, "-d", data],
                       check=True, capture_output=True)
        img = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    return img


def build_pool(seed, n_c128=500, n_ref=150, n_2d=40):
    """Symbols at one pixel per module, rendered once per run."""
    rng = random.Random(seed * 7919 + 17)
    pool = {"c128": [], "ref": [], "ean": [], "lin": [], "qr": [], "dm": [], "aztec": [], "maxi": [],
            "pdf417": []}
    for _ in range(n_c128):
        t = waybill_text(rng)
        pool["c128"].append((t, zint(["-b", "20", "--notext", "--height=1", "--whitesp=0"], t)[0]))
    for _ in range(n_ref):
        t = refused_text(rng)
        pool["ref"].append((t, zint(["-b", "20", "--notext", "--height=1", "--whitesp=0"], t)[0]))
    for _ in range(n_2d):
        t = "".join(rng.choice(string.digits) for _ in range(12))
        pool["ean"].append((t, zint(["-b", "13", "--notext", "--whitesp=0"], t)))
        long_text = " ".join(text_line(rng) for _ in range(rng.randint(1, 4)))
        pool["qr"].append((long_text, zint(["-b", "58"], long_text)))
        pool["dm"].append((long_text, zint(["-b", "71"], long_text)))
        pool["aztec"].append((long_text, zint(["-b", "92"], long_text)))
        pool["maxi"].append((long_text[:60], zint(["-b", "57"], long_text[:60])))
        pool["pdf417"].append((long_text, zint(["-b", "55"], long_text)))
        for number, make in OTHER_LINEAR:
            t = make(rng)
            pool["lin"].append((t, zint(["-b", number, "--notext", "--height=1", "--whitesp=0"], t)[0]))
    return pool


# ----------------------------------------------------------------------------- label drawing

class Label:
    """A label canvas growing block by block; symbols are recorded as quads."""

    def __init__(self, rng, width):
        self.rng = rng
        self.w = width
        self.blocks = []  # (image RGB uint8, symbols [(kind, text, x0, y0, x1, y1)])
        tint = rng.random()
        if tint < 0.65:
            v = rng.randint(236, 255)
            self.paper = (v, v, v)
        else:
            base = [rng.randint(215, 255) for _ in range(3)]
            self.paper = tuple(base)
        self.ink = tuple([rng.randint(0, 45)] * 3) if rng.random() < 0.85 else (
            rng.randint(0, 60), rng.randint(0, 60), rng.randint(40, 110))

    def canvas(self, h):
        return Image.new("RGB", (self.w, int(h)), self.paper)

    def add(self, img, symbols=()):
        self.blocks.append((img, list(symbols)))

    def render(self, tight=False):
        m = self.rng.randint(2, 14) if tight else self.rng.randint(8, 40)
        gap = [self.rng.randint(6, 30) for _ in self.blocks]
        h = 2 * m + sum(b[0].height for b in self.blocks) + sum(gap)
        out = Image.new("RGB", (self.w + 2 * m, h), self.paper)
        y = m
        syms = []
        for (img, symbols), g in zip(self.blocks, gap):
            out.paste(img, (m, y))
            for kind, text, x0, y0, x1, y1 in symbols:
                syms.append((kind, text, [[x0 + m, y0 + y], [x1 + m, y0 + y], [x1 + m, y1 + y], [x0 + m, y1 + y]]))
            y += img.height + g
        arr = np.asarray(out).copy()
        if not tight and self.rng.random() < 0.5:  # printed border
            t = self.rng.randint(1, 4)
            cv2.rectangle(arr, (t, t), (arr.shape[1] - t - 1, arr.shape[0] - t - 1), self.ink, t)
        return arr, syms


def paste_bars(arr, modules, x, y, k, h, ink):
    """Draws a 1-D pattern (0 = bar) at integer module width k."""
    bars = np.repeat(modules < 128, k)
    region = arr[y:y + h, x:x + bars.size]
    region[:, bars[: region.shape[1]]] = ink
    return x + bars.size


def paste_matrix(arr, sym, x, y, k, ink):
    big = np.repeat(np.repeat(sym < 128, k, axis=0), k, axis=1)
    region = arr[y:y + big.shape[0], x:x + big.shape[1]]
    big = big[: region.shape[0], : region.shape[1]]
    region[big] = ink
    return big.shape[1], big.shape[0]


def block_text(lab, n=None, size=None):
    rng = lab.rng
    n = n or rng.randint(1, 5)
    size = size or rng.randint(16, 38)
    f = font(rng, size)
    img = lab.canvas(n * (size + 6) + 4)
    d = ImageDraw.Draw(img)
    x = rng.randint(0, lab.w // 5)
    for i in range(n):
        d.text((x, 2 + i * (size + 6)), text_line(rng), fill=lab.ink, font=f)
    lab.add(img)


def block_rule(lab):
    t = lab.rng.randint(2, 10)
    img = lab.canvas(t)
    ImageDraw.Draw(img).rectangle([0, 0, lab.w, t], fill=lab.ink)
    lab.add(img)


def block_band(lab):
    rng = lab.rng
    h = rng.randint(40, 100)
    img = lab.canvas(h)
    d = ImageDraw.Draw(img)
    colour = rng.choice([(30, 50, 110), (20, 20, 20), (120, 20, 20), (30, 90, 40)])
    d.rectangle([0, 0, int(lab.w * rng.uniform(0.7, 1.0)), h], fill=colour)
    f = font(rng, int(h * 0.55), bold=rng.random() < 0.5)
    d.text((12, int(h * 0.18)), " ".join(word(rng, 2, 6).capitalize() for _ in range(rng.randint(1, 4))),
           fill=(250, 250, 250), font=f)
    if rng.random() < 0.6:
        d.text((lab.w - int(h * 0.8), int(h * 0.1)), str(rng.randint(1, 9)), fill=lab.ink,
               font=font(rng, int(h * 0.75), bold=True))
    lab.add(img)


def block_code128(lab, text, modules, main, big=False, kind=None):
    """A Code 128 (or, with kind, another 1-D pattern) with optional human-readable text beneath.
    big: the symbol fills most of the label's width, with tall bars and big digits under them."""
    rng = lab.rng
    m = modules.size
    quiet = 10
    if main:
        frac = rng.uniform(0.85, 0.98) if big else rng.uniform(0.7, 0.95)
        k = max(2, min(8 if big else 5, int(lab.w * frac / (m + 2 * quiet))))
    else:
        k = max(1, min(4 if big else 3, int(lab.w * rng.uniform(0.3, 0.6 if not big else 0.9) / (m + 2 * quiet))))
    width = m * k
    if width + 2 * quiet * k > lab.w:
        return False
    if big:
        bh = int(width * rng.uniform(0.18, 0.5))
        fs = int(min(max(width * rng.uniform(0.035, 0.09), 18), 120))
    else:
        bh = int(width * rng.uniform(0.12, 0.3)) if main else int(width * rng.uniform(0.12, 0.28))
        fs = rng.randint(14, 30)
    bh = max(bh, 30)
    show = rng.random() < (0.9 if big else 0.8)
    h = bh + (int(fs * 1.2) + 10 if show else 0) + (fs if show and main and rng.random() < 0.5 else 0)
    img = lab.canvas(h + 4)
    arr = np.asarray(img).copy()
    free = lab.w - width - 2 * quiet * k
    x = quiet * k + (free // 2 if rng.random() < 0.6 else rng.randint(0, free))
    paste_bars(arr, modules, x, 2, k, bh, lab.ink)
    img = Image.fromarray(arr)
    if show:
        d = ImageDraw.Draw(img)
        f = font(rng, fs, bold=True if big and rng.random() < 0.6 else None)
        tx = x + (rng.randint(0, max(1, width // 8)) if big else width // 4)
        d.text((tx, bh + 6), grouped(text, rng), fill=lab.ink, font=f)
        if h > bh + int(fs * 1.2) + 10:
            d.text((x + width // 3, bh + int(fs * 1.2) + 10),
                   rng.choice(["TRACKING NUMBER", "WAYBILL", "REF", "AWB", "TRACKING #", "SHIPMENT"]),
                   fill=lab.ink, font=font(rng, max(10, fs // 2)))
    kind = kind or ("c128" if main else "ref")
    lab.add(img, [(kind, text, x, 2, x + width, 2 + bh)])
    return True


def block_linear(lab, big=False):
    """Another linear symbology (Code 39, Code 93, Interleaved 2 of 5, Codabar, UPC-A)."""
    text, mods = _POOL["lin"][lab.rng.randrange(len(_POOL["lin"]))]
    block_code128(lab, text, mods, False, big=big, kind="lin")


def block_table(lab):
    """A table of part numbers and headings: bold print in rows, a segmentation negative."""
    rng = lab.rng
    rows, cols = rng.randint(2, 6), rng.randint(2, 4)
    fs = rng.randint(14, 40)
    rh = int(fs * 1.5)
    img = lab.canvas(rows * rh + 6)
    d = ImageDraw.Draw(img)
    cw = lab.w // cols
    ruled = rng.random() < 0.6
    for r in range(rows):
        f = font(rng, fs, bold=r == 0 or rng.random() < 0.3, mono=rng.random() < 0.4)
        for c in range(cols):
            cell = rng.choice([word(rng, 2, 8), "%s-%04d" % (word(rng, 2, 3), rng.randint(0, 9999)),
                               str(rng.randint(1, 99999)), "".join(rng.choice(ALNUM) for _ in range(rng.randint(4, 10)))])
            d.text((c * cw + 6, 3 + r * rh + fs // 5), cell, fill=lab.ink, font=f)
            if ruled:
                d.rectangle([c * cw, 2 + r * rh, (c + 1) * cw - 1, 2 + (r + 1) * rh], outline=lab.ink,
                            width=rng.randint(1, 3))
        if r == 0 and rng.random() < 0.4:  # a dark heading row with white print
            d.rectangle([0, 2, lab.w, 2 + rh], fill=lab.ink)
            for c in range(cols):
                d.text((c * cw + 6, 3 + fs // 5), word(rng, 3, 8), fill=lab.paper, font=f)
    lab.add(img)


def matrix_symbol(lab, rng, kinds=("qr", "maxi", "dm", "aztec")):
    kind = rng.choice(kinds)
    text, sym = _POOL[kind][rng.randrange(len(_POOL[kind]))]
    return kind, text, sym


def block_header(lab):
    """2-D code on the left, big text and a refused Code 128 on the right."""
    rng = lab.rng
    kind, text, sym = matrix_symbol(lab, rng)
    side = int(lab.w * rng.uniform(0.18, 0.32))
    k = max(1, side // max(sym.shape))
    h = max(sym.shape[0] * k, int(lab.w * 0.2)) + 8
    img = lab.canvas(h)
    arr = np.asarray(img).copy()
    sw, sh = paste_matrix(arr, sym, 4, 4, k, lab.ink)
    syms = [(kind, text, 4, 4, 4 + sw, 4 + sh)]
    img = Image.fromarray(arr)
    d = ImageDraw.Draw(img)
    xr = sw + 20
    if rng.random() < 0.7:
        d.line([(xr, 0), (xr, h)], fill=lab.ink, width=rng.randint(1, 4))
    fs = int(h * rng.uniform(0.22, 0.35))
    d.text((xr + 12, 4), refused_text(rng) if rng.random() < 0.7 else word(rng, 2, 8), fill=lab.ink,
           font=font(rng, fs))
    if rng.random() < 0.8:
        rtext, rmods = _POOL["ref"][rng.randrange(len(_POOL["ref"]))]
        avail = lab.w - xr - 40
        k2 = max(1, min(3, avail // (rmods.size + 4)))
        if rmods.size * k2 <= avail:
            arr = np.asarray(img).copy()
            y0 = fs + 16
            bh = min(h - y0 - 4, int(rmods.size * k2 * rng.uniform(0.15, 0.3)))
            if bh >= 16:
                paste_bars(arr, rmods, xr + 24, y0, k2, bh, lab.ink)
                syms.append(("ref", rtext, xr + 24, y0, xr + 24 + rmods.size * k2, y0 + bh))
            img = Image.fromarray(arr)
    lab.add(img, syms)


def block_boxes(lab):
    rng = lab.rng
    h = rng.randint(40, 110)
    img = lab.canvas(h)
    d = ImageDraw.Draw(img)
    n = rng.randint(1, 3)
    x = rng.randint(0, 20)
    for _ in range(n):
        bw = rng.randint(lab.w // 6, lab.w // 2)
        if x + bw >= lab.w:
            break
        d.rectangle([x, 2, x + bw, h - 2], outline=lab.ink, width=rng.randint(1, 3))
        f = font(rng, rng.randint(10, 24))
        d.text((x + 6, 8), text_line(rng)[:14], fill=lab.ink, font=f)
        x += bw + rng.randint(0, 30)
    lab.add(img)


def block_ean(lab):
    rng = lab.rng
    text, sym = _POOL["ean"][rng.randrange(len(_POOL["ean"]))]
    k = rng.randint(1, 3)
    scale_h = rng.uniform(0.6, 1.2)
    sym = cv2.resize(sym, (sym.shape[1] * k, int(sym.shape[0] * k * scale_h)), interpolation=cv2.INTER_NEAREST)
    if sym.shape[1] + 20 > lab.w:
        return
    img = lab.canvas(sym.shape[0] + 30)
    arr = np.asarray(img).copy()
    x = rng.randint(10, lab.w - sym.shape[1] - 10)
    region = arr[2:2 + sym.shape[0], x:x + sym.shape[1]]
    region[sym < 128] = lab.ink
    img = Image.fromarray(arr)
    ImageDraw.Draw(img).text((x, sym.shape[0] + 4), " ".join([text[0], text[1:7], text[7:]]),
                             fill=lab.ink, font=font(rng, 20, mono=True))
    lab.add(img, [("ean", text, x, 2, x + sym.shape[1], 2 + sym.shape[0])])


def block_pdf417(lab):
    rng = lab.rng
    text, sym = _POOL["pdf417"][rng.randrange(len(_POOL["pdf417"]))]
    k = rng.randint(1, 3)
    sym = cv2.resize(sym, (sym.shape[1] * k, sym.shape[0] * k * rng.randint(1, 2)), interpolation=cv2.INTER_NEAREST)
    if sym.shape[1] + 20 > lab.w:
        return
    img = lab.canvas(sym.shape[0] + 8)
    arr = np.asarray(img).copy()
    x = rng.randint(10, lab.w - sym.shape[1] - 10)
    region = arr[4:4 + sym.shape[0], x:x + sym.shape[1]]
    region[sym < 128] = lab.ink
    lab.add(Image.fromarray(arr), [("pdf417", text, x, 4, x + sym.shape[1], 4 + sym.shape[0])])


def block_logo(lab):
    rng = lab.rng
    h = rng.randint(50, 140)
    img = lab.canvas(h)
    d = ImageDraw.Draw(img)
    x = rng.randint(0, lab.w // 3)
    colour = lab.ink if rng.random() < 0.6 else tuple(rng.randint(0, 200) for _ in range(3))
    shape = rng.random()
    if shape < 0.4:
        d.ellipse([x, 4, x + h - 8, h - 4], fill=colour)
    elif shape < 0.7:
        d.polygon([(x, h - 4), (x + (h - 8) // 2, 4), (x + h - 8, h - 4)], fill=colour)
    else:
        for i in range(rng.randint(3, 8)):  # stripes: a bar-like distractor
            d.rectangle([x + i * 10, 4, x + i * 10 + rng.randint(2, 7), h - 4], fill=colour)
    d.text((x + h + 6, h // 5), word(rng, 3, 8), fill=colour, font=font(rng, int(h * 0.5), bold=True))
    lab.add(img)


def block_bigtext(lab):
    rng = lab.rng
    fs = rng.randint(50, 150)
    img = lab.canvas(int(fs * 1.25))
    t = rng.choice([word(rng, 2, 5), "%s %d" % (word(rng, 2, 3), rng.randint(1, 999)), str(rng.randint(1, 99)),
                    "%s-%d" % (word(rng, 1, 3), rng.randint(10, 99999)), str(rng.randint(10000, 9999999))])
    f = font(rng, fs, bold=True, mono=rng.random() < 0.3)
    ImageDraw.Draw(img).text((rng.randint(0, lab.w // 4), 2), t, fill=lab.ink, font=f)
    lab.add(img)


def make_label(rng, style="normal"):
    """Returns label image (RGB uint8), symbols [(kind, text, quad)], waybill text.

    style: "normal" carrier layouts; "texty" mostly print (tables, part numbers, big bold text);
    "closeup" little but the waybill, filling the label (a photo of the barcode itself);
    "ticket" a narrow slip or ticket with a few blocks."""
    text, modules = _POOL["c128"][rng.randrange(len(_POOL["c128"]))]
    if style == "closeup":
        k = rng.randint(2, 6)
        width = int((modules.size + 20) * k / rng.uniform(0.88, 0.99))
    elif style == "ticket":
        width = rng.randint(380, 700)
    else:
        width = rng.randint(700, 1300)
    width = max(width, int((modules.size + 24) * 2 / 0.92))
    lab = Label(rng, width)
    if style == "closeup" and rng.random() < 0.3:  # printed straight onto the box
        lab.paper = (rng.randint(165, 215), rng.randint(125, 170), rng.randint(80, 135))
    big = style == "closeup" or rng.random() < 0.3
    if style == "closeup":
        optional = [block_text, block_bigtext, block_rule, block_linear, "ref"]
        seq = [rng.choice(optional) for _ in range(rng.choice([0, 0, 1, 1, 2]))]
    else:
        optional = [block_text, block_text, block_text, block_rule, block_band, block_header, block_boxes,
                    block_ean, block_logo, block_bigtext, block_pdf417, block_text, block_table, block_linear]
        if style == "texty":
            optional += [block_text, block_text, block_table, block_table, block_bigtext, block_bigtext,
                         block_boxes, block_band]
        if style == "normal":
            n = rng.randint(1, 6)
        else:
            n = rng.randint(1, 3) if style == "ticket" else rng.randint(5, 10)
        seq = [rng.choice(optional) for _ in range(n)]
        if rng.random() < 0.5 and block_header not in seq:
            seq.insert(0, block_header)  # the usual carrier layout: codes on top
    where = rng.randint(0, len(seq))
    seq.insert(where, "main")
    if style != "closeup":
        for _ in range(rng.choice([0, 0, 1, 1, 2])):
            seq.insert(rng.randint(0, len(seq)), "ref")
    if rng.random() < 0.25:  # a second barcode right above the waybill
        seq.insert(seq.index("main"), rng.choice(["ref", block_linear]))
    for b in seq:
        if b == "main":
            if not block_code128(lab, text, modules, True, big=big):
                raise RuntimeError("waybill barcode does not fit")
        elif b == "ref":
            rtext, rmods = _POOL["ref"][rng.randrange(len(_POOL["ref"]))]
            block_code128(lab, rtext, rmods, False, big=style == "closeup")
        else:
            b(lab)
    img, syms = lab.render(tight=style == "closeup")
    return img, syms, text


def print_defects(rng, rng_np, arr, ink, paper):
    """Worn and poor print on the label canvas: ink spread or thinning, jagged dot-matrix edges,
    dot gaps, streaks from dead heating elements, fade, speckle."""
    a = arr.astype(np.float32)
    h, w = a.shape[:2]
    ink_v, paper_v = np.float32(ink), np.float32(paper)
    dark = (a.mean(2) < (ink_v.mean() + paper_v.mean()) / 2).astype(np.uint8)
    if rng.random() < 0.35:  # ink spread, or thin bars from a cold head
        kern = np.ones((rng.randint(1, 2), rng.choice([2, 3])), np.uint8)
        grown = cv2.dilate(dark, kern) if rng.random() < 0.55 else cv2.erode(dark, kern)
        a[grown > dark] = ink_v
        a[grown < dark] = paper_v
        dark = grown
    if rng.random() < 0.3:  # dot-matrix print: every few rows shifted by a pixel
        band = rng.randint(1, 5)
        shifts = rng_np.integers(-1, 2, (h + band - 1) // band)
        for i, sft in enumerate(shifts):
            if sft:
                a[i * band:(i + 1) * band] = np.roll(a[i * band:(i + 1) * band], int(sft), axis=1)
    if rng.random() < 0.25:  # dot gaps: a printed grid with a gap between dots
        p = rng.randint(3, 6)
        gap = np.zeros((h, w), bool)
        if rng.random() < 0.7:
            gap[rng.randint(0, p - 1)::p] = True
        if rng.random() < 0.5:
            gap[:, rng.randint(0, p - 1)::p] = True
        mix = rng.uniform(0.4, 1.0)
        a[gap] = a[gap] * (1 - mix) + paper_v * mix
    if rng.random() < 0.3:  # streaks: dead heating elements leave light lines along the feed
        vertical = rng.random() < 0.5
        for _ in range(rng.randint(1, 8)):
            t = rng.randint(1, 3)
            mix = rng.uniform(0.5, 1.0)
            if vertical:
                x = rng.randint(0, w - 1)
                a[:, x:x + t] = a[:, x:x + t] * (1 - mix) + paper_v * mix
            else:
                y = rng.randint(0, h - 1)
                a[y:y + t] = a[y:y + t] * (1 - mix) + paper_v * mix
    if rng.random() < 0.4:  # fade and low contrast, unevenly over the label
        f = rng.uniform(0.3, 0.8) + smooth_noise(rng_np, h, w, 4, 0.12)
        a = paper_v + (a - paper_v) * np.clip(f, 0.15, 1.0)[..., None]
    if rng.random() < 0.35:  # speckle: specks missing in the ink, dirt on the paper
        dens = rng.uniform(0.005, 0.06)
        holes = (rng_np.random((h, w)) < dens) & (dark > 0)
        if rng.random() < 0.5:
            holes = cv2.dilate(holes.astype(np.uint8), np.ones((2, 2), np.uint8)) > 0
        a[holes] = paper_v
        dirt = rng_np.random((h, w)) < dens * 0.2
        a[dirt] = ink_v
    return np.clip(a, 0, 255).astype(np.uint8)


# ----------------------------------------------------------------------------- backgrounds

def smooth_noise(rng_np, h, w, cells, amp):
    small = rng_np.standard_normal((max(2, h * cells // max(h, w)), max(2, w * cells // max(h, w)))).astype(np.float32)
    return cv2.resize(small, (w, h), interpolation=cv2.INTER_CUBIC) * amp


def cardboard(rng, rng_np, h, w):
    base = np.array([rng.randint(80, 135), rng.randint(125, 170), rng.randint(165, 215)], np.float32)  # BGR
    img = np.ones((h, w, 3), np.float32) * base
    img *= (1 + smooth_noise(rng_np, h, w, 6, 0.08))[..., None]
    streak = smooth_noise(rng_np, h, 1, h // 3, 0.04) if rng.random() < 0.5 else smooth_noise(rng_np, 1, w, w // 3, 0.04)
    img *= (1 + streak)[..., None] if streak.ndim == 2 else 1
    img += rng_np.standard_normal((h, w, 1)).astype(np.float32) * rng.uniform(2, 7)
    return img


def shelf(rng, rng_np, h, w):
    v = rng.randint(150, 235)
    img = np.ones((h, w, 3), np.float32) * v
    vertical = rng.random() < 0.5
    n = rng.randint(1, 4)
    for _ in range(n):
        a = rng.randint(0, (w if vertical else h) - 1)
        t = rng.randint(20, 200)
        col = [rng.randint(100, 240)] * 3
        if vertical:
            img[:, a:a + t] = col
            for y in range(rng.randint(0, 100), h, rng.randint(60, 200)):  # slots in an upright
                cv2.rectangle(img, (a + t // 3, y), (a + 2 * t // 3, y + t // 2), (30, 30, 30), -1)
        else:
            img[a:a + t] = col
    return img


def clutter(rng, rng_np, h, w):
    img = np.ones((h, w, 3), np.float32) * np.array([rng.randint(40, 220) for _ in range(3)], np.float32)
    for _ in range(rng.randint(5, 40)):
        col = [rng.randint(0, 255) for _ in range(3)]
        x, y = rng.randint(0, w), rng.randint(0, h)
        s = rng.randint(10, max(11, w // 4))
        r = rng.random()
        if r < 0.4:
            cv2.rectangle(img, (x, y), (x + s, y + rng.randint(10, s)), col, -1)
        elif r < 0.7:
            cv2.circle(img, (x, y), s // 2, col, -1)
        elif r < 0.85:
            cv2.line(img, (x, y), (rng.randint(0, w), rng.randint(0, h)), col, rng.randint(1, 12))
        else:
            cv2.putText(img, word(rng), (x, y), cv2.FONT_HERSHEY_SIMPLEX, rng.uniform(0.5, 4), col, rng.randint(1, 6))
    return img


def gradient(rng, rng_np, h, w):
    a = np.array([rng.randint(0, 255) for _ in range(3)], np.float32)
    b = np.array([rng.randint(0, 255) for _ in range(3)], np.float32)
    ang = rng.uniform(0, 2 * math.pi)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    t = (xx * math.cos(ang) + yy * math.sin(ang))
    t = (t - t.min()) / (t.max() - t.min() + 1e-6)
    return a * (1 - t[..., None]) + b * t[..., None]


def noise_bg(rng, rng_np, h, w):
    img = np.ones((h, w, 3), np.float32) * rng.randint(40, 220)
    img += smooth_noise(rng_np, h, w, rng.randint(4, 60), 40)[..., None]
    img += rng_np.standard_normal((h, w, 3)).astype(np.float32) * rng.uniform(5, 30)
    return img


def turned_grid(h, w, ang):
    """Pixel coordinates along and across a direction at angle ang."""
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    return xx * math.cos(ang) + yy * math.sin(ang), -xx * math.sin(ang) + yy * math.cos(ang)


def wood(rng, rng_np, h, w):
    """Wood grain: long wavy stripes of varying pitch, like a desk top."""
    base = np.array([rng.randint(40, 120), rng.randint(70, 150), rng.randint(110, 200)], np.float32)
    u, v = turned_grid(h, w, rng.uniform(0, math.pi))
    pitch = rng.uniform(0.004, 0.03) * max(h, w)
    warp = smooth_noise(rng_np, h, w, rng.randint(2, 6), pitch * rng.uniform(1, 4))
    grain = np.sin((u + warp) / pitch * 2 * math.pi + np.sin(v / max(h, w) * 9) * 2)
    img = base * (1 + rng.uniform(0.08, 0.3) * grain[..., None])
    img += rng_np.standard_normal((h, w, 1)).astype(np.float32) * rng.uniform(2, 8)
    return img


def weave(rng, rng_np, h, w):
    """Fabric, mesh or a rubber mat: a fine periodic pattern in two directions."""
    base = np.array([rng.randint(30, 220) for _ in range(3)], np.float32)
    u, v = turned_grid(h, w, rng.uniform(0, math.pi))
    p1, p2 = rng.uniform(3, 14), rng.uniform(3, 14)
    pattern = np.sin(u / p1 * 2 * math.pi) * np.sin(v / p2 * 2 * math.pi)
    if rng.random() < 0.5:
        pattern = np.sign(pattern)
    img = base * (1 + rng.uniform(0.1, 0.4) * pattern[..., None])
    img *= (1 + smooth_noise(rng_np, h, w, 5, 0.1))[..., None]
    return img


def printed_page(rng, rng_np, h, w):
    """Paper covered in print (a newspaper, a form, a keyboard's keys): text-like dark marks."""
    img = np.ones((h, w, 3), np.float32) * rng.randint(170, 245)
    size = rng.uniform(0.4, 1.6)
    step = int(34 * size) + 4
    ink = [rng.randint(0, 90)] * 3
    for y in range(rng.randint(0, step), h, step):
        x = rng.randint(-50, 20)
        while x < w:
            cv2.putText(img, word(rng, 2, 8), (x, y), cv2.FONT_HERSHEY_SIMPLEX, size, ink, rng.randint(1, 3))
            x += int(rng.uniform(60, 200) * size)
    if rng.random() < 0.5:  # ruled lines or a grid of keys
        t = rng.randint(1, 4)
        for x in range(0, w, rng.randint(30, 120)):
            cv2.line(img, (x, 0), (x, h), ink, t)
    return img


def stripes(rng, rng_np, h, w):
    """Blinds, corrugation, a radiator, a barcode-like pattern that is not one."""
    img = np.ones((h, w, 3), np.float32) * np.array([rng.randint(60, 230) for _ in range(3)], np.float32)
    vertical = rng.random() < 0.5
    n = w if vertical else h
    pos, dark = 0, rng.random() < 0.5
    while pos < n:
        t = rng.randint(2, 30)
        if dark:
            col = [rng.randint(10, 90)] * 3
            if vertical:
                img[:, pos:pos + t] = col
            else:
                img[pos:pos + t] = col
        pos += t
        dark = not dark
    img *= (1 + smooth_noise(rng_np, h, w, 4, 0.15))[..., None]
    return img


DESKS = [wood, weave, printed_page, stripes, clutter]


def background(rng, rng_np, h, w, textured=False):
    """textured: a desk or other busy surface (wood, fabric, print, stripes) rather than a box."""
    if textured:
        return rng.choice(DESKS)(rng, rng_np, h, w)
    kind = rng.choices([cardboard, shelf, clutter, gradient, noise_bg], [4, 2, 2, 1, 1])[0]
    img = kind(rng, rng_np, h, w)
    if kind is not cardboard and rng.random() < 0.75:
        # a cardboard box face somewhere in view
        box = cardboard(rng, rng_np, h, w)
        cx, cy = rng.uniform(0.3, 0.7) * w, rng.uniform(0.3, 0.7) * h
        bw, bh = rng.uniform(0.5, 1.3) * w, rng.uniform(0.5, 1.3) * h
        pts = np.array([[cx - bw / 2, cy - bh / 2], [cx + bw / 2, cy - bh / 2],
                        [cx + bw / 2, cy + bh / 2], [cx - bw / 2, cy + bh / 2]], np.float32)
        pts += rng_np.uniform(-0.05, 0.05, pts.shape).astype(np.float32) * w
        mask = np.zeros((h, w), np.uint8)
        cv2.fillPoly(mask, [pts.astype(np.int32)], 1)
        img[mask > 0] = box[mask > 0]
    return img


def tape(rng, rng_np, img):
    h, w = img.shape[:2]
    colour = rng.choice([(60, 120, 170), (200, 200, 200), (150, 60, 120), (40, 160, 220)])
    t = int(rng.uniform(0.04, 0.12) * min(h, w))
    if rng.random() < 0.5:
        x = rng.randint(0, w)
        p = np.array([[x, -10], [x + t, -10], [x + t + rng.randint(-50, 50), h + 10], [x + rng.randint(-50, 50), h + 10]])
    else:
        y = rng.randint(0, h)
        p = np.array([[-10, y], [w + 10, y + rng.randint(-50, 50)], [w + 10, y + t], [-10, y + t]])
    mask = np.zeros((h, w), np.float32)
    cv2.fillPoly(mask, [p.astype(np.int32)], 1.0)
    a = rng.uniform(0.2, 0.6)
    img[:] = img * (1 - a * mask[..., None]) + np.array(colour, np.float32) * (a * mask[..., None])


# ----------------------------------------------------------------------------- camera

def random_homography(rng, lw, lh, W, H, frac, centre, fit=False, ang=None):
    """Maps the label canvas into the frame: rotation, scale, perspective.
    frac: the label's long side over the frame's short side or, with fit, the label's turned
    bounding box over the largest one that fits the frame (1 fills it)."""
    if ang is None and rng.random() < 0.6:  # near a quarter turn, each as likely
        ang = rng.choice([0, 90, 180, 270]) + rng.gauss(0, 8)
    elif ang is None:
        ang = rng.uniform(0, 360)
    a = math.radians(ang)
    c, si = math.cos(a), math.sin(a)
    if fit:
        s = frac * min(W / (abs(lw * c) + abs(lh * si)), H / (abs(lw * si) + abs(lh * c)))
    else:
        s = frac * min(W, H) / max(lw, lh)
    src = np.float32([[0, 0], [lw, 0], [lw, lh], [0, lh]])
    pts = (src - [lw / 2, lh / 2]) * s
    pts = pts @ np.float32([[c, si], [-si, c]])
    tilt = rng.uniform(0, 0.18)
    pts = pts * (1 + np.float32([[rng.uniform(-tilt, tilt)] for _ in range(4)]))
    pts += np.float32(centre)
    return cv2.getPerspectiveTransform(src, pts.astype(np.float32))


def apply_camera(rng, rng_np, img, max_sigma=None):
    """max_sigma caps the blur (in pixels) where the photo must stay readable."""
    h, w = img.shape[:2]
    # uneven light and white balance
    light = 1 + smooth_noise(rng_np, h, w, 3, rng.uniform(0.05, 0.25))
    yy, xx = np.mgrid[0:h:8, 0:w:8].astype(np.float32)
    g = (xx / w * rng.uniform(-0.4, 0.4) + yy / h * rng.uniform(-0.4, 0.4))
    light *= cv2.resize(1 + g, (w, h))
    img *= light[..., None]
    img *= np.float32([rng.uniform(0.85, 1.15) for _ in range(3)])
    if rng.random() < 0.4:  # shadow
        mask = np.zeros((h, w), np.float32)
        p = np.float32([[rng.uniform(-0.2, 1.2) * w, rng.uniform(-0.2, 1.2) * h] for _ in range(rng.randint(3, 5))])
        cv2.fillPoly(mask, [p.astype(np.int32)], 1.0)
        k = int(min(h, w) * rng.uniform(0.01, 0.08)) | 1
        mask = cv2.GaussianBlur(mask, (k, k), 0)
        img *= (1 - rng.uniform(0.2, 0.55) * mask)[..., None]
    if rng.random() < 0.35:  # glare
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        sx, sy = rng.uniform(0.03, 0.25) * w, rng.uniform(0.03, 0.25) * h
        yy, xx = np.ogrid[0:h, 0:w]
        blob = np.exp(-(((xx - cx) / sx) ** 2 + ((yy - cy) / sy) ** 2)).astype(np.float32)
        img += (rng.uniform(40, 140) * blob)[..., None]
    sigma = rng.choice([0, 0.4, 0.7, 1.0, 1.4, 2.0]) * max(h, w) / 2000
    if max_sigma is not None:
        sigma = min(sigma, max_sigma)
    if sigma > 0.3:
        img = cv2.GaussianBlur(img, (0, 0), sigma)
    if rng.random() < 0.15 and (max_sigma is None or max_sigma > 1.5):  # motion blur
        L = rng.randint(3, 7) if max_sigma is None else rng.randint(3, max(3, min(7, int(max_sigma * 2))))
        kern = np.zeros((L, L), np.float32)
        kern[L // 2, :] = 1.0 / L
        rot = cv2.getRotationMatrix2D((L / 2 - 0.5, L / 2 - 0.5), rng.uniform(0, 180), 1)
        kern = cv2.warpAffine(kern, rot, (L, L))
        kern /= kern.sum() + 1e-6
        img = cv2.filter2D(img, -1, kern)
    img += rng_np.standard_normal(img.shape).astype(np.float32) * rng.uniform(0, 8)
    img = np.clip(img, 0, 255).astype(np.uint8)
    q = rng.randint(40, 95)
    ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, q])
    return cv2.imdecode(buf, cv2.IMREAD_COLOR)


def quad_inside(q, W, H, margin):
    q = np.asarray(q)
    return (q[:, 0].min() >= margin and q[:, 1].min() >= margin and
            q[:, 0].max() <= W - margin and q[:, 1].max() <= H - margin)


def lengthened(quad, frac):
    """A bar-area quad lengthened by frac of its length at each end of the bars' run."""
    q = np.float32(quad)
    ext = ((q[1] + q[2]) / 2 - (q[0] + q[3]) / 2) * frac
    return np.float32([q[0] - ext, q[1] + ext, q[2] + ext, q[3] - ext])


def with_quiet_zone(sym):
    """The symbol with its quiet zone: 10 modules for Code 128, about that for the others."""
    if sym["kind"] in ("c128", "ref"):
        return lengthened(sym["quad"], 10.0 / _module_count(sym["text"]))
    return lengthened(sym["quad"], 0.08)


def readable(quad, text, W, H):
    """Whole bars, 4 modules of quiet zone at each end inside the frame, 1.6 pixels a module."""
    modules = _module_count(text)
    q = np.float32(quad)
    length = min(np.linalg.norm(q[1] - q[0]), np.linalg.norm(q[2] - q[3]))
    return length / modules >= 1.6 and quad_inside(lengthened(q, 4.0 / modules), W, H, 1)


# Framings of the close-up styles: the label's style, the range of frac (fitted to the frame),
# and whether the label may sit anywhere, partly out of the frame.
FRAMINGS = {"closeup": ("closeup", (0.85, 1.35), False), "strip": ("closeup", (0.9, 1.25), False),
            "partial": ("normal", (0.6, 1.4), True), "ticket": ("ticket", (0.3, 0.8), False)}


def place_framed(rng, lw, lh, W, H, style):
    """The homography of a close-up style: fitted to the frame; a strip runs along its long side."""
    _, (lo, hi), anywhere = FRAMINGS[style]
    frac = math.exp(rng.uniform(math.log(lo), math.log(hi)))
    ang = None
    if style == "strip":
        ang = rng.choice([0, 180] if W > H else [90, 270]) + rng.gauss(0, 2)
    if anywhere:
        cx, cy = rng.uniform(0.05, 0.95) * W, rng.uniform(0.05, 0.95) * H
    elif frac < 1:
        cx = rng.uniform(0.5 - (1 - frac) * 0.45, 0.5 + (1 - frac) * 0.45) * W
        cy = rng.uniform(0.5 - (1 - frac) * 0.45, 0.5 + (1 - frac) * 0.45) * H
    else:
        cx, cy = rng.uniform(0.4, 0.6) * W, rng.uniform(0.4, 0.6) * H
    return random_homography(rng, lw, lh, W, H, frac, (cx, cy), fit=True, ang=ang), frac


def place_free(rng, lw, lh, W, H, style, eval_mode):
    """The homography of a carrier photo: the label at a scale of its own, anywhere in the frame."""
    if eval_mode:
        frac = math.exp(rng.uniform(math.log(0.4), math.log(1.3)))
    elif style == "closeup":  # the symbol fills the frame, and the frame may cut the label
        frac = math.exp(rng.uniform(math.log(0.75), math.log(1.5)))
    else:
        frac = math.exp(rng.uniform(math.log(0.2), math.log(1.6)))
    if frac < 1:
        cx = rng.uniform(0.5 - (1 - frac) * 0.45, 0.5 + (1 - frac) * 0.45) * W
        cy = rng.uniform(0.5 - (1 - frac) * 0.45, 0.5 + (1 - frac) * 0.45) * H
    else:
        cx, cy = rng.uniform(0.3, 0.7) * W, rng.uniform(0.3, 0.7) * H
    return random_homography(rng, lw, lh, W, H, frac, (cx, cy)), frac


def render_scene(rng, rng_np, W, H, eval_mode, style="normal", defects=False):
    """Returns the photo (BGR), label box [x1,y1,x2,y2] in pixels, symbols in frame coords, waybill.
    The box holds the label and every linear symbol with its quiet zone, clipped to the frame."""
    framed = style in FRAMINGS
    for attempt in range(1000):
        label, syms, text = make_label(rng, FRAMINGS[style][0] if framed else style)
        if defects:
            flat = label[::4, ::4].reshape(-1, 3)
            label = print_defects(rng, rng_np, label, np.percentile(flat, 1, axis=0), np.median(flat, axis=0))
        lh, lw = label.shape[:2]
        if framed:
            Hm, frac = place_framed(rng, lw, lh, W, H, style)
        else:
            Hm, frac = place_free(rng, lw, lh, W, H, style, eval_mode)
        frame_syms = []
        for kind, t, q in syms:
            fq = cv2.perspectiveTransform(np.float32(q)[None], Hm)[0]
            frame_syms.append({"kind": kind, "text": t, "quad": fq.tolist()})
        main = [s for s in frame_syms if s["kind"] == "c128"][0]
        mq = np.float32(main["quad"])
        if framed and eval_mode:
            if not readable(mq, text, W, H):
                continue
        elif eval_mode:
            modules = _module_count(text)
            length = max(np.linalg.norm(mq[1] - mq[0]), np.linalg.norm(mq[2] - mq[3]))
            if length / modules < 1.6 or not quad_inside(mq, W, H, 0.02 * min(W, H)):
                continue
        elif style == "closeup" or framed:
            # mostly whole, with the quiet zone at the frame's edge; sometimes cut
            margin = -0.15 if rng.random() < 0.25 else 0.0
            if not quad_inside(mq, W, H, margin * np.linalg.norm(mq[1] - mq[0])):
                continue
        elif not quad_inside(mq, W, H, -0.3 * np.linalg.norm(mq[1] - mq[0])):
            continue  # the waybill may be cut, but not lost entirely
        break
    else:
        raise RuntimeError("no %s label fits a %d x %d photo" % (style, W, H))
    # tickets lie on desks; other close-ups and partial labels on any busy surface now and then
    textured = framed and (style == "ticket" or rng.random() < 0.4)
    img = background(rng, rng_np, H, W, textured)
    if rng.random() < 0.4:
        tape(rng, rng_np, img)
    warped = cv2.warpPerspective(label, Hm, (W, H), flags=cv2.INTER_AREA if frac < 0.6 else cv2.INTER_LINEAR)
    mask = cv2.warpPerspective(np.ones((lh, lw), np.float32), Hm, (W, H), flags=cv2.INTER_LINEAR)
    if rng.random() < 0.5:  # a soft drop shadow around the label
        sh = cv2.GaussianBlur(mask, (0, 0), max(2, 0.004 * max(W, H)))
        img *= (1 - 0.35 * sh)[..., None]
    img = img * (1 - mask[..., None]) + warped.astype(np.float32) * mask[..., None]
    if rng.random() < 0.15:
        tape(rng, rng_np, img)  # tape across the label too (translucent)
    max_sigma = None
    if eval_mode:  # a readable photo: blur well under one module
        length = max(np.linalg.norm(mq[1] - mq[0]), np.linalg.norm(mq[2] - mq[3]))
        max_sigma = 0.4 * length / _module_count(text)
    photo = apply_camera(rng, rng_np, img, max_sigma)
    corners = cv2.perspectiveTransform(np.float32([[0, 0], [lw, 0], [lw, lh], [0, lh]])[None], Hm)[0]
    # a tight label may end inside a symbol's quiet zone: the box holds it all the same
    corners = np.concatenate([corners] + [with_quiet_zone(s) for s in frame_syms if s["kind"] in LINEAR_KINDS])
    box = [float(max(0, corners[:, 0].min())), float(max(0, corners[:, 1].min())),
           float(min(W, corners[:, 0].max())), float(min(H, corners[:, 1].max()))]
    return photo, box, frame_syms, text


def render_clean(rng, rng_np, eval_mode=False):
    """A clean digital image of a barcode (a render or a scan): black on white, upright or at a
    quarter turn, a narrow white border; only mild blur, noise or compression.
    eval_mode: at least 1.6 pixels a module, blur well under one module."""
    label, syms, text = make_label(rng, "closeup")
    grey = cv2.cvtColor(label, cv2.COLOR_RGB2GRAY)
    ink = np.float32(rng.randint(0, 40))
    img = np.where(grey < 128, ink, np.float32(255)).astype(np.float32)
    lo, hi = 0.3, 1.3
    if eval_mode:
        q = np.float32([q for k, _, q in syms if k == "c128"][0])
        module = (q[1, 0] - q[0, 0]) / _module_count(text)
        lo = max(lo, 1.7 / module)
        hi = max(hi, lo * 1.2)
    s = math.exp(rng.uniform(math.log(lo), math.log(hi)))
    lh, lw = img.shape
    w, h = max(16, int(lw * s)), max(16, int(lh * s))
    img = cv2.resize(img, (w, h), interpolation=cv2.INTER_AREA if s < 1 else cv2.INTER_LINEAR)
    b = [rng.randint(0, 24) for _ in range(4)]  # left, top, right, bottom
    img = cv2.copyMakeBorder(img, b[1], b[3], b[0], b[2], cv2.BORDER_CONSTANT, value=255)
    sx, sy = w / lw, h / lh
    quads = [[[x * sx + b[0], y * sy + b[1]] for x, y in q] for _, _, q in syms]
    H, W = img.shape
    for _ in range(rng.randint(0, 3)):  # quarter turns clockwise: (x, y) -> (H - y, x)
        img = np.ascontiguousarray(np.rot90(img, -1))
        quads = [[[H - y, x] for x, y in q] for q in quads]
        H, W = W, H
    if rng.random() < 0.5:
        sigma = rng.uniform(0.3, 1.2)
        img = cv2.GaussianBlur(img, (0, 0), min(sigma, 0.4 * module * s) if eval_mode else sigma)
    img += rng_np.standard_normal(img.shape).astype(np.float32) * rng.uniform(0, 6)
    photo = cv2.cvtColor(np.clip(img, 0, 255).astype(np.uint8), cv2.COLOR_GRAY2BGR)
    if rng.random() < 0.5:
        ok, buf = cv2.imencode(".jpg", photo, [cv2.IMWRITE_JPEG_QUALITY, rng.randint(60, 95)])
        photo = cv2.imdecode(buf, cv2.IMREAD_COLOR)
    frame_syms = [{"kind": k, "text": t, "quad": q} for (k, t, _), q in zip(syms, quads)]
    return photo, [0.0, 0.0, float(W), float(H)], frame_syms, text


def render_crop(rng, rng_np, eval_mode, defects, quiet=None):
    """A tight crop of a label photo around its waybill: the bars whole, a few modules of quiet
    zone at each end (fewer in training, or the range quiet), above and below anything from a
    sliver to the text."""
    W, H = (2400, 1800) if rng.random() < 0.5 else (1800, 2400)
    while True:
        photo, box, syms, text = render_scene(rng, rng_np, W, H, True, "normal", defects)
        q = np.float32([s["quad"] for s in syms if s["kind"] == "c128"][0])
        if not eval_mode or readable(q, text, W, H):
            break
    modules = _module_count(text)
    lo, hi = quiet if quiet else (4 if eval_mode else 1, 16)
    mod = ((q[1] + q[2]) / 2 - (q[0] + q[3]) / 2) / modules  # one module along the run
    across = (q[3] + q[2]) / 2 - (q[0] + q[1]) / 2  # the bars' height, towards the text under them
    left, right = rng.uniform(lo, hi), rng.uniform(lo, hi)
    above, below = rng.uniform(0.02, 0.6), rng.uniform(0.02, 1.2)
    ends = np.float32([q[0] - left * mod - above * across, q[1] + right * mod - above * across,
                       q[2] + right * mod + below * across, q[3] - left * mod + below * across])
    l, t = [int(max(0, v)) for v in ends.min(0)]
    r, b = int(min(W, ends[:, 0].max())), int(min(H, ends[:, 1].max()))
    crop = photo[t:b, l:r]
    # the crop's scale: from as taken down to 1.7 pixels a module
    module = np.linalg.norm(mod)
    f = math.exp(rng.uniform(math.log(min(1.0, max(0.25, 1.7 / module))), 0))
    crop = cv2.resize(crop, (max(8, int(crop.shape[1] * f)), max(8, int(crop.shape[0] * f))),
                      interpolation=cv2.INTER_AREA)
    fx, fy = crop.shape[1] / (r - l), crop.shape[0] / (b - t)
    ch, cw = crop.shape[:2]
    box = [min(cw, max(0.0, (box[0] - l) * fx)), min(ch, max(0.0, (box[1] - t) * fy)),
           min(cw, max(0.0, (box[2] - l) * fx)), min(ch, max(0.0, (box[3] - t) * fy))]
    syms = [{"kind": s["kind"], "text": s["text"], "quad": [[(x - l) * fx, (y - t) * fy] for x, y in s["quad"]]}
            for s in syms]
    return crop, box, syms, text


def _module_count(text):
    return 11 * len(text) + 35 if not text.isdigit() else 11 * (len(text) // 2 + len(text) % 2) + 35


# ----------------------------------------------------------------------------- pipeline geometry

def db_input_size(cols, rows, limit=576):
    """Width and height of the segmentation input for an image (float32 as the library computes)."""
    f = np.float32
    if rows > cols:
        h = limit
        w = int(f(f(cols) * (f(limit) / f(rows))) * f(0.03125)) * 32
    else:
        w = limit
        h = int(f(f(rows) * (f(limit) / f(cols))) * f(0.03125)) * 32
    return w, h


def widen_box(box, cols, rows):
    l, t, r, b = [int(v) for v in box]
    w, h = r - l, b - t
    l2, t2 = int(l - w * 0.05), int(t - h * 0.05)
    r2, b2 = int(r + w * 0.05), int(b + h * 0.05)
    return max(0, min(cols, l2)), max(0, min(rows, t2)), max(0, min(cols, r2)), max(0, min(rows, b2))


# Shares of the close-up set's styles, and its photo sizes (long side, short side over long side)
CLOSEUP_STYLES = [("crop", 0.3), ("closeup", 0.2), ("render", 0.1), ("strip", 0.1), ("partial", 0.15),
                  ("ticket", 0.15)]
FRAME_SIZES = {"closeup": lambda rng: (rng.randint(480, 2400), rng.choice([0.75, 0.5625, 1.0, 0.8, 0.6])),
               "strip": lambda rng: (rng.randint(700, 1800), rng.uniform(0.18, 0.35)),
               "partial": lambda rng: rng.choice([(4032, 0.75), (1600, 0.75), (1280, 0.75), (640, 0.75)]),
               "ticket": lambda rng: rng.choice([(640, 0.75), (1280, 0.75), (1600, 0.75), (2016, 0.75)])}


# Quiet zone left at each end by the edge set's crops, in modules: less than a decoder asks for
# beside a bar, all that a reader that takes the frame's edge for a quiet zone needs.
EDGE_QUIET = (0.5, 4.0)


def closeup_frame(rng):
    """A style of the close-up set and its photo's width and height."""
    r, style = rng.random(), CLOSEUP_STYLES[-1][0]
    for name, share in CLOSEUP_STYLES:
        if r < share:
            style = name
            break
        r -= share
    if style in ("render", "crop"):  # sized by what they show
        return style, 0, 0
    long_side, aspect = FRAME_SIZES[style](rng)
    W, H = long_side, int(long_side * aspect)
    return (style, H, W) if rng.random() < 0.5 else (style, W, H)


def sample(args):
    idx, seed, out, eval_mode, size, closeups, set_style = args
    rng = random.Random(seed * 1000003 + idx)
    rng_np = np.random.default_rng(seed * 1000003 + idx)
    style, defects, quiet = "normal", False, None
    if set_style == "edge":  # the frame cuts the quiet zone at both ends
        style, W, H, quiet = "crop", 0, 0, EDGE_QUIET
        defects = not eval_mode and rng.random() < 0.45
    elif set_style == "closeup":  # close-ups, strips, partial labels and tickets on desks
        style, W, H = closeup_frame(rng)
        defects = not eval_mode and rng.random() < 0.45
        if not eval_mode and max(W, H) > size[1]:  # the detector sees 300 x 300: no need for 12 MP
            W, H = W * size[1] // max(W, H), H * size[1] // max(W, H)
    elif eval_mode:
        W, H = (4032, 3024) if rng.random() < 0.5 else (3024, 4032)
    else:
        r = rng.random()
        style = "closeup" if r < closeups else ("texty" if r < closeups + 0.18 else "normal")
        if style == "closeup" and rng.random() < 0.25:
            style = "render"
        defects = rng.random() < 0.45
        if style == "closeup":  # tight crops and low-resolution photos as well as phone photos
            long_side = rng.randint(160, size[1])
        else:
            long_side = rng.randint(size[0], size[1])
        W, H = long_side, int(long_side * rng.choice([0.75, 0.75, 0.5625, 0.8, 0.5, 0.33, 0.25, 0.2]
                                                     if style == "closeup" else [0.75, 0.75, 0.5625, 0.8]))
        if rng.random() < 0.5:
            W, H = H, W
    if style == "render":
        photo, box, syms, text = render_clean(rng, rng_np, eval_mode)
        H, W = photo.shape[:2]
    elif style == "crop":
        photo, box, syms, text = render_crop(rng, rng_np, eval_mode, defects, quiet)
        H, W = photo.shape[:2]
    else:
        photo, box, syms, text = render_scene(rng, rng_np, W, H, eval_mode, style, defects)
    name = "%06d" % idx
    if eval_mode:
        cv2.imwrite(os.path.join(out, name + ".jpg"), photo, [cv2.IMWRITE_JPEG_QUALITY, 92])
        return {"name": name + ".jpg", "text": text, "box": box, "size": [W, H], "symbols": syms}
    det = cv2.resize(photo, (300, 300), interpolation=cv2.INTER_LINEAR)
    cv2.imwrite(os.path.join(out, "det", name + ".jpg"), det, [cv2.IMWRITE_JPEG_QUALITY, 93])
    # the crop as the pipeline cuts it, from a detector box that is a little off
    bw, bh = box[2] - box[0], box[3] - box[1]
    jit = [rng.gauss(0, 0.025) for _ in range(4)]
    jbox = [box[0] + jit[0] * bw, box[1] + jit[1] * bh, box[2] + jit[2] * bw, box[3] + jit[3] * bh]
    l, t, r, b = widen_box(jbox, W, H)
    crop = photo[t:b, l:r]
    w, h = db_input_size(crop.shape[1], crop.shape[0])
    seg = cv2.resize(crop, (w, h), interpolation=cv2.INTER_LINEAR)
    cv2.imwrite(os.path.join(out, "seg", name + ".jpg"), seg, [cv2.IMWRITE_JPEG_QUALITY, 93])
    sx, sy = w / crop.shape[1], h / crop.shape[0]
    seg_syms = []
    for s in syms:
        q = [[(x - l) * sx, (y - t) * sy] for x, y in s["quad"]]
        seg_syms.append({"kind": s["kind"], "text": s["text"], "quad": q})
    record = {"name": name, "box": [box[0] / W, box[1] / H, box[2] / W, box[3] / H],
              "seg_size": [w, h], "symbols": seg_syms, "text": text}
    # one record per sample as well, so that training can start on a partial set
    with open(os.path.join(out, "rec", name + ".json"), "w") as f:
        json.dump(record, f)
    return record


def _init_worker(pool):
    global _POOL
    _POOL = pool
    cv2.setNumThreads(1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--out", required=True)
    ap.add_argument("--mode", choices=["train", "eval"], default="train")
    ap.add_argument("--workers", type=int, default=6)
    ap.add_argument("--min-side", type=int, default=1280, help="train: shortest long side of a photo")
    ap.add_argument("--max-side", type=int, default=2200, help="train: longest long side of a photo")
    ap.add_argument("--closeups", type=float, default=0.22,
                    help="train: share of close-ups (a quarter of them clean renders)")
    ap.add_argument("--style", choices=["carrier", "closeup", "edge"], default="carrier",
                    help="closeup: close-ups filling or cut by the frame, clean renders, strips, labels "
                         "partly out of the frame and tickets on desks, in photos of their own sizes; "
                         "edge: tight crops whose frame leaves 0.5 to 4 modules of quiet zone at each end")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    if a.mode == "train":
        os.makedirs(os.path.join(a.out, "det"), exist_ok=True)
        os.makedirs(os.path.join(a.out, "seg"), exist_ok=True)
        os.makedirs(os.path.join(a.out, "rec"), exist_ok=True)
    pool = build_pool(a.seed)
    jobs = [(i, a.seed, a.out, a.mode == "eval", (a.min_side, a.max_side), a.closeups, a.style) for i in range(a.count)]
    with mp.Pool(a.workers, initializer=_init_worker, initargs=(pool,)) as p:
        records = list(p.imap(sample, jobs, chunksize=4))
    with open(os.path.join(a.out, "truth.json"), "w") as f:
        json.dump({"seed": a.seed, "mode": a.mode, "samples": records}, f)
    if a.mode == "eval":
        with open(os.path.join(a.out, "expected.tsv"), "w") as f:
            f.write("file\ttext\n")
            for r in records:
                f.write("%s\t%s\n" % (r["name"], r["text"]))


if __name__ == "__main__":
    main()
