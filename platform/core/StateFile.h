#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace platform {

// A state file of the program (preferences, a cache's index, calibrations) written whole or not at
// all (AtomicFile.h): every write, the flush to the disk and the rename are checked, and on any
// failure the file that was there stays as it was. What crashed writers left beside it goes first
// (each named in the log). A path that is a link is written through: the link stays, and the file
// it points to (where a dangling one points, in a folder that exists) gets the new text; a loop of
// links is a failure.
// The failure in words for the log ("Cannot write <path>: No space left on device"), or nothing.
std::optional<QString> writeStateFile(const QString& path, const QByteArray& bytes);

// Removes what crashed writers left beside the state file at `path` (where its links lead).
void sweepBesideStateFile(const QString& path);

} // namespace platform
