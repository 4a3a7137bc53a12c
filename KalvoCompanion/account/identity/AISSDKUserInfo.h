#pragma once

#include "JWT.h"

#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace kalvo {

// The signed-in user as the access token's claims describe it.
struct AISSDKUserInfo {
    struct Organization {
        QString id;
        std::optional<std::vector<std::map<QString, QString>>> roles;
        bool operator==(const Organization&) const = default;
    };

    // Claims of the wrong type give empty texts or no organization; never fails.
    explicit AISSDKUserInfo(const JWT& jwt);

    QString id; // "sub"
    QString firstName;
    QString lastName;
    QString email;
    std::optional<Organization> organization;
    QString idp;

    // "firstName: <f>lastName: <l>email: <e>"
    QString description() const;
};

} // namespace kalvo
