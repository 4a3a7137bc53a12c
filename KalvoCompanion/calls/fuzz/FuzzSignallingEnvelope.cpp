// Feeds arbitrary bytes to the signalling envelope reader as the socket client meets them: a frame
// decodes, is an unsupported envelope or fails with a decoding error, whose log outline is made of
// plain characters and known names only. Any other exception, a crash or a sanitizer report is a
// fault.
#include "KalvoCompanion/calls/SignallingMessages.h"
#include "platform/core/Error.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool isPlainOutline(const QString& outline)
{
    if (outline.size() > 200)
        return false;
    for (const QChar c : outline) {
        const char16_t u = c.unicode();
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_'
            || u == '.' || u == ' ' || u == ',' || u == '/' || u == '?';
        if (!plain)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using kalvo::signalling::ServerMessage;
    const QByteArray frame = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const ServerMessage message = ServerMessage::decode(frame);
        if (const auto* exchange = std::get_if<kalvo::signalling::Message>(&message.payload)) {
            (void)exchange->typeName();
            // What the socket client hands on is written back as any exchange would be.
            (void)nlohmann::json(*exchange).dump();
        } else {
            (void)std::get<ServerMessage::StatusUpdate>(message.payload).description();
        }
    } catch (const ServerMessage::UnsupportedMessage&) {
    } catch (const platform::DecodingError& error) {
        if (!isPlainOutline(ServerMessage::outline(frame, error)))
            std::abort();
    } catch (...) {
        std::abort();
    }
    return 0;
}
