/*
 * Tests the preference store against real files in a temporary folder, both through its getters
 * and by reading the bytes on disk. Instances open on one file share their values in memory, so a
 * test that means to check the file either lets the last instance go first, parses the file itself
 * or starts another process. Changes reach the disk when the event loop runs, on synchronize(), or
 * as the last instance goes, and the tests steer which of these happens. The later ones make
 * writing fail or stop midway, with a file size limit and with SIGKILL, and check what is left in
 * the folder.
 */
#include "platform/core/Json.h"
#include "platform/core/UserDefaults.h"
#include "testing/CoroutineRunner.h"
#include "testing/EventLoopWait.h"
#include "testing/FileSizeLimit.h"
#include "testing/TempDir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>

using platform::UserDefaults;
using testing_support::waitUntil;

class UserDefaultsTest : public testing_support::TempDirTest { };

namespace {

// A Qt message handler is a plain function and can't capture a local list, so the test lends it
// one through this pointer. Null means nobody is collecting.
QStringList* loggedLines = nullptr;

void keepLine(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (loggedLines)
        loggedLines->append(message);
}

// Gives empty bytes for a file that can't be opened as well as for an empty one, so a caller
// comparing two results must first know that one of them is not empty.
QByteArray contents(const QString& file)
{
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

} // namespace

// The writing instance lives in an inner scope: it must be gone before the file is opened again,
// or the second instance would get the values from memory and prove nothing about the file.
TEST_F(UserDefaultsTest, TypedValuesSurviveAReloadAndWrongTypesReadAsAbsent)
{
    const auto file = path("prefs/UserDefaults.json");
    // The explicit length keeps both bytes; without it the array would end at the leading zero
    // byte. The blob below needs its length of 3 for the same reason.
    const QVariantMap dictionary { { "nested",
        QVariantList { qint64(1), QStringLiteral("two"), QByteArray("\x00\x01", 2) } } };
    {
        UserDefaults defaults(file);
        defaults.set("idleTimerEnabled", true);
        defaults.set("idleTimeout", 60);
        defaults.set("scale", 2.5);
        defaults.set("lastUsedMentorID", "m-1");
        defaults.set("blob", QByteArray("\xff\x00z", 3));
        defaults.set("mentorQueue", QVariantList { QStringLiteral("a"), QStringLiteral("b") });
        defaults.set("dict", QVariant(dictionary));
    }
    UserDefaults reloaded(file);
    EXPECT_EQ(reloaded.boolValue("idleTimerEnabled"), true);
    EXPECT_EQ(reloaded.integer("idleTimeout"), 60);
    EXPECT_EQ(reloaded.doubleValue("idleTimeout"), 60.0) << "numbers convert into each other";
    EXPECT_EQ(reloaded.doubleValue("scale"), 2.5);
    EXPECT_EQ(reloaded.string("lastUsedMentorID"), QStringLiteral("m-1"));
    EXPECT_EQ(reloaded.data("blob"), QByteArray("\xff\x00z", 3));
    EXPECT_EQ(reloaded.array("mentorQueue"), (QVariantList { QStringLiteral("a"), QStringLiteral("b") }));
    EXPECT_EQ(reloaded.dictionary("dict"), dictionary);

    // These check that a result is present at all, not what it holds: idleTimeout is stored as 60,
    // yet asking for it as a bool or a string gives nothing. Only numbers convert, as the read of
    // 60 as 60.0 shows.
    EXPECT_FALSE(reloaded.doubleValue("lastUsedMentorID")) << "a string read as double is absent";
    EXPECT_FALSE(reloaded.boolValue("idleTimeout"));
    EXPECT_FALSE(reloaded.string("idleTimeout"));
    EXPECT_FALSE(reloaded.array("dict"));
    EXPECT_FALSE(reloaded.integer("missing"));

    reloaded.removeObject("scale");
    EXPECT_FALSE(reloaded.contains("scale"));
    EXPECT_FALSE(UserDefaults(file).contains("scale"));
}

// Changes go in through one instance and are observed on the other. On the observer's own thread
// the calls have arrived by the time set() returns, as no event loop runs before the first checks.
TEST_F(UserDefaultsTest, InstancesOnOneFileShareValuesAndObserversSeeChanges)
{
    UserDefaults first(path("d.json"));
    UserDefaults second(path("d.json"));
    QList<QVariant> seen;
    auto observer = second.observe("videoDeviceID", [&](const QVariant& value) { seen << value; });
    first.set("videoDeviceID", "cam0");
    EXPECT_EQ(second.string("videoDeviceID"), QStringLiteral("cam0"));
    first.set("other", 1);
    first.removeObject("videoDeviceID");
    // Two calls for three changes: "cam0" and the removal, which arrives as an invalid QVariant.
    // The change to "other" must not reach an observer of videoDeviceID.
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0].toString(), "cam0");
    EXPECT_FALSE(seen[1].isValid());

    QThread* worker = QThread::create([&] { first.set("videoDeviceID", "cam1"); });
    worker->start();
    // The thread must have ended before it is deleted, as destroying a running QThread aborts the
    // program. Its change is made by then, but the observer hears of it only once this thread
    // handles events.
    worker->wait();
    delete worker;
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 3; })) << "changes from other threads arrive queued";
    EXPECT_EQ(seen[2].toString(), "cam1");
}

TEST_F(UserDefaultsTest, CorruptFileReadsAsEmptyAndIsReplacedOnWrite)
{
    const auto file = path("broken.json");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // Stops right after the key's colon, so the text is not valid JSON although the key "a"
        // can be seen in it.
        out.write("{\"version\":1,\"values\":{\"a\":");
    }
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.contains("a"));
    defaults.set("a", 1);
    EXPECT_EQ(UserDefaults(file).integer("a"), 1);
}

TEST_F(UserDefaultsTest, UnstorableValuesAreRefusedAndLaterWritesStillLand)
{
    const auto file = path("nan.json");
    UserDefaults defaults(file);
    defaults.set("scale", 1.5);
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // JSON has no way to write NaN or infinity. They are tried as a double, as a float and inside
    // a list and nested maps, since one such number anywhere must refuse the whole value.
    for (const QVariant& bad :
        { QVariant(nan), QVariant(-inf), QVariant(float(inf)), QVariant(QVariantList { 1.0, nan }),
            QVariant(QVariantMap { { "deep", QVariantMap { { "x", inf } } } }) }) {
        EXPECT_FALSE(defaults.set("scale", bad)) << bad.typeName();
        EXPECT_EQ(defaults.doubleValue("scale"), 1.5) << "the stored value stays";
    }
    // As deep as the file can hold is stored and read back; deeper is refused.
    const auto nested = [](int depth) {
        // Wraps the number in `depth` lists: nested(2) is [[1]].
        QVariant value = qint64(1);
        for (int i = 0; i < depth; ++i)
            value = QVariantList { value };
        return value;
    };
    // The file puts objects of its own around each value (the root, "values" and the entry), so a
    // value may nest less deeply than the file as a whole. 30 lists still fit and 31 do not; 5000
    // must be refused in the same way.
    EXPECT_TRUE(defaults.set("deep", nested(30)));
    EXPECT_FALSE(defaults.set("deeper", nested(31)));
    EXPECT_FALSE(defaults.set("deeper", nested(5000)));
    defaults.set("after", 2);
    defaults.set("scale", 3.0);
    defaults.synchronize();
    // Same-file instances share the store in memory: the file itself must hold the later writes.
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const auto text = written.readAll();
    EXPECT_TRUE(text.contains("\"after\"")) << text.toStdString();
    // Either spelling of the whole number 3.0 is accepted, as both read back as the same double.
    EXPECT_TRUE(text.contains("3.0") || text.contains("\"value\":3")) << text.toStdString();
    EXPECT_FALSE(platform::json::nestsDeeperThan(
        std::string_view(text.constData(), size_t(text.size())), platform::json::maximumNestingDepth))
        << "the file must parse again";
}

// One change on a full disk: its write stops short, the file keeps every earlier value, the
// failure is logged, and the change is written with the next one once there is room.
TEST_F(UserDefaultsTest, AWriteCutShortByAFullDiskLeavesEveryStoredValue)
{
    const auto file = path("config/UserDefaults.json");
    UserDefaults defaults(file);
    defaults.set("mentorQueue", QVariant(QVariantList { QStringLiteral("astra"), QStringLiteral("bo") }));
    defaults.set("idleTimeout", 60);
    defaults.synchronize();
    const QByteArray before = contents(file);
    // Guards the comparison further down: had the file not been written, both reads would be empty
    // and compare equal.
    ASSERT_FALSE(before.isEmpty());

    QStringList lines;
    // The list is set before the handler goes in and cleared after it is taken out, so no message
    // in between is missed and none is appended to a list that has gone.
    loggedLines = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(keepLine);
    {
        // The new value alone takes 30000 bytes against a limit of 20480, so the write fails
        // partway. The limit ends with this scope, which lets the later write succeed.
        testing_support::FileSizeLimit fullDisk(20480);
        defaults.set("notes", QString(30000, QLatin1Char('n')));
        defaults.synchronize();
    }
    qInstallMessageHandler(previous);
    loggedLines = nullptr;

    EXPECT_EQ(contents(file), before);
    // Hidden files are listed too, so that a half-written temporary file with a leading dot would
    // show up.
    EXPECT_EQ(QDir(path("config")).entryList(QDir::Files | QDir::Hidden), QStringList { "UserDefaults.json" });
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].contains(file) && lines[0].contains("File too large")) << lines[0].toStdString();

    defaults.set("idleTimeout", 90);
    defaults.synchronize();
    const auto written = nlohmann::json::parse(contents(file).toStdString());
    // Three values: mentorQueue, idleTimeout (changed, not added) and notes, whose failed write
    // was still pending and went out with this one.
    EXPECT_EQ(written["values"].size(), 3u) << written.dump();
}

// Changes made together are written together once the loop runs (one new file, not one each),
// and what is still pending when the last instance goes is written then.
TEST_F(UserDefaultsTest, ChangesMadeTogetherAreWrittenOnceByTheLoop)
{
    const auto file = path("batch.json");
    // Tells whether the file was replaced: a new file made while the old one still exists can't
    // have its inode number. 0 stands for no file.
    const auto inode = [&] {
        struct stat status { };
        return ::stat(QFile::encodeName(file).constData(), &status) == 0 ? status.st_ino : ino_t(0);
    };
    {
        UserDefaults defaults(file);
        defaults.set("first", 1);
        EXPECT_FALSE(QFile::exists(file)) << "written before the loop ran";
        testing_support::runEventsUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        ASSERT_TRUE(QFile::exists(file));
        const ino_t written = inode();
        // No events run during these changes, so the inode must stay the same until the loop gets
        // its turn. The file then holds 99, the last value of the 100.
        for (int i = 0; i < 100; ++i)
            defaults.set("counter", i);
        EXPECT_EQ(inode(), written) << "a change was written before the loop ran";
        testing_support::runEventsUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        EXPECT_NE(inode(), written) << "the changes were not written";
        EXPECT_EQ(nlohmann::json::parse(contents(file).toStdString())["values"]["counter"]["value"], 99);
        // The scope ends without running the loop or calling synchronize(), so only the store's
        // own end can write this change.
        defaults.set("last", true);
    }
    EXPECT_EQ(UserDefaults(file).boolValue("last"), true) << "a change pending as the store went is lost";
}

TEST_F(UserDefaultsTest, KillDuringWritesNeverLeavesAnUnreadableFile)
{
    const auto file = path("crash.json");
    for (int round = 0; round < 5; ++round) {
        QProcess writer;
        writer.start(QStringLiteral(USERDEFAULTS_WRITER), { file });
        ASSERT_TRUE(writer.waitForStarted());
        // The writer prints its line after its first synchronize(), so once output arrives there
        // is a complete file to find. Killing it earlier could leave none.
        ASSERT_TRUE(writer.waitForReadyRead(10000)) << "writer never started writing";
        // The wait grows from 20 to 48 ms over the five rounds, so the kill falls at different
        // points of the writer's loop. SIGKILL can't be caught, so no destructor gets to tidy up.
        QThread::msleep(20 + round * 7);
        ::kill(pid_t(writer.processId()), SIGKILL);
        writer.waitForFinished();

        QFile in(file);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        const auto bytes = in.readAll();
        // A file cut short would lack its closing brace. This is only a quick look; the reader
        // process below loads the file in full.
        EXPECT_TRUE(bytes.startsWith("{") && bytes.trimmed().endsWith("}")) << "round " << round;
    }
    // What the killed writers left beside the file goes when the next one loads it (once it is
    // older than a writer needs to lock what it has just made).
    const QDir folder(path());
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden)) {
        // Sets access and modification times one minute back, so the leftovers count as old
        // without the test having to wait.
        const timespec minuteAgo[2] = { { ::time(nullptr) - 60, 0 }, { ::time(nullptr) - 60, 0 } };
        ::utimensat(AT_FDCWD, QFile::encodeName(folder.filePath(name)).constData(), minuteAgo, 0);
    }
    // The survivor is readable through the store as well (a fresh process would load it).
    QProcess reader;
    // With --check the helper exits with 0 only if it finds a counter. Being another process it
    // has no values in memory and must load the file, which also clears the leftovers checked for
    // next.
    reader.start(QStringLiteral(USERDEFAULTS_WRITER), { file, QStringLiteral("--check") });
    ASSERT_TRUE(reader.waitForFinished(10000));
    EXPECT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
    EXPECT_EQ(folder.entryList(QDir::Files | QDir::Hidden), QStringList { "crash.json" });
}
