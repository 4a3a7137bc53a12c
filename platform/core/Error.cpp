/*
 * Turns errors into readable text. Both exception types build their what text on construction and
 * store it, and DecodingError rebuilds it when prefixed extends the coding path. describe starts
 * from a captured exception of unknown type and gets a description back out of it.
 */
#include "Error.h"

namespace platform {

QString Error::description() const
{
    if (!message.isEmpty())
        return message;
    return QStringLiteral("%1 error %2").arg(domain).arg(code);
}

// The text comes from m_error, since the parameter has been moved from by then.
ErrorException::ErrorException(Error error)
    : m_error(std::move(error))
    , m_what(m_error.description().toStdString())
{
}

DecodingError::DecodingError(Kind kind, std::string debugDescription, std::vector<std::string> codingPath)
    : m_kind(kind)
    , m_debugDescription(std::move(debugDescription))
    , m_codingPath(std::move(codingPath))
{
    updateWhat();
}

std::string DecodingError::pathString() const
{
    std::string path;
    for (const auto& component : m_codingPath) {
        if (!path.empty())
            path += '.';
        path += component;
    }
    return path;
}

DecodingError DecodingError::prefixed(std::string component) const
{
    DecodingError copy = *this;
    // Goes in front, so outer levels can add their names as the error travels outward:
    // prefixed("a") on path b gives a.b.
    copy.m_codingPath.insert(copy.m_codingPath.begin(), std::move(component));
    copy.updateWhat();
    return copy;
}

void DecodingError::updateWhat()
{
    m_what = std::string(toString(m_kind));
    if (!m_codingPath.empty())
        m_what += " at " + pathString();
    m_what += ": " + m_debugDescription;
}

const char* toString(DecodingError::Kind kind)
{
    switch (kind) {
    case DecodingError::Kind::keyNotFound:
        return "keyNotFound";
    case DecodingError::Kind::typeMismatch:
        return "typeMismatch";
    case DecodingError::Kind::valueNotFound:
        return "valueNotFound";
    case DecodingError::Kind::dataCorrupted:
        return "dataCorrupted";
    }
    return "unknown";
}

QString describe(const std::exception_ptr& error)
{
    if (!error)
        return {};
    try {
        // Rethrowing is how the type behind the pointer is found; ErrorException is tried first to
        // take its description without a trip through UTF-8.
        std::rethrow_exception(error);
    } catch (const ErrorException& exception) {
        return exception.error().description();
    } catch (const std::exception& exception) {
        return QString::fromUtf8(exception.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace platform
