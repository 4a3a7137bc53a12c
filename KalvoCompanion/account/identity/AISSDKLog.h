#pragma once

#include <QString>

namespace kalvo {

// Writes "AISSDK: [<file name>:<line>] - <function> - <message>" to standard output, always.
// Callers never pass tokens: credentials are printed through their redacted description.
void AISSDKLog(const QString& message, const char* file, const char* function, int line);

} // namespace kalvo

#define AISSDK_LOG(message, function) ::kalvo::AISSDKLog((message), __FILE__, (function), __LINE__)
