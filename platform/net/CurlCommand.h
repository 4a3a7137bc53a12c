#pragma once

#include "HttpRequest.h"

#include <QString>

namespace platform {

// The request as a shell-safe curl command line for logs and bug reports. The Authorization
// and Cookie headers, and token-like fields in the URL query, a form body or a JSON body
// (access_token, refresh_token, id_token, code, code_verifier, client_secret, password, token),
// are replaced by "<redacted>".
QString curlCommand(const HttpRequest& request);

// The same redaction applied to a body on its own (form or JSON, judged by `contentType`).
QByteArray redactedBody(const QByteArray& body, const QByteArray& contentType);

} // namespace platform
