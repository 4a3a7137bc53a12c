#pragma once

#include "platform/net/WebSocketClient.h"

// The module's JSON-over-WebSocket transport; the framing lives in platform/net, shared with the
// program's own live protocol and call signalling.
namespace OpenAI {
using platform::WebSocketClient;
} // namespace OpenAI
