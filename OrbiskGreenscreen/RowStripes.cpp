/*
 * Splits a row count over OpenCV's parallel loop; no rows means no call.
 */
#include "OrbiskGreenscreen/RowStripes.h"

#include <opencv2/core/utility.hpp>

void onOpenCvThreads(int count, const std::function<void(int first, int end)>& body)
{
    if (count > 0)
        cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& rows) { body(rows.start, rows.end); });
}
