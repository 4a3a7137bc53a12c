#!/usr/bin/python3
"""Writes tiny deterministic depth and person segmentation models for the 3D display tests.
Usage: make_depth_tiny.py <folder> [size ...]

  <folder>/DepthAnythingV2SmallF16.onnx (+ .json)  "image" [1,3,S,S] -> "depth" [1,1,S,S], the mean
                                                   of the three channels (values 0..1, minmax [0,1])
  <folder>/PersonSegmentation.onnx (+ .json)       "image" [1,3,S,S] -> "mask" [1,1,S,S], the same mean
  <folder>/<S>/...                                 the same pair for every further size (benchmarks)
The first size (default 64) goes in the folder itself.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def mean_model(size, output):
    weights = numpy_helper.from_array(np.full((1, 3, 1, 1), 1.0 / 3.0, dtype=np.float32), "w")
    node = helper.make_node("Conv", ["image", "w"], [output], kernel_shape=[1, 1])
    graph = helper.make_graph(
        [node], "mean",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, 1, size, size])],
        [weights])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def write(folder, size):
    os.makedirs(folder, exist_ok=True)
    for name, output in (("DepthAnythingV2SmallF16", "depth"), ("PersonSegmentation", "mask")):
        onnx.save(mean_model(size, output), os.path.join(folder, name + ".onnx"))
        manifest = {
            "inputs": [{"name": "image", "shape": [1, 3, size, size]}],
            "outputs": [{"name": output, "shape": [1, 1, size, size]}],
        }
        if output == "depth":
            manifest["minmax"] = [0, 1]
        with open(os.path.join(folder, name + ".json"), "w") as f:
            json.dump(manifest, f, indent=1)


def main():
    folder = sys.argv[1]
    sizes = [int(s) for s in sys.argv[2:]] or [64]
    write(folder, sizes[0])
    for size in sizes[1:]:
        write(os.path.join(folder, str(size)), size)


if __name__ == "__main__":
    main()
