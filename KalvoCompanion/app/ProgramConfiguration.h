#pragma once

#include <QUrl>

namespace kalvo {

class NetworkConfigurationManager;

// The values the program's shared services take from the configuration file at start.
struct ProgramConfiguration {
    // The companion backend: the file's "apiURL", else the built-in product API.
    QUrl companionAPIBaseURL;
    // The product API (live sessions, favourites): the built-in one.
    QUrl productAPIBaseURL;

    static ProgramConfiguration load(const NetworkConfigurationManager& manager);
};

} // namespace kalvo
