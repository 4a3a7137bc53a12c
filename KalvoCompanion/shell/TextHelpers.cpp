/*
 * Derives initials and an MD5 digest from text. initials() first tries parsePersonName(), which
 * accepts the text when each word looks like part of a name and sets titles and suffixes aside.
 * Without such a reading it falls back to the outermost words. Both routes cut their letters with
 * firstCharacter().
 */
#include "TextHelpers.h"

#include <QCryptographicHash>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <optional>

namespace kalvo {

namespace {

// Both fields stay empty when the text holds titles alone: "Dr." still counts as a name, so
// initials() returns an empty string without trying the fallback.
struct PersonName {
    std::optional<QString> givenName;
    std::optional<QString> familyName;
};

// Folds a word to the form the lists below use: "Jr." becomes "jr". One final dot goes; inner dots
// stay.
QString withoutDot(const QString& word)
{
    return word.endsWith(QLatin1Char('.')) ? word.chopped(1).toLower() : word.toLower();
}

bool isNamePrefix(const QString& word)
{
    static const QStringList prefixes { QStringLiteral("mr"), QStringLiteral("mrs"), QStringLiteral("ms"),
        QStringLiteral("miss"), QStringLiteral("dr"), QStringLiteral("prof"), QStringLiteral("sir"),
        QStringLiteral("dame"), QStringLiteral("mx") };
    return prefixes.contains(withoutDot(word));
}

bool isNameSuffix(const QString& word)
{
    static const QStringList suffixes { QStringLiteral("jr"), QStringLiteral("sr"), QStringLiteral("ii"),
        QStringLiteral("iii"), QStringLiteral("iv"), QStringLiteral("phd"), QStringLiteral("md"),
        QStringLiteral("esq") };
    return suffixes.contains(withoutDot(word));
}

// Accepts "O'Brien" and "J.", but not "R2" because of the digit, nor "-" because it has no letter.
bool isNameWord(const QString& word)
{
    bool hasLetter = false;
    for (const QChar c : word) {
        if (c.isLetter()) {
            hasLetter = true;
            continue;
        }
        if (c.isMark() || c == QLatin1Char('\'') || c == QLatin1Char('-') || c == QLatin1Char('.')
            || c == QChar(0x2019))
            continue;
        return false;
    }
    return hasLetter;
}

// A person-name reading of the text: words of letters, with courtesy titles and generational
// suffixes set aside. Anything else (digits, symbols, e-mail addresses) is not a name.
std::optional<PersonName> parsePersonName(const QString& text)
{
    QStringList words = text.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return std::nullopt;
    for (const auto& word : words) {
        if (!isNameWord(word))
            return std::nullopt;
    }
    while (!words.isEmpty() && isNamePrefix(words.first()))
        words.removeFirst();
    // Keeps the last remaining word, so "Jr" alone is read as a given name.
    while (words.size() > 1 && isNameSuffix(words.last()))
        words.removeLast();
    PersonName name;
    if (!words.isEmpty())
        name.givenName = words.first();
    // Middle names are skipped: "Dr. Anna Maria Smith Jr." gives Anna and Smith, hence "AS".
    if (words.size() > 1)
        name.familyName = words.last();
    return name;
}

QString firstCharacter(const QString& text)
{
    if (text.isEmpty())
        return {};
    // Cuts at a grapheme boundary, so a letter keeps its combining accents and a surrogate pair is
    // not split.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const auto end = finder.toNextBoundary();
    return text.left(end > 0 ? end : 1);
}

} // namespace

QString initials(const QString& name)
{
    if (!name.isEmpty()) {
        if (const auto parsed = parsePersonName(name)) {
            QString letters;
            if (parsed->givenName)
                letters += firstCharacter(*parsed->givenName);
            if (parsed->familyName)
                letters += firstCharacter(*parsed->familyName);
            return letters.trimmed().toUpper();
        }
    }
    // Reached for empty text or text that is not a name: "agent 007" gives "A0". A single word is
    // both first and last, so its first character appears twice.
    const QStringList pieces = name.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return {};
    return (firstCharacter(pieces.first()) + firstCharacter(pieces.last())).toUpper();
}

QString md5(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return {};
            // Steps over the low half of a valid pair, which would otherwise be taken for an
            // unpaired one.
            ++i;
        } else if (c.isLowSurrogate()) {
            return {};
        }
    }
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

} // namespace kalvo
