#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace platform {

// A state file of the program (preferences, a cache's index, calibrations) written whole or not at
// all (AtomicFile.h): every write, the flush to the disk and the rename are checked, and on any
// failure the file that was there stays as it was. What crashed writers left beside it goes first.
// The failure in words for the log ("Cannot write <path>: No space left on device"), or nothing.
std::optional<QString> writeStateFile(const QString& path, const QByteArray& bytes);

} // namespace platform
