#!/usr/bin/python3
"""Writes a tiny deterministic person segmentation model for the background segmentation tests.
Usage: make_greenscreen_tiny.py <folder> [size]
       make_greenscreen_tiny.py --bench <folder>

  <folder>/OrbiskGreenscreen.onnx (+ .json)  "inputImage" [1,3,S,S] (pixels / 255, RGB) ->
                                             "outputImage" [1,1,S/2,S/2]: the mean of the three
                                             channels over each 2x2 block (values 0..1)
  <folder>/NoImageInput.onnx                 "inputImage" [1,8] -> "outputImage" [1,8]: no image
The default size is 64. With --bench, <folder>/OrbiskGreenscreen.onnx is a stand-in of a real
model's cost for the benchmarks: "inputImage" [1,3,256,256] -> "outputImage" [1,1,128,128] through
four convolutions (fixed random weights) and a sigmoid.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def save(model, path):
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def segmentation_model(size):
    weights = numpy_helper.from_array(np.full((1, 3, 1, 1), 1.0 / 3.0, dtype=np.float32), "w")
    nodes = [
        helper.make_node("Conv", ["inputImage", "w"], ["mean"], kernel_shape=[1, 1]),
        helper.make_node("AveragePool", ["mean"], ["outputImage"], kernel_shape=[2, 2], strides=[2, 2]),
    ]
    graph = helper.make_graph(
        nodes, "greenscreen",
        [helper.make_tensor_value_info("inputImage", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info("outputImage", TensorProto.FLOAT, [1, 1, size // 2, size // 2])],
        [weights])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def no_image_model():
    graph = helper.make_graph(
        [helper.make_node("Relu", ["inputImage"], ["outputImage"])], "flat",
        [helper.make_tensor_value_info("inputImage", TensorProto.FLOAT, [1, 8])],
        [helper.make_tensor_value_info("outputImage", TensorProto.FLOAT, [1, 8])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def bench_model():
    rng = np.random.default_rng(7)
    initializers, nodes = [], []
    previous, channels = "inputImage", 3
    for index, (out_channels, kernel, stride) in enumerate(((32, 3, 2), (64, 3, 1), (48, 3, 1), (1, 1, 1))):
        weight = rng.normal(0, 0.5 / np.sqrt(channels * kernel * kernel),
                            (out_channels, channels, kernel, kernel)).astype(np.float32)
        bias = np.zeros(out_channels, dtype=np.float32)
        initializers += [numpy_helper.from_array(weight, f"w{index}"), numpy_helper.from_array(bias, f"b{index}")]
        name = f"conv{index}"
        nodes.append(helper.make_node("Conv", [previous, f"w{index}", f"b{index}"], [name],
                                      kernel_shape=[kernel, kernel], strides=[stride, stride],
                                      pads=[kernel // 2] * 4))
        previous, channels = name, out_channels
        if out_channels != 1:
            nodes.append(helper.make_node("Relu", [previous], [name + "_relu"]))
            previous = name + "_relu"
    nodes.append(helper.make_node("Sigmoid", [previous], ["outputImage"]))
    graph = helper.make_graph(
        nodes, "greenscreen_bench",
        [helper.make_tensor_value_info("inputImage", TensorProto.FLOAT, [1, 3, 256, 256])],
        [helper.make_tensor_value_info("outputImage", TensorProto.FLOAT, [1, 1, 128, 128])],
        initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def main():
    if sys.argv[1] == "--bench":
        os.makedirs(sys.argv[2], exist_ok=True)
        save(bench_model(), os.path.join(sys.argv[2], "OrbiskGreenscreen.onnx"))
        return
    folder = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    os.makedirs(folder, exist_ok=True)
    save(segmentation_model(size), os.path.join(folder, "OrbiskGreenscreen.onnx"))
    manifest = {
        "inputs": [{"name": "inputImage", "shape": [1, 3, size, size]}],
        "outputs": [{"name": "outputImage", "shape": [1, 1, size // 2, size // 2]}],
    }
    with open(os.path.join(folder, "OrbiskGreenscreen.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    save(no_image_model(), os.path.join(folder, "NoImageInput.onnx"))


if __name__ == "__main__":
    main()
