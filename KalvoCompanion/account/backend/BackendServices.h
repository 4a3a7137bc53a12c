#pragma once

#include "KalvoCompanion/catalog/MentorInfo.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// What the backend clients need of their neighbours, as narrow interfaces: the identity client's
// current credentials, the analytics client and the download queue. The program adapts the real
// components to them where it is put together; tests pass small fakes.

namespace kalvo {

// The signed-in user's credentials as the identity client currently holds them.
class CredentialsProvider {
public:
    struct Credentials {
        QString accessToken;
        // The "id" of the identity token's "organization" claim.
        std::optional<QString> organizationId;
        // The identity token's user id (for the digital-twin test).
        std::optional<QString> userId;
    };

    virtual ~CredentialsProvider() = default;
    // None when nobody is signed in.
    virtual std::optional<Credentials> credentials() const = 0;
};

// The analytics client.
class AnalyticsTracking {
public:
    virtual ~AnalyticsTracking() = default;
    virtual void track(const QString& event, const QVariantMap& properties) = 0;
    // One identify update per property.
    virtual void setUserProperty(const QString& name, const QVariant& value) = 0;
};

// The download-and-prepare queue of companions.
class MentorDownloadQueue {
public:
    virtual ~MentorDownloadQueue() = default;
    virtual void enqueue(const MentorInfoRef& mentor, bool prioritize) = 0;
    virtual void cancelDownload(const MentorInfoRef& mentor) = 0;
};

} // namespace kalvo
