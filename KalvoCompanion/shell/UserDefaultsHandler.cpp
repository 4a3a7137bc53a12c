/*
 * Binds each remembered value to its key in one store.
 */
#include "UserDefaultsHandler.h"

namespace kalvo {

UserDefaultsHandler& UserDefaultsHandler::shared()
{
    static UserDefaultsHandler instance(platform::UserDefaults::standard());
    return instance;
}

// The key strings identify data already saved, so renaming one leaves its old value unread. An
// absent viewingDistance reads as 2.0; the other accessors have no default and read as none.
UserDefaultsHandler::UserDefaultsHandler(platform::UserDefaults& userDefaults)
    : hasSuggestedCreatingDigitalTwin(QStringLiteral("hasSuggestedCreatingDigitalTwin"), std::nullopt, userDefaults)
    , circularWindowLastPosition(QStringLiteral("CircularWindowLastPosition"), std::nullopt, userDefaults)
    , mentorsDownloadQueue(QStringLiteral("mentorQueue"), std::nullopt, userDefaults)
    , viewMode3DEnabled(QStringLiteral("viewMode3DEnabled"), std::nullopt, userDefaults)
    , depthEffectLevel(QStringLiteral("depthEffectLevel"), std::nullopt, userDefaults)
    , viewingDistance(QStringLiteral("viewingDistance"), 2.0, userDefaults)
{
}

} // namespace kalvo
