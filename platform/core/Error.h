#pragma once

#include "Result.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// A failure as (domain, code, message): what crosses library and thread boundaries.
struct Error {
    QString domain;
    int64_t code = 0;
    QString message;

    QString description() const;
    bool operator==(const Error&) const = default;
};

// Thrown by awaits that end because their task was cancelled.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// An Error carried as an exception inside coroutines; converted back at boundaries.
class ErrorException : public std::exception {
public:
    explicit ErrorException(Error error);
    const Error& error() const { return m_error; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    Error m_error;
    std::string m_what;
};

// Why a JSON document did not decode, with the key path that led there.
class DecodingError : public std::exception {
public:
    enum class Kind { keyNotFound, typeMismatch, valueNotFound, dataCorrupted };

    DecodingError(Kind kind, std::string debugDescription, std::vector<std::string> codingPath = {});

    Kind kind() const { return m_kind; }
    const std::vector<std::string>& codingPath() const { return m_codingPath; }
    const std::string& debugDescription() const { return m_debugDescription; }
    // "a.b.Index 2.c"
    std::string pathString() const;
    // Returns a copy with `component` put in front of the path.
    DecodingError prefixed(std::string component) const;

    const char* what() const noexcept override { return m_what.c_str(); }

private:
    void updateWhat();

    Kind m_kind;
    std::string m_debugDescription;
    std::vector<std::string> m_codingPath;
    std::string m_what;
};

const char* toString(DecodingError::Kind kind);

// What an error says, for logs and error views: an ErrorException's description, any other
// exception's what(), "unknown error" for anything else; empty for no error.
QString describe(const std::exception_ptr& error);

// Raised when a value cannot be written as JSON (a NaN or infinite number).
class EncodingError : public std::exception {
public:
    explicit EncodingError(std::string message)
        : m_message(std::move(message))
    {
    }
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Results of the program's calls carry an Error unless they name another type.
template <class T, class E = Error> class Result;

} // namespace platform
