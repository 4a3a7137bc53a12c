#pragma once

// Showing that an int8 drift check trips: run it on a route broken by wrong ranges and require
// that it fails for the drift ("drifted" in its message), not because the route did not open or run.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace testing_support {

using ActivationRanges = std::map<std::string, std::pair<float, float>>;

// Every range widened (factor > 1) or narrowed about zero.
inline ActivationRanges scaledRanges(const ActivationRanges& from, float factor)
{
    ActivationRanges to;
    for (const auto& [name, range] : from)
        to[name] = { range.first * factor, range.second * factor };
    return to;
}

template <typename Check> void expectFailsForDrift(const char* what, Check&& check)
{
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        check();
    }
    int drifted = 0;
    for (int i = 0; i < failures.size(); ++i) {
        const std::string message = failures.GetTestPartResult(i).message();
        if (message.find("drifted") != std::string::npos)
            ++drifted;
        else
            ADD_FAILURE() << what << ": " << message;
    }
    EXPECT_GT(drifted, 0) << what << ": the check passed a broken int8 route";
}

} // namespace testing_support
