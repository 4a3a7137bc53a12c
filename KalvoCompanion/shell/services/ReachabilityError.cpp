/*
 * Builds the message once in the constructor, so that what() can return a pointer into the error
 * itself without allocating; unableToGetFlags with code 5 reads "unableToGetFlags (5)".
 */
#include "ReachabilityError.h"

namespace kalvo {

namespace {

const char* name(ReachabilityError::Kind kind)
{
    switch (kind) {
    case ReachabilityError::Kind::failedToCreateWithAddress:
        return "failedToCreateWithAddress";
    case ReachabilityError::Kind::unableToSetCallback:
        return "unableToSetCallback";
    case ReachabilityError::Kind::unableToSetDispatchQueue:
        return "unableToSetDispatchQueue";
    case ReachabilityError::Kind::unableToGetFlags:
        return "unableToGetFlags";
    }
    // Reached only by a value outside the enum.
    return "unknown";
}

} // namespace

ReachabilityError::ReachabilityError(Kind kind, int32_t code, QString address)
    : m_kind(kind)
    , m_code(code)
    , m_address(std::move(address))
    , m_what(std::string(name(kind)) + " (" + std::to_string(code) + ")")
{
}

} // namespace kalvo
