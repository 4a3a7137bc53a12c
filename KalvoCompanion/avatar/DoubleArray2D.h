#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kalvo {

// A row-major matrix of doubles, zero-filled at creation.
class DoubleArray2D {
public:
    DoubleArray2D(int64_t rows, int64_t columns);

    int64_t rows;
    int64_t columns;
    std::vector<double> array;

    double& at(int64_t row, int64_t column) { return array[size_t(row * columns + column)]; }
    double at(int64_t row, int64_t column) const { return array[size_t(row * columns + column)]; }
    // Replaces the elements by the transposed matrix and swaps rows and columns.
    void transpose();
};

} // namespace kalvo
