#pragma once

#include <QColor>
#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace kalvo {

// A placeholder background: random hue, saturation in 0.5...0.7, brightness 0.7, opaque.
// Drawn from the system's secure random source.
QColor randomAvatarBackground();

// A uniformly random number in the closed range [low, high] from 53 secure random bits.
double secureRandomInClosedRange(double low, double high);

// uname()'s machine field ("x86_64", "aarch64"), read once per process.
std::optional<QString> machineHardwareName();

// Copies `count` 32-bit floats from a model output's contiguous buffer.
std::vector<float> floatArray(const void* data, std::size_t count);

} // namespace kalvo
