/*
 * Returns either a success or an error from a function, with implicit constructors so that either
 * can be returned directly. Callers test ok() before reading.
 */
#pragma once

#include <utility>
#include <variant>

namespace platform {

// A value or an error.
template <class T, class E> class Result {
public:
    Result(T value)
        : m_storage(std::in_place_index<0>, std::move(value))
    {
    }
    Result(E error)
        : m_storage(std::in_place_index<1>, std::move(error))
    {
    }

    bool ok() const { return m_storage.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Throws std::bad_variant_access when an error is held, as error() does on success.
    T& value() { return std::get<0>(m_storage); }
    const T& value() const { return std::get<0>(m_storage); }
    const E& error() const { return std::get<1>(m_storage); }

private:
    std::variant<T, E> m_storage;
};

// Success without a value, or an error.
template <class E> class Result<void, E> {
public:
    Result() = default;
    Result(E error)
        : m_error(std::move(error))
        , m_ok(false)
    {
    }

    bool ok() const { return m_ok; }
    explicit operator bool() const { return ok(); }
    // On success this is a default-constructed E rather than an exception, so E must be
    // default-constructible.
    const E& error() const { return m_error; }

private:
    E m_error {};
    bool m_ok = true;
};

} // namespace platform
