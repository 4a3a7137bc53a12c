#!/usr/bin/python3
"""Writes a tiny face-detection network with the S3FD contract: input "face_image"
[1, 3, H, W] (B, G, R less the means 104, 117, 123), outputs "cls1".."cls6" [1, 2, H/s, W/s] and
"reg1".."reg6" [1, 4, H/s, W/s] for strides 4..128. Its only "face" is brightness: the score of a
stride-16 cell is the mean brightness (0..1) of the 64 x 64 window centred on its anchor, offsets
are zero, every other level scores 0. So a white 64 x 64 square centred on a stride-16 anchor
yields exactly its own box. Also writes the manifest with the input sizes the tests use.

usage: make_s3fd_model.py [output folder]
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

NAME = "s3fdFP_720_1024"
INPUT_SIZES = [[384, 256], [256, 384]]


def build():
    nodes = []
    inits = [
        numpy_helper.from_array(np.full((1, 3, 1, 1), 1.0 / 765.0, np.float32), "gray_w"),
        numpy_helper.from_array(np.array([(104 + 117 + 123) / 765.0], np.float32), "gray_b"),
        numpy_helper.from_array(np.array([0.0], np.float32), "zero"),
        numpy_helper.from_array(np.array([1.0], np.float32), "one"),
    ]
    # Brightness 0..1 of the original image.
    nodes.append(helper.make_node("Conv", ["face_image", "gray_w", "gray_b"], ["gray"], kernel_shape=[1, 1]))
    outputs = []
    for level in range(6):
        k = level + 1
        stride = 4 << level
        pooled = f"pool{k}"
        if level == 2:
            nodes.append(helper.make_node("AveragePool", ["gray"], [pooled], kernel_shape=[64, 64],
                                          strides=[16, 16], pads=[24, 24, 24, 24], count_include_pad=1))
            score = pooled
        else:
            nodes.append(helper.make_node("AveragePool", ["gray"], [pooled], kernel_shape=[stride, stride],
                                          strides=[stride, stride]))
            score = f"zscore{k}"
            nodes.append(helper.make_node("Mul", [pooled, "zero"], [score]))
        zero = f"z{k}"
        background = f"bgscore{k}"
        nodes.append(helper.make_node("Mul", [pooled, "zero"], [zero]))
        nodes.append(helper.make_node("Sub", ["one", score], [background]))
        nodes.append(helper.make_node("Concat", [background, score], [f"cls{k}"], axis=1))
        nodes.append(helper.make_node("Concat", [zero, zero, zero, zero], [f"reg{k}"], axis=1))
        outputs.append(helper.make_tensor_value_info(f"cls{k}", TensorProto.FLOAT, [1, 2, None, None]))
    for k in range(1, 7):
        outputs.append(helper.make_tensor_value_info(f"reg{k}", TensorProto.FLOAT, [1, 4, None, None]))
    graph = helper.make_graph(
        nodes, "tiny_s3fd",
        # Declared at the first input size; the layers take any multiple of 128.
        [helper.make_tensor_value_info("face_image", TensorProto.FLOAT, [1, 3, INPUT_SIZES[0][1], INPUT_SIZES[0][0]])],
        outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(folder, exist_ok=True)
    onnx.save(build(), os.path.join(folder, NAME + ".onnx"))
    with open(os.path.join(folder, NAME + ".json"), "w") as manifest:
        json.dump({"input_sizes": INPUT_SIZES}, manifest)
        manifest.write("\n")


if __name__ == "__main__":
    main()
