#pragma once

#include "platform/core/Error.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace kalvo {

// The general-purpose error: a code (0 at every throw site here) and an optional text.
class GenericError : public std::exception {
public:
    explicit GenericError(int64_t code = 0, std::optional<QString> message = std::nullopt);

    int64_t code;
    std::optional<QString> message;

    // The message, or "Error code: <code>".
    QString localizedDescription() const;
    // GenericError(code: 3, message: "text")
    QString debugDescription() const;
    platform::Error toError() const;

    const char* what() const noexcept override { return m_what.c_str(); }

private:
    std::string m_what;
};

} // namespace kalvo
