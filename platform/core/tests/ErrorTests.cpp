/*
 * Checks the text that describe() gives for different thrown values, and when a guard's tokens
 * expire. A plain enum with a caseName function stands behind the Failure case.
 */
#include "platform/core/Error.h"
#include "platform/core/Failure.h"
#include "platform/core/LifetimeGuard.h"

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
    // An int is not a std::exception and has no text to offer, so a fixed phrase is expected.
    EXPECT_EQ(platform::describe(std::make_exception_ptr(42)), "unknown error");
    EXPECT_EQ(platform::describe(nullptr), "");
}

TEST(LifetimeGuard, TokensExpireWithTheGuardOrWhenItIsReset)
{
    // A token that never came from a guard counts as expired.
    EXPECT_TRUE(platform::LifetimeGuard::Token().expired());
    platform::LifetimeGuard::Token kept;
    {
        platform::LifetimeGuard guard;
        kept = guard.token();
        const auto other = guard.token();
        EXPECT_FALSE(kept.expired());
        guard.reset();
        EXPECT_TRUE(other.expired());
    }
    EXPECT_TRUE(kept.expired());

    auto guard = std::make_unique<platform::LifetimeGuard>();
    const auto token = guard->token();
    // This resets the unique_ptr and so destroys the guard, unlike the guard's own reset() above.
    guard.reset();
    EXPECT_TRUE(token.expired());
}
