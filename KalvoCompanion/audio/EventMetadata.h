#pragma once

#include <QString>

#include <optional>

namespace kalvo::live {

// The response a piece of output belongs to.
struct EventMetadata {
    QString responseIdentifier;
    std::optional<QString> itemIdentifier;
    bool isFinished = false;
    bool operator==(const EventMetadata&) const = default;
};

} // namespace kalvo::live
