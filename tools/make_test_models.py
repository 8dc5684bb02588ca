#!/usr/bin/python3
"""Writes the small deterministic model set that the tests load in place of trained networks.

    /usr/bin/python3 tools/make_test_models.py <output folder>

Six files, the same names as the trained set: detector.onnx/.json, segmentation.onnx/.json,
classifier.onnx/.json. Each .json is the pair's manifest: {"format":"onnx","sha256":<hex digest
of the .onnx bytes>,"input":{"name":"input","shape":[...]},"outputs":[...]}.

The networks are hand-built, not trained, so that a synthetic photo of a white label carrying a
horizontal Code 128 symbol goes through the whole recognition path:

detector (input 1x3x300x300, RGB, (v - 127) / 128; outputs "scores" 1x3000x2, "boxes" 1x3000x4)
    m_r, m_g, m_b = the mean of each input plane.
    candidate 0: box (0, 0, 1, 1), the whole image; class-1 score
                 sigmoid(10 * ((m_r + m_g + m_b) / 3 + 0.7)): above 0.99 for any ordinary photo,
                 below 0.1 (no box) for a nearly black one (mean value under about 10).
    candidate 1: box (0.25, 0.25, 0.75, 0.75), the centre; class-1 score
                 sigmoid(10 * (m_r - m_b) - 5): about 0.007 for grey photos, near 1 for red ones.
    candidates 2..2999: box (0, 0, 0, 0), class-1 score sigmoid(-30).
    Class 0 is the complement: sigmoid(-z) for every candidate.

segmentation (input 1x3xhxw, RGB, (v - channel mean) / 255 with the means 122.67892, 116.66877,
104.00699; h and w multiples of 32; outputs "out" 1x1xhxw, "neck_out" 1x32x(h/4)x(w/4))
    g        = mean of the three planes (grey)
    gx, gy   = |Sobel x| and |Sobel y| of g, each kernel divided by 8 (a sharp black-to-white
               step gives 0.5 on the two pixels beside it)
    ax, ay   = gx, gy averaged over 4x4 cells (stride 4), then over a window of 5 x 13 cells
               (padding not counted), about 20 x 52 pixels of the input
    "out"    = sigmoid(40 * (ax - 2 * ay - 0.11)), scaled up 4 times (bilinear). The vertical bars
               of a horizontal barcode give ax of 0.2 to 0.3 for modules of 1 to 2.5 input pixels
               (about 0.5 / pixels per module beyond) and ay near 0, so the symbol lights up as
               one blob (probability near 1) for modules of about 1 to 4 input pixels. Text (ay close to ax), single lines and label edges (ax under
               0.05 over the window) and plain areas stay below the 0.15 binarisation threshold.
               The blob covers the bars plus about half the window on each side, and the region
               expansion that follows adds the quiet zones.
    "neck_out" channel 0 = ax, 1 = ay, 2 = relu(ax - ay) ("barcode energy"),
               3..31 = relu(a_c * ax - b_c * ay) with fixed a_c, b_c in [0.5, 1.5).
    Only horizontal symbols (bars upright, within about 20 degrees) are found.

classifier (input 1x32x15x15, output "out" 1x2)
    e = the mean of input channel 2 (the barcode energy of the sampled patch)
    logits (l0, l1) = (40 * (e - 0.02), -40 * (e - 0.02)): class 0, "a barcode", wins when the
    patch holds bars, even diluted by the margins that region expansion adds; a patch of plain
    label (e = 0) gives p0 = sigmoid(-1.6) = 0.17.
"""
import hashlib
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11
CANDIDATES = 3000
# Segmentation head: sigmoid(GAIN * (ax - AY_WEIGHT * ay - THRESHOLD)) over a BLUR_ROWS x BLUR_COLS window of
# quarter-size cells.
ENERGY_GAIN = 40.0
ENERGY_THRESHOLD = 0.11
AY_WEIGHT = 2.0
BLUR_ROWS, BLUR_COLS = 5, 13
# Classifier: class 0 when the patch's mean barcode energy exceeds CLS_THRESHOLD.
CLS_GAIN = 40.0
CLS_THRESHOLD = 0.02


def const(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def const_int64(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.int64), name)


def save_pair(folder, stem, graph, input_shape, outputs):
    model = helper.make_model(graph, producer_name="lorvane-test-models",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    network = model.SerializeToString()
    manifest = {
        "format": "onnx",
        "sha256": hashlib.sha256(network).hexdigest(),
        "input": {"name": "input", "shape": list(input_shape)},
        "outputs": list(outputs),
    }
    with open(os.path.join(folder, stem + ".onnx"), "wb") as f:
        f.write(network)
    with open(os.path.join(folder, stem + ".json"), "w") as f:
        json.dump(manifest, f, separators=(",", ":"))
        f.write("\n")


def detector_graph():
    # z = means @ weights + bias, one column per (candidate, class); boxes likewise with zero
    # weights. Gemm takes the weights transposed (transB), the layout OpenCV's importer expects.
    weights = np.zeros((3, CANDIDATES * 2), np.float32)
    bias = np.zeros(CANDIDATES * 2, np.float32)
    weights[:, 1] = 10.0 / 3.0
    bias[1] = 7.0
    weights[:, 3] = (10.0, 0.0, -10.0)
    bias[3] = -5.0
    bias[5::2] = -30.0
    weights[:, 0::2] = -weights[:, 1::2]
    bias[0::2] = -bias[1::2]
    boxes = np.zeros(CANDIDATES * 4, np.float32)
    boxes[0:4] = (0.0, 0.0, 1.0, 1.0)
    boxes[4:8] = (0.25, 0.25, 0.75, 0.75)
    nodes = [
        helper.make_node("GlobalAveragePool", ["input"], ["means4"]),
        helper.make_node("Flatten", ["means4"], ["means"], axis=1),
        helper.make_node("Gemm", ["means", "score_w", "score_b"], ["score_z"], transB=1),
        helper.make_node("Sigmoid", ["score_z"], ["score_p"]),
        helper.make_node("Reshape", ["score_p", "score_shape"], ["scores"]),
        helper.make_node("Gemm", ["means", "box_w", "box_b"], ["box_flat"], transB=1),
        helper.make_node("Reshape", ["box_flat", "box_shape"], ["boxes"]),
    ]
    initializers = [
        const("score_w", weights.T),
        const("score_b", bias),
        const("box_w", np.zeros((CANDIDATES * 4, 3), np.float32)),
        const("box_b", boxes),
        const_int64("score_shape", [1, CANDIDATES, 2]),
        const_int64("box_shape", [1, CANDIDATES, 4]),
    ]
    return helper.make_graph(
        nodes, "detector",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 300, 300])],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, CANDIDATES, 2]),
         helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, CANDIDATES, 4])],
        initializers)


def neck_weights():
    rng = np.random.RandomState(20240)
    weights = np.zeros((32, 2, 1, 1), np.float32)
    weights[0, 0] = 1.0
    weights[1, 1] = 1.0
    weights[2, 0], weights[2, 1] = 1.0, -1.0
    weights[3:, 0, 0, 0] = rng.uniform(0.5, 1.5, 29)
    weights[3:, 1, 0, 0] = -rng.uniform(0.5, 1.5, 29)
    return weights


def segmentation_graph():
    sobel_x = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], np.float32) / 8.0
    edge_w = np.stack([sobel_x, -sobel_x, sobel_x.T, -sobel_x.T])[:, None, :, :]
    abs_w = np.array([[1, 1, 0, 0], [0, 0, 1, 1]], np.float32)[:, :, None, None]
    nodes = [
        helper.make_node("Conv", ["input", "grey_w"], ["grey"], kernel_shape=[1, 1]),
        helper.make_node("Conv", ["grey", "edge_w"], ["edges"], kernel_shape=[3, 3],
                         pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["edges"], ["edges_pos"]),
        helper.make_node("Conv", ["edges_pos", "abs_w"], ["gradients"], kernel_shape=[1, 1]),
        helper.make_node("AveragePool", ["gradients"], ["cells"], kernel_shape=[4, 4],
                         strides=[4, 4]),
        helper.make_node("AveragePool", ["cells"], ["energy"], kernel_shape=[BLUR_ROWS, BLUR_COLS],
                         pads=[BLUR_ROWS // 2, BLUR_COLS // 2] * 2, count_include_pad=0),
        helper.make_node("Conv", ["energy", "head_w", "head_b"], ["logit"], kernel_shape=[1, 1]),
        helper.make_node("Sigmoid", ["logit"], ["prob"]),
        helper.make_node("Resize", ["prob", "roi", "scales"], ["out"], mode="linear",
                         coordinate_transformation_mode="half_pixel"),
        helper.make_node("Conv", ["energy", "neck_w"], ["neck_lin"], kernel_shape=[1, 1]),
        helper.make_node("Relu", ["neck_lin"], ["neck_out"]),
    ]
    initializers = [
        const("grey_w", np.full((1, 3, 1, 1), 1.0 / 3.0)),
        const("edge_w", edge_w),
        const("abs_w", abs_w),
        const("head_w", np.array([ENERGY_GAIN, -ENERGY_GAIN * AY_WEIGHT]).reshape(1, 2, 1, 1)),
        const("head_b", [-ENERGY_GAIN * ENERGY_THRESHOLD]),
        const("roi", np.zeros(0)),
        const("scales", [1.0, 1.0, 4.0, 4.0]),
        const("neck_w", neck_weights()),
    ]
    return helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, "h", "w"])],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 1, "h", "w"]),
         helper.make_tensor_value_info("neck_out", TensorProto.FLOAT, [1, 32, "qh", "qw"])],
        initializers)


def classifier_graph():
    weights = np.zeros((32, 2), np.float32)
    weights[2] = (CLS_GAIN, -CLS_GAIN)
    bias = np.array([-CLS_GAIN * CLS_THRESHOLD, CLS_GAIN * CLS_THRESHOLD], np.float32)
    nodes = [
        helper.make_node("GlobalAveragePool", ["input"], ["means4"]),
        helper.make_node("Flatten", ["means4"], ["means"], axis=1),
        helper.make_node("Gemm", ["means", "cls_w", "cls_b"], ["out"], transB=1),
    ]
    return helper.make_graph(
        nodes, "classifier",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 32, 15, 15])],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 2])],
        [const("cls_w", weights.T), const("cls_b", bias)])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_models.py <output folder>")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    save_pair(folder, "detector", detector_graph(), [1, 3, 300, 300], ["scores", "boxes"])
    save_pair(folder, "segmentation", segmentation_graph(), [1, 3, 576, 576], ["out", "neck_out"])
    save_pair(folder, "classifier", classifier_graph(), [1, 32, 15, 15], ["out"])


if __name__ == "__main__":
    main()
