#pragma once

#include "CallsTestSupport.h"
#include "platform/net/WebSocketClient.h"

#include <QNetworkRequest>

#include <gtest/gtest.h>

#include <memory>

namespace kalvo::calls_test {

// A third user on the relay who speaks its protocol (negotiation, then one JSON object a frame)
// but writes whatever it likes: malformed exchanges, presence outside the four, call messages
// for calls it has no part in.
class HostileClient {
public:
    using Json = nlohmann::json;

    explicit HostileClient(const QString& id)
        : id(id)
        , backend(id)
    {
        const QUrl url = testing_support::runTask(
            backend.api.negotiateStatusWebSocket(id, QStringLiteral("online"), { QStringLiteral("nobody") }));
        socket = std::make_unique<platform::WebSocketClient>(QNetworkRequest(url), nullptr, [this] { open = true; });
        socket->connect();
        EXPECT_TRUE(testing_support::waitUntil([&] { return open; })) << "the relay socket never opened";
    }

    // One text frame, as it is.
    void send(const QString& frame) { testing_support::runTask(socket->send(frame)); }
    void send(const Json& frame) { send(QString::fromStdString(frame.dump())); }
    // An exchange for `receiver` around any payload.
    void exchange(const QString& receiver, const Json& payload)
    {
        send(Json { { "type", "exchange" }, { "sender", id.toStdString() }, { "receiver", receiver.toStdString() },
            { "payload", payload } });
    }
    // A presence of any value, which the relay stores and passes on as it is.
    void status(const Json& value)
    {
        send(Json {
            { "type", "status_update" }, { "sender", id.toStdString() }, { "payload", { { "status", value } } } });
    }

    // The payload of the next exchange of `type` that reached this user; the frames before it go.
    std::optional<Json> receive(const std::string& type)
    {
        std::optional<Json> found;
        testing_support::waitUntil([&] {
            while (auto frame = socket->messages.tryNext()) {
                const Json j = Json::parse(frame->toStdString(), nullptr, false);
                if (j.is_object() && j.value("type", "") == "exchange" && j.at("payload").value("type", "") == type) {
                    found = j.at("payload").at(type);
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(found) << id.toStdString() << " never received " << type;
        return found;
    }

    QString id;
    RelayBackend backend;
    std::unique_ptr<platform::WebSocketClient> socket;
    bool open = false;
};

// Exchange payloads as peers write them.
namespace payloads {
using Json = nlohmann::json;
inline Json response(const std::string& status, const std::string& stream = "stream")
{
    return { { "type", "call_response" },
        { "call_response", { { "status", status }, { "media_stream_id", stream } } } };
}
inline Json request(const std::string& callerID, const std::string& name, const std::string& stream = "stream")
{
    return { { "type", "call_request" },
        { "call_request", { { "caller", { { "id", callerID }, { "name", name } } }, { "media_stream_id", stream } } } };
}
inline Json termination(const std::string& reason = "finished")
{
    return { { "type", "call_termination" }, { "call_termination", { { "reason", reason } } } };
}
inline Json description(const std::string& kind, const std::string& sdpType, const std::string& sdp)
{
    return { { "type", kind }, { kind, { { "sdp", { { "sdp", sdp }, { "type", sdpType } } } } } };
}
inline Json answer(const std::string& sdp)
{
    return description("webrtc_answer", "answer", sdp);
}
inline Json offer(const std::string& sdp)
{
    return description("webrtc_offer", "offer", sdp);
}
inline Json candidate(const std::string& sdp)
{
    return { { "type", "webrtc_candidate" },
        { "webrtc_candidate", { { "sdp_mid", "0" }, { "m_line_index", 0 }, { "sdp", sdp } } } };
}
inline Json mediaStatus(const std::string& camera, const std::string& microphone)
{
    return { { "type", "media_status" }, { "media_status", { { "camera", camera }, { "microphone", microphone } } } };
}
} // namespace payloads

} // namespace kalvo::calls_test
