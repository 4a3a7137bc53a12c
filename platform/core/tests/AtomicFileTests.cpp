#include "platform/core/AtomicFile.h"
#include "testing/FileSizeLimit.h"
#include "testing/TempDir.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public testing_support::TempDirTest {
protected:
    fs::path folder() const { return fs::path(path().toStdString()); }
    static std::string read(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::set<std::string> names() const
    {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder()))
            found.insert(entry.path().filename().string());
        return found;
    }
    // As a writer that died a minute ago would have left it.
    static void age(const fs::path& entry)
    {
        const timespec times[2] = { { ::time(nullptr) - 60, 0 }, { ::time(nullptr) - 60, 0 } };
        ::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
};

} // namespace

TEST_F(AtomicFileTest, AWriteThatFailsLeavesTheOldFileWholeAndNothingBesideIt)
{
    const fs::path file = folder() / "state.json";
    ASSERT_TRUE(platform::writeFileAtomically(file, "old state").ok());
    ::chmod(file.c_str(), 0600);
    const std::string big(64 * 1024, 'x');
    {
        // The write stops at 20480 bytes, as on a full disk.
        testing_support::FileSizeLimit limit(20480);
        const auto written = platform::writeFileAtomically(file, big);
        ASSERT_FALSE(written.ok());
        EXPECT_NE(written.error().find(file.string()), std::string::npos) << written.error();
        EXPECT_NE(written.error().find("File too large"), std::string::npos) << written.error();
    }
    EXPECT_EQ(read(file), "old state");
    EXPECT_EQ(names(), std::set<std::string> { "state.json" });

    ASSERT_TRUE(platform::writeFileAtomically(file, big).ok());
    EXPECT_EQ(read(file), big);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << "a replaced file keeps its mode";
    EXPECT_EQ(names(), std::set<std::string> { "state.json" });
}

TEST_F(AtomicFileTest, PartialsAreRenamedIntoPlaceOrRemoved)
{
    const fs::path target = folder() / "movie.mp4";
    {
        auto made = platform::PartialFile::create(target);
        ASSERT_TRUE(made.ok()) << made.error();
        EXPECT_TRUE(platform::isPartialName(fs::path(made.value().path()).filename().string()));
        ASSERT_TRUE(made.value().write("frames").ok());
        EXPECT_FALSE(fs::exists(target)) << "nothing at the target before the commit";
    }
    EXPECT_TRUE(names().empty()) << "an abandoned partial file goes";

    std::ofstream(target) << "earlier movie";
    auto kept = platform::PartialFile::create(target);
    ASSERT_TRUE(kept.ok());
    ASSERT_TRUE(kept.value().write("later movie").ok());
    EXPECT_FALSE(kept.value().commit(platform::ExistingTarget::keep).ok());
    EXPECT_EQ(read(target), "earlier movie");
    EXPECT_EQ(names(), std::set<std::string> { "movie.mp4" });

    const fs::path unpacked = folder() / "unpacked";
    {
        auto made = platform::PartialFolder::create(unpacked);
        ASSERT_TRUE(made.ok()) << made.error();
        std::ofstream(fs::path(made.value().path()) / "info.xml") << "<performance/>";
    }
    EXPECT_EQ(names(), std::set<std::string> { "movie.mp4" }) << "an abandoned folder goes with what it holds";
    auto made = platform::PartialFolder::create(unpacked);
    ASSERT_TRUE(made.ok());
    std::ofstream(fs::path(made.value().path()) / "info.xml") << "<performance/>";
    ASSERT_TRUE(made.value().commit().ok());
    EXPECT_EQ(read(unpacked / "info.xml"), "<performance/>");
    EXPECT_EQ(fs::status(unpacked).permissions(), fs::perms::owner_all);
}

// What died makers left goes; what running makers hold, what may not be locked yet, other
// names and other kinds of files stay.
TEST_F(AtomicFileTest, ASweepRemovesOnlyWhatDeadMakersLeft)
{
    const fs::path staleFile = folder() / ".doc.vxa.AbC123.partial";
    const fs::path staleFolder = folder() / ".unpacked.XyZ789.partial";
    std::ofstream(staleFile) << "cut archive";
    fs::create_directories(staleFolder / "inner");
    std::ofstream(staleFolder / "inner" / "video.mp4") << "cut video";
    const fs::path fresh = folder() / ".new.Qq1234.partial";
    std::ofstream(fresh) << "just made, not locked yet";
    for (const char* name : { ".doc.vxa.partial", "doc.vxa.AbC123.partial", ".doc.vxa.AbC12!.partial", "keep.txt" })
        std::ofstream(folder() / name) << "not a partial";
    fs::create_symlink(folder() / "keep.txt", folder() / ".link.AbC123.partial");

    auto heldHere = platform::PartialFile::create(folder() / "held.mp4");
    ASSERT_TRUE(heldHere.ok());
    const fs::path heldThere = folder() / ".other.Zz9876.partial";
    std::ofstream(heldThere) << "another process's";
    QProcess otherMaker;
    // One process that holds the lock for as long as it lives.
    otherMaker.start(QStringLiteral("sh"),
        { QStringLiteral("-c"), QStringLiteral("exec 9<\"$0\" && flock 9 && echo locked && exec sleep 60"),
            QString::fromStdString(heldThere.string()) });
    ASSERT_TRUE(otherMaker.waitForReadyRead(10000));
    for (const auto& entry : fs::directory_iterator(folder()))
        if (entry.path() != fresh)
            age(entry.path());

    platform::sweepPartials(folder());
    auto left = names();
    EXPECT_FALSE(left.contains(staleFile.filename().string()));
    EXPECT_FALSE(left.contains(staleFolder.filename().string()));
    EXPECT_TRUE(left.contains(fresh.filename().string()));
    EXPECT_TRUE(left.contains(heldThere.filename().string()));
    EXPECT_TRUE(left.contains(fs::path(heldHere.value().path()).filename().string()));
    for (const char* name :
        { ".doc.vxa.partial", "doc.vxa.AbC123.partial", ".doc.vxa.AbC12!.partial", "keep.txt", ".link.AbC123.partial" })
        EXPECT_TRUE(left.contains(name)) << name;

    // Its maker killed, the other process's file is a leftover like any.
    ::kill(pid_t(otherMaker.processId()), SIGKILL);
    otherMaker.waitForFinished();
    age(heldThere);
    platform::sweepPartials(folder());
    EXPECT_FALSE(names().contains(heldThere.filename().string()));
}
