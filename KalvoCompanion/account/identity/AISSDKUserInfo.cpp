/*
 * Builds the signed-in user from a token's claims. A text claim that cannot be had becomes an
 * empty string, and the organization claim passes through readOrganization, which answers an
 * unreadable shape with nothing instead of an error.
 */
#include "AISSDKUserInfo.h"

namespace kalvo {

namespace {

// Only the first array element counts: [{"id":"a"},{"id":"b"}] gives organization a. Without a
// text id there is no organization at all, while unreadable roles merely stay unset.
std::optional<AISSDKUserInfo::Organization> readOrganization(const platform::json::Json& claim)
{
    if (!claim.is_array() || claim.empty() || !claim.front().is_object())
        return std::nullopt;
    const auto& first = claim.front();
    auto id = first.find("id");
    if (id == first.end() || !id->is_string())
        return std::nullopt;
    AISSDKUserInfo::Organization organization { QString::fromStdString(id->get<std::string>()), std::nullopt };
    auto roles = first.find("roles");
    if (roles != first.end() && roles->is_array()) {
        std::vector<std::map<QString, QString>> list;
        bool allTexts = true;
        for (const auto& role : *roles) {
            if (!role.is_object()) {
                allTexts = false;
                break;
            }
            std::map<QString, QString> entry;
            for (auto it = role.begin(); it != role.end() && allTexts; ++it) {
                if (!it->is_string())
                    allTexts = false;
                else
                    entry.emplace(QString::fromStdString(it.key()), QString::fromStdString(it->get<std::string>()));
            }
            list.push_back(std::move(entry));
        }
        // One role that is not an object, or one value that is not text, discards the whole list,
        // so a partial set of roles is not mistaken for the full one. An empty array still gives
        // an empty list, not nullopt.
        if (allTexts)
            organization.roles = std::move(list);
    }
    return organization;
}

} // namespace

AISSDKUserInfo::AISSDKUserInfo(const JWT& jwt)
    : id(jwt.claimString("sub").value_or(QString()))
    , firstName(jwt.claimString("firstName").value_or(QString()))
    , lastName(jwt.claimString("lastName").value_or(QString()))
    , email(jwt.claimString("email").value_or(QString()))
    , organization(readOrganization(jwt.claim("organization")))
    , idp(jwt.claimString("idp").value_or(QString()))
{
}

QString AISSDKUserInfo::description() const
{
    return QStringLiteral("firstName: ") + firstName + QStringLiteral("lastName: ") + lastName
        + QStringLiteral("email: ") + email;
}

} // namespace kalvo
