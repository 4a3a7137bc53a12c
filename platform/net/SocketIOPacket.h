#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <vector>

// The text packets of Engine.IO 4 and Socket.IO 5, decoded without trusting the peer: nothing
// here throws, a malformed packet decodes as nothing, and fields of the wrong type or out of
// range read as absent.
namespace platform::socketio {

struct EnginePacket {
    enum class Type { open = 0, close, ping, pong, message, upgrade, noop };
    Type type = Type::noop;
    QString payload;
};

// The Engine.IO open packet's payload ("0{...}").
struct OpenHandshake {
    std::optional<QString> sid;
    std::chrono::milliseconds pingInterval { 25000 };
    std::chrono::milliseconds pingTimeout { 20000 };
};

struct SocketPacket {
    enum class Type { connect = 0, disconnect, event, ack, connectError, binaryEvent, binaryAck };
    Type type = Type::event;
    QString nsp = QStringLiteral("/");
    std::optional<qint64> id;
    int attachments = 0; // binary frames that follow a binaryEvent or binaryAck
    nlohmann::json data; // null when the packet carries none
};

// At most this many binary frames may follow one packet.
inline constexpr int maximumAttachments = 64;

std::optional<EnginePacket> decodeEnginePacket(const QString& frame);
// Never fails: a missing, wrongly typed or out-of-range timing keeps its default.
OpenHandshake decodeOpenHandshake(const QString& payload);
std::optional<SocketPacket> decodeSocketPacket(const QString& payload);
// Replaces each {"_placeholder":true,"num":n} in `data` with the n-th attachment as JSON binary;
// false when a placeholder names no attachment.
bool fillPlaceholders(nlohmann::json& data, const std::vector<QByteArray>& attachments);

} // namespace platform::socketio
