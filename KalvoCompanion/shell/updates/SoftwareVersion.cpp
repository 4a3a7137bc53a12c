#include "SoftwareVersion.h"

#include <QStringList>

#include <algorithm>

namespace kalvo {

namespace {

constexpr qsizetype maximumComponents = 8;
constexpr qsizetype maximumDigits = 9;

bool isDecimal(const QString& component)
{
    return !component.isEmpty() && component.size() <= maximumDigits
        && std::all_of(component.begin(), component.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

} // namespace

std::optional<SoftwareVersion> SoftwareVersion::parse(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() > maximumComponents)
        return std::nullopt;
    SoftwareVersion version;
    version.m_text = text;
    for (const QString& part : parts) {
        if (!isDecimal(part))
            return std::nullopt;
        version.m_components.push_back(part.toUInt());
    }
    return version;
}

std::weak_ordering SoftwareVersion::operator<=>(const SoftwareVersion& other) const
{
    const size_t count = std::max(m_components.size(), other.m_components.size());
    for (size_t i = 0; i < count; ++i) {
        const std::uint32_t mine = i < m_components.size() ? m_components[i] : 0;
        const std::uint32_t theirs = i < other.m_components.size() ? other.m_components[i] : 0;
        if (mine != theirs)
            return mine <=> theirs;
    }
    return std::weak_ordering::equivalent;
}

} // namespace kalvo
