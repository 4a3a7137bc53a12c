#pragma once

#include "platform/core/Error.h"
#include "platform/core/Json.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace records_test {

using Json = nlohmann::json;
using Kind = platform::DecodingError::Kind;

inline Json golden(const QString& relativePath)
{
    QFile file(QStringLiteral(OPENAI_GOLDEN_DIR "/") + relativePath);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing fixture " << relativePath.toStdString();
        return Json::object();
    }
    return Json::parse(file.readAll().toStdString());
}

// Runs `read` and checks that it fails with the given kind and key path; `description`, when
// given, must be the error's exact text.
inline void expectDecodingError(
    const std::function<void()>& read, Kind kind, const std::string& path, const char* description = nullptr)
{
    try {
        read();
        ADD_FAILURE() << "decoded, expected " << platform::toString(kind) << " at " << path;
    } catch (const platform::DecodingError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        EXPECT_EQ(error.pathString(), path) << error.what();
        if (description) {
            EXPECT_EQ(error.debugDescription(), description);
        }
    }
}

// `j` with `key` set to `value`.
inline Json with(Json j, const std::string& key, Json value)
{
    j[key] = std::move(value);
    return j;
}

} // namespace records_test
