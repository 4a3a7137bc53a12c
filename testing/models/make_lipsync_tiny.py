#!/usr/bin/python3
"""Writes tiny ONNX models with the contracts of the program's models (names, shapes) for the
inference tests. Usage: make_lipsync_tiny.py <folder>

  good/Wav2LipOriginal.onnx (+ .json)   lip-sync contract, free batch; uses every operator the
                                        XNNPACK lowering takes: concat into Conv and ConvTranspose,
                                        a residual Add, BatchNormalization to fold, stride (3,1),
                                        output_padding, Relu, Clip, LeakyRelu, Identity, Sigmoid
  good/s3fdFP_720_1024.onnx (+ .json)   face detector contract: "face_image" -> cls1..6, reg1..6
  refuse/*.onnx                         graphs the lowering must refuse (concat into Add, Resize,
                                        a concat on axis 2)
  bad_mels/, bad_output/, bad_manifest/ Wav2LipOriginal models that break their contract
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


class Graph:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, prefix):
        self.count += 1
        return f"{prefix}{self.count}"

    def weight(self, shape, fan_in):
        w = self.name("w")
        data = self.rng.standard_normal(shape) * np.sqrt(2.0 / fan_in)
        self.inits.append(numpy_helper.from_array(data.astype(np.float32), w))
        return w

    def bias(self, n, scale=0.1):
        b = self.name("b")
        self.inits.append(numpy_helper.from_array((self.rng.standard_normal(n) * scale).astype(np.float32), b))
        return b

    def node(self, op, inputs, **attrs):
        y = self.name("t")
        self.nodes.append(helper.make_node(op, inputs, [y], **attrs))
        return y

    def conv(self, x, cin, cout, k, s=1, p=1, bias=True):
        kh, kw = (k, k) if isinstance(k, int) else k
        sh, sw = (s, s) if isinstance(s, int) else s
        ins = [x, self.weight([cout, cin, kh, kw], cin * kh * kw)] + ([self.bias(cout)] if bias else [])
        return self.node("Conv", ins, kernel_shape=[kh, kw], strides=[sh, sw], pads=[p, p, p, p])

    def tconv(self, x, cin, cout, k, s, p, out_pad=0):
        attrs = dict(kernel_shape=[k, k], strides=[s, s], pads=[p, p, p, p])
        if out_pad:
            attrs["output_padding"] = [out_pad, out_pad]
        return self.node("ConvTranspose", [x, self.weight([cin, cout, k, k], cin * k * k / (s * s)), self.bias(cout)], **attrs)

    def batchnorm(self, x, c):
        scale = numpy_helper.from_array((1 + 0.2 * self.rng.standard_normal(c)).astype(np.float32), self.name("bn"))
        shift = numpy_helper.from_array((0.1 * self.rng.standard_normal(c)).astype(np.float32), self.name("bn"))
        mean = numpy_helper.from_array((0.1 * self.rng.standard_normal(c)).astype(np.float32), self.name("bn"))
        var = numpy_helper.from_array((0.5 + self.rng.random(c)).astype(np.float32), self.name("bn"))
        self.inits += [scale, shift, mean, var]
        return self.node("BatchNormalization", [x, scale.name, shift.name, mean.name, var.name], epsilon=1e-5)

    def clip(self, x, lo, hi):
        # Opset 10 form: OpenCV 4.6 reads Clip's bounds only as attributes.
        return self.node("Clip", [x], min=lo, max=hi)

    def relu(self, x):
        return self.node("Relu", [x])

    def concat(self, *xs, axis=1):
        return self.node("Concat", list(xs), axis=axis)

    def save(self, path, inputs, outputs, final_output=None, opset=10):
        if final_output:
            self.nodes[-1].output[0] = final_output
        graph = helper.make_graph(self.nodes, os.path.basename(path), inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], producer_name="kalvo-tests")
        model.ir_version = 6
        onnx.checker.check_model(model)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        onnx.save(model, path)


def tensor(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def lipsync(path, mel_steps=16, out_size=96, seed=1):
    g = Graph(seed)
    # Face encoder: the mask and the face concatenated into the first convolution.
    x = g.concat("mask_image", "face_image")
    f1 = g.relu(g.batchnorm(g.conv(x, 6, 4, 3, 2, 1, bias=False), 4))           # 48
    f2 = g.relu(g.conv(f1, 4, 8, 3, 2, 1))                                       # 24
    f3 = g.clip(g.conv(f2, 8, 8, 3, 2, 1), 0.0, 6.0)                            # 12
    f4 = g.relu(g.conv(f3, 8, 8, 3, 2, 1))                                       # 6
    # Audio encoder: stride (3, 1), then (3, 2), a residual block.
    a = g.relu(g.conv("mels", 1, 4, 3, (3, 1), 1))                              # 27 x 16
    a = g.node("LeakyRelu", [g.conv(a, 4, 8, 3, (3, 2), 1)], alpha=0.2)         # 9 x 8
    a = g.relu(g.conv(a, 8, 8, (4, 3), 1, 0))                                    # 6 x 6
    a = g.relu(g.node("Add", [g.conv(a, 8, 8, 3, 1, 1), a]))
    a = g.node("Identity", [a])
    # Decoder: concats into transposed convolutions with output_padding, one with BatchNorm.
    d = g.relu(g.tconv(g.concat(a, f4), 16, 8, 3, 2, 1, 1))                      # 12
    d = g.relu(g.batchnorm(g.tconv(g.concat(d, f3), 16, 8, 3, 2, 1, 1), 8))      # 24
    d = g.relu(g.node("Add", [g.conv(g.concat(d, f2), 16, 8, 3, 1, 1), d]))      # residual after a split
    d = g.relu(g.tconv(d, 8, 4, 3, 2, 1, 1))                                     # 48
    d = g.relu(g.tconv(g.concat(d, f1), 8, 4, 3, 2, 1, 1))                       # 96
    if out_size != 96:
        d = g.conv(d, 4, 4, 3, 96 // out_size, 1)
    d = g.conv(d, 4, 3, 1, 1, 0)
    g.node("Sigmoid", [d])
    n = "N"
    g.save(path,
           [tensor("mels", [n, 1, 80, mel_steps]), tensor("face_image", [n, 3, 96, 96]), tensor("mask_image", [n, 3, 96, 96])],
           [tensor("output", [n, 3, 96, 96])], final_output="output")


def s3fd(path):
    g = Graph(5)
    x = g.relu(g.conv("face_image", 3, 8, 3, 2, 1))     # stride 2
    outputs = []
    for k in range(1, 7):
        x = g.relu(g.conv(x, 8, 8, 3, 2, 1))             # strides 4 .. 128
        cls = g.node("Softmax", [g.conv(x, 8, 2, 3, 1, 1)], axis=1)
        g.nodes[-1].output[0] = f"cls{k}"
        g.conv(x, 8, 4, 3, 1, 1)
        g.nodes[-1].output[0] = f"reg{k}"
        outputs += [tensor(f"cls{k}", [1, 2, 256 >> (k + 1), 256 >> (k + 1)]),
                    tensor(f"reg{k}", [1, 4, 256 >> (k + 1), 256 >> (k + 1)])]
    g.save(path, [tensor("face_image", [1, 3, 256, 256])], outputs)


def refusal(path, kind):
    g = Graph(9)
    a = g.relu(g.conv("x", 3, 4, 3, 1, 1))
    b = g.relu(g.conv("x", 3, 4, 3, 1, 1))
    if kind == "concat_add":
        c = g.concat(a, b)
        y = g.node("Add", [c, g.conv(c, 8, 8, 3, 1, 1)])
        shape = [1, 8, 8, 8]
    elif kind == "concat_axis2":
        y = g.conv(g.concat(a, b, axis=2), 4, 4, 3, 1, 1)
        shape = [1, 4, 16, 8]
    else:
        scales = numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "scales")
        roi = numpy_helper.from_array(np.array([], np.float32), "roi")
        g.inits += [scales, roi]
        y = g.conv(g.node("Resize", [a, "roi", "scales"], mode="nearest"), 4, 4, 3, 1, 1)
        shape = [1, 4, 16, 16]
    g.nodes[-1].output[0] = "y"
    g.save(path, [tensor("x", [1, 3, 8, 8])], [tensor("y", shape)], opset=11)


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, indent=1)


def main():
    out = sys.argv[1]
    lip_manifest = {"inputs": [{"name": "mels", "shape": [-1, 1, 80, 16]},
                               {"name": "face_image", "shape": [-1, 3, 96, 96]},
                               {"name": "mask_image", "shape": [-1, 3, 96, 96]}],
                    "outputs": [{"name": "output", "shape": [-1, 3, 96, 96]}]}
    lipsync(f"{out}/good/Wav2LipOriginal.onnx")
    write_json(f"{out}/good/Wav2LipOriginal.json", lip_manifest)
    s3fd(f"{out}/good/s3fdFP_720_1024.onnx")
    write_json(f"{out}/good/s3fdFP_720_1024.json", {"input_sizes": [[256, 256]]})
    for kind in ("concat_add", "concat_axis2", "resize"):
        refusal(f"{out}/refuse/{kind}.onnx", kind)
    lipsync(f"{out}/bad_mels/Wav2LipOriginal.onnx", mel_steps=12)
    lipsync(f"{out}/bad_output/Wav2LipOriginal.onnx", out_size=48)
    lipsync(f"{out}/bad_manifest/Wav2LipOriginal.onnx")
    bad = json.loads(json.dumps(lip_manifest))
    bad["inputs"][0]["shape"] = [-1, 1, 80, 28]
    write_json(f"{out}/bad_manifest/Wav2LipOriginal.json", bad)


if __name__ == "__main__":
    main()
