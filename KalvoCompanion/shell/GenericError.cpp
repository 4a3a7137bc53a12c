/*
 * Carries a code and optional text as an exception, and converts them to readable forms or a
 * platform::Error.
 */
#include "GenericError.h"

namespace kalvo {

// m_what is declared last, so code and message are set before localizedDescription reads them.
// Later changes to either do not reach what().
GenericError::GenericError(int64_t code, std::optional<QString> message)
    : code(code)
    , message(std::move(message))
    , m_what(localizedDescription().toStdString())
{
}

QString GenericError::localizedDescription() const
{
    if (message)
        return *message;
    return QStringLiteral("Error code: ") + QString::number(code);
}

QString GenericError::debugDescription() const
{
    QString text = QStringLiteral("GenericError(code: ") + QString::number(code);
    if (message)
        text += QStringLiteral(", message: \"") + *message + QLatin1Char('"');
    return text + QLatin1Char(')');
}

platform::Error GenericError::toError() const
{
    return platform::Error { QStringLiteral("GenericError"), code, localizedDescription() };
}

} // namespace kalvo
