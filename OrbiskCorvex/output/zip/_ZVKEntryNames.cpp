/*
 * Decides whether a byte string can serve as one flat file name, and maps Unicode spellings of a
 * name to one form for comparison.
 */
#include "_ZVKEntryNames.h"

#include <QString>

bool _ZVKEntryNames::isSafeEntryName(std::string_view name)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    // Unsigned, so bytes of multi-byte UTF-8, 0x80 and up, do not turn negative and fall below
    // 0x20.
    for (const unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    }
    // Invalid UTF-8 does not survive the round trip through UTF-16.
    const QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    const QByteArray back = text.toUtf8();
    return std::string_view(back.constData(), static_cast<size_t>(back.size())) == name;
}

std::string _ZVKEntryNames::normalized(std::string_view name)
{
    const QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    return text.normalized(QString::NormalizationForm_C).toStdString();
}
