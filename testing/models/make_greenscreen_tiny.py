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
four convolutions (fixed random weights) and a sigmoid, and <folder>/OrbiskGreenscreen.json holds
the int8 ranges of its values ("activation_scales"), measured by running it in numpy over two
figure-like frames, as a calibration over real frames would.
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


BENCH_LAYERS = ((32, 3, 2), (64, 3, 1), (48, 3, 1), (1, 1, 1))


def bench_weights():
    """Per layer: (name, weight, bias, stride, relu) of the benchmark model."""
    rng = np.random.default_rng(7)
    layers, channels = [], 3
    for index, (out_channels, kernel, stride) in enumerate(BENCH_LAYERS):
        weight = rng.normal(0, 0.5 / np.sqrt(channels * kernel * kernel),
                            (out_channels, channels, kernel, kernel)).astype(np.float32)
        bias = np.zeros(out_channels, dtype=np.float32)
        relu = out_channels != 1
        layers.append((f"conv{index}" + ("_relu" if relu else ""), weight, bias, stride, relu))
        channels = out_channels
    return layers


def conv2d(x, weight, bias, stride):
    """x [C,H,W] through a convolution with "same" padding, as ONNX Conv with pads k // 2."""
    kernel = weight.shape[2]
    pad = kernel // 2
    padded = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    windows = np.lib.stride_tricks.sliding_window_view(padded, (kernel, kernel), axis=(1, 2))[:, ::stride, ::stride]
    return np.einsum("chwij,ocij->ohw", windows, weight, optimize=True) + bias[:, None, None]


def figure_frame(seed):
    """A 256 x 256 RGB frame in 0..1: a lit head and shoulders over a textured background."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:256, 0:256].astype(np.float32)
    background = 0.2 + 0.15 * np.sin(x / 9.0 + seed) * np.cos(y / 13.0) + rng.normal(0, 0.03, (256, 256))
    head = ((x - 128 - 10 * seed) / 40) ** 2 + ((y - 90) / 50) ** 2 < 1
    body = ((x - 128) / 100) ** 2 + ((y - 260) / 110) ** 2 < 1
    person = head | body
    frame = np.stack([background * (0.8 + 0.2 * c) for c in range(3)])
    skin = np.stack([0.85 - 0.002 * y, 0.6 - 0.001 * x, 0.5 + 0.0005 * x])
    frame = np.where(person, skin + rng.normal(0, 0.02, (3, 256, 256)), frame)
    return np.clip(frame, 0, 1).astype(np.float32)


def bench_ranges():
    """The [min, max] of every value the int8 route quantises, over the calibration frames."""
    # The input's range is the whole pixel range (pixels / 255), whatever the frames show.
    ranges = {"inputImage": (0.0, 1.0)}
    for seed in (1, 2):
        value = figure_frame(seed)
        found = {"inputImage": (float(value.min()), float(value.max()))}
        for name, weight, bias, stride, relu in bench_weights():
            value = conv2d(value, weight, bias, stride)
            if relu:
                value = np.maximum(value, 0)
            found[name] = (float(value.min()), float(value.max()))
        for name, (lo, hi) in found.items():
            old = ranges.get(name, (lo, hi))
            ranges[name] = (min(old[0], lo), max(old[1], hi))
    return {name: [lo, hi] for name, (lo, hi) in ranges.items()}


def bench_model():
    initializers, nodes = [], []
    previous = "inputImage"
    for index, (name, weight, bias, stride, relu) in enumerate(bench_weights()):
        kernel = weight.shape[2]
        initializers += [numpy_helper.from_array(weight, f"w{index}"), numpy_helper.from_array(bias, f"b{index}")]
        conv = f"conv{index}"
        nodes.append(helper.make_node("Conv", [previous, f"w{index}", f"b{index}"], [conv],
                                      kernel_shape=[kernel, kernel], strides=[stride, stride],
                                      pads=[kernel // 2] * 4))
        previous = conv
        if relu:
            nodes.append(helper.make_node("Relu", [previous], [name]))
            previous = name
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
        with open(os.path.join(sys.argv[2], "OrbiskGreenscreen.json"), "w") as f:
            json.dump({"activation_scales": bench_ranges()}, f, indent=1)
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
