#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKDictionary.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// A failure reported through a completion or an out argument: a per-class domain, a code and,
// for codes that have one, an English description; details under exported keys and the failure
// that caused it, when there was one.
class ZVK_EXPORT ZVKError {
public:
    ZVKError(std::string domain, std::int64_t code, std::optional<std::string> localizedDescription = std::nullopt,
        ZVKDictionary userInfo = {}, std::shared_ptr<const ZVKError> underlying = nullptr)
        : m_domain(std::move(domain))
        , m_code(code)
        , m_localizedDescription(std::move(localizedDescription))
        , m_userInfo(std::move(userInfo))
        , m_underlying(std::move(underlying))
    {
    }
    const std::string& domain() const { return m_domain; }
    std::int64_t code() const { return m_code; }
    const std::optional<std::string>& localizedDescription() const { return m_localizedDescription; }
    const ZVKDictionary& userInfo() const { return m_userInfo; }
    const std::shared_ptr<const ZVKError>& underlying() const { return m_underlying; }

    bool operator==(const ZVKError& other) const;

private:
    std::string m_domain;
    std::int64_t m_code;
    std::optional<std::string> m_localizedDescription;
    ZVKDictionary m_userInfo;
    std::shared_ptr<const ZVKError> m_underlying;
};
using ZVKErrorRef = std::shared_ptr<const ZVKError>;
