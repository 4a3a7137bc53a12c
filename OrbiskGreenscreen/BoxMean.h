#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>

// The mean of each value over the (2 radius + 1)-pixel square around it, the borders replicated
// (OpenCV's normalised boxFilter with BORDER_REPLICATE, summed directly rather than as running
// sums), for rows [first, end) of `in` (CV_32F, any channel count) into the same rows of `out`
// (created by the caller, of `in`'s size and type). The rows around them are read from the whole
// of `in`, so stripes of rows may run on several threads at once, each with its own `scratch`.
void boxMeanRows(const cv::Mat& in, cv::Mat& out, int radius, int first, int end, std::vector<float>& scratch);
