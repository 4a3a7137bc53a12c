#pragma once

#include <functional>

// Runs `body(first, end)` over stripes of the rows [0, count) that together cover them, each
// once, on some threads at the same time; returns when every stripe has run. The mask's passes
// take one, so that they run on the threads the caller chooses.
using RowStripes = std::function<void(int count, const std::function<void(int first, int end)>& body)>;

// Stripes on OpenCV's threads.
void onOpenCvThreads(int count, const std::function<void(int first, int end)>& body);
