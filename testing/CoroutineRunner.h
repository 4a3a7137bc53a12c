#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace testing_support {

// Spins the event loop until `done` is true or `timeout` passes; returns `done`.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

namespace detail {
template <class T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T>* result, std::exception_ptr* error, bool* done)
{
    try {
        result->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
inline QCoro::Task<> captureVoid(QCoro::Task<> task, std::exception_ptr* error, bool* done)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
} // namespace detail

// Runs a coroutine to completion from a test and returns its result; rethrows what it threw.
// A task still running after `timeout` fails the test (and throws std::runtime_error).
template <class T> T runTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    bool done = false;
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        auto driver = detail::captureVoid(std::move(task), &error, &done);
        if (!waitUntil([&] { return done; }, timeout)) {
            ADD_FAILURE() << "task did not finish in time";
            throw std::runtime_error("task timed out");
        }
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        auto driver = detail::capture(std::move(task), &result, &error, &done);
        if (!waitUntil([&] { return done; }, timeout)) {
            ADD_FAILURE() << "task did not finish in time";
            throw std::runtime_error("task timed out");
        }
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}

} // namespace testing_support
