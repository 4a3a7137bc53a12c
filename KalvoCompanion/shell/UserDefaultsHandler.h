#pragma once

#include "UserDefaultStorage.h"

#include <QByteArray>

#include <vector>

namespace kalvo {

// The shared accessors of the program's remembered state. Nothing is read at creation.
class UserDefaultsHandler {
public:
    static UserDefaultsHandler& shared();

    explicit UserDefaultsHandler(platform::UserDefaults& userDefaults);

    OptionalUserDefaultStorage<bool> hasSuggestedCreatingDigitalTwin;
    OptionalUserDefaultStorage<std::vector<double>> circularWindowLastPosition;
    OptionalUserDefaultStorage<QByteArray> mentorsDownloadQueue;
    OptionalUserDefaultStorage<bool> viewMode3DEnabled;
    OptionalUserDefaultStorage<double> depthEffectLevel;
    OptionalUserDefaultStorage<double> viewingDistance;
};

} // namespace kalvo
