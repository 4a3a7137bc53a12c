#pragma once

#include <QString>
#include <QUrl>

namespace kalvo {

// The presence and call signalling client. Only its caller record is declared here.
class WebRTCSocketClient {
public:
    // A caller as the incoming-call panel shows it.
    struct User {
        QString id;
        QString name;
        QUrl avatarURL;
        bool operator==(const User&) const = default;
    };
};

} // namespace kalvo
