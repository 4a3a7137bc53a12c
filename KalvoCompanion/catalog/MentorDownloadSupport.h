/*
 * Tells whether two records stand for the same companion, judged by identifier alone, and whether
 * a caught failure is really a cancellation.
 */
#pragma once

// Companion identity and cancellation shared by MentorDownloadManager's sources.

#include "MentorInfo.h"
#include "platform/core/Error.h"

#include <QString>

#include <exception>

namespace kalvo::mentordownload {

inline bool sameCompanion(const MentorInfoRef& a, const MentorInfoRef& b)
{
    return a && b && a->details.mentorId == b->details.mentorId;
}

// Rethrows to learn the type, so the pointer must not be null.
inline bool isCancellation(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace kalvo::mentordownload
