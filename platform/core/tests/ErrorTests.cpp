#include "platform/core/Error.h"
#include "platform/core/Failure.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

enum class Reason { first, second };
const char* caseName(Reason reason)
{
    return reason == Reason::first ? "first" : "second";
}

} // namespace

TEST(ErrorDescribe, SaysWhatEachKindOfErrorSays)
{
    const platform::Error error { QStringLiteral("Domain"), 7, QStringLiteral("text") };
    EXPECT_EQ(platform::describe(std::make_exception_ptr(platform::ErrorException(error))), error.description());
    EXPECT_EQ(platform::describe(std::make_exception_ptr(std::runtime_error("broken"))), "broken");
    EXPECT_EQ(platform::describe(std::make_exception_ptr(platform::Failure<Reason>(Reason::second))), "second");
    EXPECT_EQ(platform::describe(std::make_exception_ptr(42)), "unknown error");
    EXPECT_EQ(platform::describe(nullptr), "");
}
