/*
 * Creates track descriptors through newWithType() and renders one as text with description().
 */
#include "ZVKOrbiskTrackInfo.h"

#include "OrbiskCorvex/output/utilities/ZVKMD5String.h"

ZVKOrbiskTrackInfo::ZVKOrbiskTrackInfo(
    Private, ZVKOrbiskTrackType type, std::optional<std::string> fileName, std::string identifier)
    : m_identifier(std::move(identifier))
    , m_type(type)
    , m_fileName(std::move(fileName))
{
}

std::shared_ptr<ZVKOrbiskTrackInfo> ZVKOrbiskTrackInfo::newWithType(
    ZVKOrbiskTrackType type, std::optional<std::string> fileName, std::optional<std::string> identifier)
{
    // Only a missing identifier is replaced by a random one; an empty string passed in is kept as
    // it is.
    return std::make_shared<ZVKOrbiskTrackInfo>(
        Private {}, type, std::move(fileName), identifier ? std::move(*identifier) : ZVKRandomMD5String());
}

std::string ZVKOrbiskTrackInfo::description() const
{
    // The type prints as its number, so a translation shows "type: 3", and unset optional fields
    // show "(null)".
    return "<ZVKOrbiskTrackInfo> < id: " + m_identifier + ", \ntype: " + std::to_string(m_type)
        + ", \nfileName: " + m_fileName.value_or("(null)") + ", \nlanguage: " + m_language.value_or("(null)")
        + ", \noriginalTrackId: " + m_originalTrackId.value_or("(null)") + ", \n > ";
}
