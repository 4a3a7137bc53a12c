#pragma once

#include <QString>

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

namespace kalvo {

// A release number: decimal components separated by dots ("1.4.2"). Versions compare component
// by component as numbers ("1.10" is newer than "1.9"); missing components count as zero, so
// "1.4" and "1.4.0" are the same version.
class SoftwareVersion {
public:
    // None unless the text is one to eight components of one to nine digits each.
    static std::optional<SoftwareVersion> parse(const QString& text);

    // The text it was parsed from.
    const QString& text() const { return m_text; }

    std::weak_ordering operator<=>(const SoftwareVersion& other) const;
    bool operator==(const SoftwareVersion& other) const { return (*this <=> other) == 0; }

private:
    QString m_text;
    std::vector<std::uint32_t> m_components;
};

} // namespace kalvo
