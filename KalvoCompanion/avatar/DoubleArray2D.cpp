/*
 * Allocates and transposes a row-major matrix; a non-positive dimension gives an empty array.
 */
#include "KalvoCompanion/avatar/DoubleArray2D.h"

#include <utility>

namespace kalvo {

DoubleArray2D::DoubleArray2D(int64_t rows, int64_t columns)
    : rows(rows)
    , columns(columns)
    , array(size_t(rows > 0 && columns > 0 ? rows * columns : 0), 0.0)
{
}

void DoubleArray2D::transpose()
{
    // Needs a second array, since writing in place would overwrite unread elements. In a 2x3
    // matrix, element (0, 2) moves from index 2 to 4.
    std::vector<double> transposed(array.size());
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < columns; ++c)
            transposed[size_t(c * rows + r)] = array[size_t(r * columns + c)];
    }
    array = std::move(transposed);
    std::swap(rows, columns);
}

} // namespace kalvo
