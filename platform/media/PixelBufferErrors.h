#pragma once

#include "platform/core/Error.h"

#include <QString>

#include <cstdint>

namespace platform {

// The pixel-buffer and image failures as Error values: the domain names the failure type, the
// code is the case (in declaration order) and the message names the case with its payload.
// Status codes keep the values the platform's video buffers use.
namespace CVReturn {
constexpr int32_t invalidArgument = -6661;
constexpr int32_t allocationFailed = -6662;
constexpr int32_t invalidPixelFormat = -6680;
constexpr int32_t invalidSize = -6681;
} // namespace CVReturn

enum class CGImageFailure { unableToCreateImageSource, emptyImageSource, unableToCreateImage, unableToCreateContext };
enum class CVBufferFailure {
    unableToCreatePixelBuffer,
    unableToLockBaseAddress,
    unableToUnlockBaseAddress,
    unableToGenerateConversionMatrix,
    unableToConvertImageBuffer,
    unsupportedPixelFormat,
    unableToGetBaseAddress,
};
enum class CVPixelBufferPoolFailure { unableToCreatePixelBufferPool };

extern const char* const cgImageFailureDomain;
extern const char* const cvBufferFailureDomain;
extern const char* const cvPixelBufferPoolFailureDomain;

Error makeError(CGImageFailure failure, const QString& path = {});
Error makeError(CVBufferFailure failure, int64_t payload = 0);
Error makeError(CVPixelBufferPoolFailure failure, int32_t status);

bool isFailure(const Error& error, CGImageFailure failure);
bool isFailure(const Error& error, CVBufferFailure failure);
bool isFailure(const Error& error, CVPixelBufferPoolFailure failure);

} // namespace platform
