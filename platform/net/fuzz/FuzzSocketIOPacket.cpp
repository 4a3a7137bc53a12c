// Engine.IO and Socket.IO text packets, as a server would send them, through the decoder; the
// input's first byte picks how many attachments are offered to the placeholders.
#include "platform/net/SocketIOPacket.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::vector<QByteArray> attachments(data[0] % 4, QByteArray("\x00\xff", 2));
    const QString frame = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    using namespace platform::socketio;
    const auto engine = decodeEnginePacket(frame);
    if (!engine)
        return 0;
    if (engine->type == EnginePacket::Type::open) {
        const auto handshake = decodeOpenHandshake(engine->payload);
        if (handshake.pingInterval.count() <= 0 || handshake.pingTimeout.count() <= 0)
            __builtin_trap();
        return 0;
    }
    if (auto packet = decodeSocketPacket(engine->payload)) {
        if (packet->attachments < 0 || packet->attachments > maximumAttachments)
            __builtin_trap();
        (void)fillPlaceholders(packet->data, attachments);
        (void)packet->data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
