#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// A failure reported through a completion or an out argument: a per-class domain, a code and,
// for codes that have one, an English description.
class ZVK_EXPORT ZVKError {
public:
    ZVKError(std::string domain, std::int64_t code, std::optional<std::string> localizedDescription = std::nullopt)
        : m_domain(std::move(domain))
        , m_code(code)
        , m_localizedDescription(std::move(localizedDescription))
    {
    }
    const std::string& domain() const { return m_domain; }
    std::int64_t code() const { return m_code; }
    const std::optional<std::string>& localizedDescription() const { return m_localizedDescription; }

private:
    std::string m_domain;
    std::int64_t m_code;
    std::optional<std::string> m_localizedDescription;
};
using ZVKErrorRef = std::shared_ptr<const ZVKError>;
