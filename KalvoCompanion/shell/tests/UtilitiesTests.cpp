#include "KalvoCompanion/shell/AccountPage.h"
#include "KalvoCompanion/shell/FileType.h"
#include "KalvoCompanion/shell/QNSDKParsingUtils.h"
#include "KalvoCompanion/shell/SystemHelpers.h"
#include "KalvoCompanion/shell/TextHelpers.h"
#include "testing/TempDir.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

TEST(TextHelpersTest, Initials)
{
    const std::pair<const char*, const char*> cases[] = {
        { "ada lovelace", "AL" },
        { "Ada", "A" },
        { "  ada   lovelace  ", "AL" },
        { "Ada King Lovelace", "AL" },
        { "Dr. Ada Lovelace", "AL" },
        { "Ada Lovelace Jr.", "AL" },
        { "émile zola", "ÉZ" },
        { "Dr.", "" },
        { "", "" },
        // Not a person's name: the first letters of the first and last words.
        { "r2d2", "RR" },
        { "user@example.com", "UU" },
        { "john 3 smith", "JS" },
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(initials(QString::fromUtf8(name)), QString::fromUtf8(expected)) << name;
}

TEST(TextHelpersTest, Md5Vectors)
{
    const std::pair<QString, const char*> cases[] = {
        { QString(), "d41d8cd98f00b204e9800998ecf8427e" },
        { QStringLiteral("abc"), "900150983cd24fb0d6963f7d28e17f72" },
        { QStringLiteral("message digest"), "f96b697d7cb7938d525a2f31aaf161d0" },
        { QStringLiteral("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6" },
        { QString::fromUtf8("Zoë 🙂"), "8cdf63631ed4ecebe7aceee153d3e6ae" },
        { QStringLiteral("https://cdn.example.com/v/1.mp4"), "e7c9c6b4051f8bd35eb5304b09d1554d" },
        // An unpaired surrogate has no UTF-8 form.
        { QString(QChar(0xD800)), "" },
        { QStringLiteral("a") + QChar(0xDC00), "" },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(md5(text), QString::fromLatin1(expected)) << text.toStdString();
}

TEST(FileTypeTest, TypesFromExtensionThroughMimeType)
{
    struct Case {
        const char* path;
        FileType type;
        bool conforms;
    };
    const Case cases[] = {
        { "/tmp/photo.jpg", FileType::jpeg(), true },
        { "/tmp/photo.JPEG", FileType::jpeg(), true },
        { "/tmp/photo.jpg", FileType::image(), true },
        { "/tmp/photo.jpg", FileType::png(), false },
        { "/tmp/photo.jpg", FileType::data(), true },
        { "/tmp/scan.png", FileType::image(), true },
        { "/tmp/doc.pdf", FileType::pdf(), true },
        { "/tmp/doc.pdf", FileType::image(), false },
        { "/tmp/notes.txt", FileType::plainText(), true },
        { "/tmp/notes.txt", FileType::text(), true },
        { "/tmp/clip.mp4", FileType::movie(), true },
        { "/tmp/clip.mp4", FileType::image(), false },
        { "/tmp/song.mp3", FileType::audio(), true },
        { "/tmp/archive.tar.gz", FileType::data(), true },
        // Without a known extension nothing conforms, not even data.
        { "/tmp/README", FileType::data(), false },
        { "/tmp/folder.d/README", FileType::data(), false },
        { "/tmp/file.qqqzzz", FileType::data(), false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(conforms(QUrl::fromLocalFile(QString::fromUtf8(c.path)), c.type), c.conforms)
            << c.path << " ~ " << c.type.name().toStdString();
    }

    const QList<FileType> uploadable { FileType::jpeg(), FileType::png(), FileType::pdf() };
    EXPECT_TRUE(conformsToAny(QUrl::fromLocalFile(QStringLiteral("/tmp/scan.png")), uploadable));
    EXPECT_TRUE(conformsToAny(QUrl::fromLocalFile(QStringLiteral("/tmp/doc.pdf")), uploadable));
    EXPECT_FALSE(conformsToAny(QUrl::fromLocalFile(QStringLiteral("/tmp/notes.txt")), uploadable));
    EXPECT_FALSE(conformsToAny(QUrl::fromLocalFile(QStringLiteral("/tmp/scan.png")), {}));
    EXPECT_FALSE(conformsToAny(QUrl::fromLocalFile(QStringLiteral("/tmp/README")), uploadable));
}

class FileSizeTest : public testing_support::TempDirTest { };

TEST_F(FileSizeTest, SizeInMebibytesOrNoneWithALine)
{
    const auto file = path(QStringLiteral("five.bin"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    ASSERT_TRUE(out.resize(5242880));
    out.close();
    EXPECT_EQ(fileSizeInMB(QUrl::fromLocalFile(file)), 5.0);

    ::testing::internal::CaptureStdout();
    const auto missing = fileSizeInMB(QUrl::fromLocalFile(path(QStringLiteral("missing.bin"))));
    const auto printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(missing, std::nullopt);
    EXPECT_EQ(printed.rfind("Error retrieving file size: ", 0), 0u) << printed;
    EXPECT_EQ(printed.back(), '\n');
}

TEST(SystemHelpersTest, HardwareNameMatchesUname)
{
    QProcess uname;
    uname.start(QStringLiteral("uname"), { QStringLiteral("-m") });
    ASSERT_TRUE(uname.waitForFinished());
    EXPECT_EQ(machineHardwareName(), QString::fromLatin1(uname.readAllStandardOutput()).trimmed());
}

TEST(SystemHelpersTest, AvatarBackgroundsStayInTheirRanges)
{
    for (int i = 0; i < 500; ++i) {
        const auto colour = randomAvatarBackground();
        ASSERT_GE(colour.hsvSaturationF(), 0.5f - 1e-3f);
        ASSERT_LE(colour.hsvSaturationF(), 0.7f + 1e-3f);
        ASSERT_NEAR(colour.valueF(), 0.7f, 1e-3f);
        ASSERT_EQ(colour.alphaF(), 1.0f);
        const double r = secureRandomInClosedRange(0.5, 0.7);
        ASSERT_GE(r, 0.5);
        ASSERT_LE(r, 0.7);
    }
}

TEST(ParsingUtilsTest, LooseReaders)
{
    using U = QNSDKParsingUtils;
    const QVariant nested = QVariantList { QVariantList { QStringLiteral("x") }, 2 };
    EXPECT_EQ(U::typeFromObject(nested, QMetaType::fromType<QString>()), QVariant(QStringLiteral("x")));
    EXPECT_FALSE(U::typeFromObject(QVariantList {}, QMetaType::fromType<QString>()).isValid());
    EXPECT_FALSE(U::typeFromObject(42, QMetaType::fromType<QString>()).isValid());

    EXPECT_EQ(U::stringFromObject(QStringLiteral("s")), QStringLiteral("s"));
    EXPECT_EQ(U::stringFromObject(qint64(42)), QStringLiteral("42"));
    EXPECT_EQ(U::stringFromObject(1.5), QStringLiteral("1.5"));
    EXPECT_EQ(U::stringFromObject(true), QStringLiteral("1"));
    EXPECT_EQ(U::stringFromObject(QVariantMap {}), std::nullopt);

    EXPECT_EQ(U::numberFromObject(qint64(7)), QVariant(qint64(7)));
    EXPECT_EQ(U::numberFromObject(QStringLiteral("12")).toLongLong(), 12);
    EXPECT_DOUBLE_EQ(U::numberFromObject(QStringLiteral("3.25")).toDouble(), 3.25);
    EXPECT_FALSE(U::numberFromObject(QStringLiteral("abc")).isValid());
    EXPECT_FALSE(U::numberFromObject(QVariantList {}).isValid());

    const QVariantMap map { { QStringLiteral("k"), 1 } };
    EXPECT_EQ(U::dictionaryFromObject(QVariantList { map }), QVariant(map));
    EXPECT_EQ(U::arrayFromObject(QVariantList { 1, 2 }), QVariant(QVariantList { 1, 2 }));
    EXPECT_FALSE(U::arrayFromObject(map).isValid());
}

TEST(ParsingUtilsTest, DictionaryKeys)
{
    QVariantMap dictionary { { QStringLiteral("a"), 1 }, { QStringLiteral("b"), 2 } };
    EXPECT_TRUE(containsKeys(dictionary, {}));
    EXPECT_TRUE(containsKeys(dictionary, { QStringLiteral("a"), QStringLiteral("b") }));
    EXPECT_FALSE(containsKeys(dictionary, { QStringLiteral("a"), QStringLiteral("c") }));
    EXPECT_FALSE(containsKeys(dictionary, { QStringLiteral("a"), QStringLiteral("a") }));

    EXPECT_EQ(ejectObjectForKey(dictionary, QStringLiteral("a")), QVariant(1));
    EXPECT_FALSE(dictionary.contains(QStringLiteral("a")));
    EXPECT_FALSE(ejectObjectForKey(dictionary, QStringLiteral("a")).isValid());
}

} // namespace
} // namespace kalvo

namespace kalvo {
namespace {

// What the account page's items hand to the browser: web pages only, and plain http for a service
// on this machine only.
TEST(AccountPageTest, OnlySecurePagesOrLoopbackOnesGoToTheBrowser)
{
    const std::pair<const char*, bool> cases[] = {
        { "https://app.kalvo.example/account", true },
        { "http://127.0.0.1:8123/account", true },
        { "http://localhost:8123/account", true },
        { "http://LOCALHOST/account", true },
        { "http://[::1]:8123/account", true },
        { "http://127.0.0.2/account", true },
        { "http://app.kalvo.example/account", false },
        { "http://127.0.0.1.evil.example/account", false },
        { "http://localhost.evil.example/account", false },
        { "http://10.0.0.1/account", false },
        { "https://user:secret@app.kalvo.example/account", false },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "https:///account", false },
        { "kalvo-companion://companion/start/1", false },
        { "", false },
    };
    for (const auto& [page, allowed] : cases)
        EXPECT_EQ(isBrowserPage(QUrl(QString::fromLatin1(page))), allowed) << page;
}

} // namespace
} // namespace kalvo
