// Arbitrary bytes as artifact stream lines: the "data:" prefix handling and the line record.
#include "KalvoCompanion/account/backend/BackendRecords.h"
#include "platform/core/Json.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    // Splitting on both line-break characters also yields empty pieces: "data:{}\r\n" gives
    // "data:{}", "" and "", and the empty ones are parsed too.
    for (QByteArray line : body.split('\n')) {
        for (QByteArray piece : line.split('\r')) {
            if (piece.startsWith("data:"))
                piece.remove(0, 5);
            // Caught per piece, so a rejected line doesn't stop those after it.
            try {
                (void)platform::json::decode<kalvo::ArtefactStreamResponse>(platform::json::parse(piece));
            } catch (const std::exception&) {
            }
        }
    }
    return 0;
}
