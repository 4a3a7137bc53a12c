#pragma once

#include "platform/core/Error.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace platform {

// Checks that a file is a whole, decodable video before it is kept: the container opens, its
// first video track's frame size is within bounds (read from the codec parameters before a
// decoder is opened, and enforced on every decoded frame), every frame of that track decodes,
// and the decoded video ends where the container says it does. A file cut short (a transfer that
// lost its end) fails the last check. Reads outside input: nothing in it may exhaust memory.
// Any thread; one file per call.
class VideoFileValidator {
public:
    struct Options {
        // Containers and video codecs accepted; empty accepts all.
        QString formatWhitelist;
        QStringList codecWhitelist;
        // Largest frame accepted, in pixels, either way round (a portrait video fits a landscape bound).
        QSize maximumFrameSize { 4096, 4096 };
        int decodeThreads = 1;
        // Asked between packets; true stops the check with error `cancelled`.
        std::function<bool()> isCancelled;
    };
    struct Report {
        QSize frameSize; // as coded
        int64_t frameCount = 0;
        double decodedEndSeconds = 0; // end of the last decoded frame
        double declaredEndSeconds = 0; // where the container says the video (or the file) ends
    };
    // Error codes of the domain "VideoFileValidator".
    enum Code {
        notAContainer = 1,
        noVideoTrack,
        codecNotAccepted,
        frameTooLarge,
        decodingFailed,
        noFrames,
        noDuration,
        durationMismatch,
        cancelled,
    };

    static Result<Report> validate(const QString& path, const Options& options);
};

} // namespace platform
