#!/usr/bin/python3
"""Writes a tiny deterministic person segmentation model for the background segmentation tests.
Usage: make_greenscreen_tiny.py <folder> [size]
       make_greenscreen_tiny.py --bench <folder>
       make_greenscreen_tiny.py --calibration <folder>

  <folder>/OrbiskGreenscreen.onnx (+ .json)  "inputImage" [1,3,S,S] (pixels / 255, RGB) ->
                                             "outputImage" [1,1,S/2,S/2]: the mean of the three
                                             channels over each 2x2 block (values 0..1)
  <folder>/NoImageInput.onnx                 "inputImage" [1,8] -> "outputImage" [1,8]: no image
The default size is 64. With --bench, <folder>/OrbiskGreenscreen.onnx is a stand-in of a real
model's cost for the benchmarks: "inputImage" [1,3,256,256] -> "outputImage" [1,1,128,128] through
four convolutions (fixed random weights) and a sigmoid, and <folder>/OrbiskGreenscreen.json holds
the int8 ranges of its values ("activation_scales"), measured by running it in numpy over two
figure-like frames, as a calibration over real frames would.
With --calibration, two uncalibrated models of the real contract that run on XNNPACK (no
"activation_scales" in their manifests), "inputImage" [1,3,64,64] -> "outputImage" [1,1,32,32]:
  <folder>/convertible/OrbiskGreenscreen.onnx  three convolutions (fixed random weights, the last
                                               scaled so figure-like frames give masks from 0 to 1)
                                               and a sigmoid: int8 stays close to fp32
  <folder>/cancelling/OrbiskGreenscreen.onnx   the channel mean lifted by 200, then averaged over
                                               2x2 and brought back down: an int8 range keeps zero,
                                               so the lifted value's steps (0.79) swamp the mean
                                               and int8 cannot come close to fp32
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


def figure_frame(seed, size=256):
    """A size x size RGB frame in 0..1: a lit head and shoulders over a textured background."""
    rng = np.random.default_rng(seed)
    y, x = (np.mgrid[0:size, 0:size] * (256.0 / size)).astype(np.float32)
    background = 0.2 + 0.15 * np.sin(x / 9.0 + seed) * np.cos(y / 13.0) + rng.normal(0, 0.03, (size, size))
    head = ((x - 128 - 10 * seed) / 40) ** 2 + ((y - 90) / 50) ** 2 < 1
    body = ((x - 128) / 100) ** 2 + ((y - 260) / 110) ** 2 < 1
    person = head | body
    frame = np.stack([background * (0.8 + 0.2 * c) for c in range(3)])
    skin = np.stack([0.85 - 0.002 * y, 0.6 - 0.001 * x, 0.5 + 0.0005 * x])
    frame = np.where(person, skin + rng.normal(0, 0.02, (3, size, size)), frame)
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


CALIBRATION_SIZE = 64


def conv_node(source, index, weight, bias, stride, output, initializers):
    kernel = weight.shape[2]
    initializers += [numpy_helper.from_array(weight, f"w{index}"), numpy_helper.from_array(bias, f"b{index}")]
    return helper.make_node("Conv", [source, f"w{index}", f"b{index}"], [output], kernel_shape=[kernel, kernel],
                            strides=[stride, stride], pads=[(kernel - 1) // 2] * 4)


def contract_graph(nodes, name, initializers):
    size = CALIBRATION_SIZE
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("inputImage", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info("outputImage", TensorProto.FLOAT, [1, 1, size // 2, size // 2])],
        initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def convertible_model():
    rng = np.random.default_rng(11)
    w0 = rng.normal(0, 0.6, (8, 3, 3, 3)).astype(np.float32)
    b0 = rng.normal(0, 0.1, 8).astype(np.float32)
    w1 = rng.normal(0, 0.25, (8, 8, 3, 3)).astype(np.float32)
    b1 = np.zeros(8, dtype=np.float32)
    w2 = rng.normal(0, 0.5, (1, 8, 1, 1)).astype(np.float32)
    # The last layer scaled so that figure-like frames spread over the sigmoid's whole span.
    outputs = []
    for seed in (1, 2, 3):
        value = np.maximum(conv2d(figure_frame(seed, CALIBRATION_SIZE), w0, b0, 1), 0)
        value = np.maximum(conv2d(value, w1, b1, 2), 0)
        outputs.append(conv2d(value, w2, np.zeros(1, dtype=np.float32), 1))
    outputs = np.concatenate([o.ravel() for o in outputs])
    scale = 3.0 / max(float(outputs.std()), 1e-6)
    w2 = (w2 * scale).astype(np.float32)
    b2 = np.array([-float(outputs.mean()) * scale], dtype=np.float32)
    initializers = []
    nodes = [conv_node("inputImage", 0, w0, b0, 1, "conv0", initializers),
             helper.make_node("Relu", ["conv0"], ["relu0"]),
             conv_node("relu0", 1, w1, b1, 2, "conv1", initializers),
             helper.make_node("Relu", ["conv1"], ["relu1"]),
             conv_node("relu1", 2, w2, b2, 1, "conv2", initializers),
             helper.make_node("Sigmoid", ["conv2"], ["outputImage"])]
    return contract_graph(nodes, "greenscreen_convertible", initializers)


def cancelling_model():
    """The channel mean lifted by 200, then averaged over 2x2 and brought back down."""
    initializers = []
    mean = np.full((1, 3, 1, 1), 1.0 / 3.0, dtype=np.float32)
    nodes = [conv_node("inputImage", 0, mean, np.array([200.0], dtype=np.float32), 1, "lifted", initializers),
             conv_node("lifted", 1, np.full((1, 1, 2, 2), 0.25, dtype=np.float32), np.array([-200.0], dtype=np.float32),
                       2, "outputImage", initializers)]
    return contract_graph(nodes, "greenscreen_cancelling", initializers)


def main():
    if sys.argv[1] == "--calibration":
        size = CALIBRATION_SIZE
        manifest = {
            "inputs": [{"name": "inputImage", "shape": [1, 3, size, size]}],
            "outputs": [{"name": "outputImage", "shape": [1, 1, size // 2, size // 2]}],
        }
        for name, model in (("convertible", convertible_model()), ("cancelling", cancelling_model())):
            folder = os.path.join(sys.argv[2], name)
            os.makedirs(folder, exist_ok=True)
            save(model, os.path.join(folder, "OrbiskGreenscreen.onnx"))
            with open(os.path.join(folder, "OrbiskGreenscreen.json"), "w") as f:
                json.dump(manifest, f, indent=1)
        return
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
