#pragma once

// Checks that wait for the event loop to bring a condition about. QtTest's QTRY_* macros only
// return from the test function when they fail, which gtest counts as a pass: these fail the
// test.

#include <QTest>

#include <gtest/gtest.h>

#define ASSERT_TRUE_WITHIN(condition, timeoutMs)                                                                       \
    do {                                                                                                               \
        const bool kalvoWaitMet = QTest::qWaitFor([&] { return static_cast<bool>(condition); }, timeoutMs);            \
        ASSERT_TRUE(kalvoWaitMet) << #condition << " within " << (timeoutMs) << " ms";                                 \
    } while (false)

#define ASSERT_EQ_WITHIN(actual, expected, timeoutMs)                                                                  \
    do {                                                                                                               \
        [[maybe_unused]] const bool kalvoWaitMet = QTest::qWaitFor([&] { return (actual) == (expected); }, timeoutMs); \
        ASSERT_EQ(actual, expected) << "within " << (timeoutMs) << " ms";                                              \
    } while (false)

// QtTest's default wait.
#define ASSERT_TRUE_SOON(condition) ASSERT_TRUE_WITHIN(condition, 5000)
#define ASSERT_EQ_SOON(actual, expected) ASSERT_EQ_WITHIN(actual, expected, 5000)
