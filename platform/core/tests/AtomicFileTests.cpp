/*
 * Checks atomic file and folder replacement, the sweep of leftover partials and state files
 * reached through links, all in a real temporary folder. Failures are provoked with process
 * limits, link loops, aged timestamps and a second process that holds a lock. After most steps the
 * folder's names are compared as well as the contents, so that a leftover partial shows up. The
 * descriptor limits are set only in child processes, since they would break the tests that follow.
 */
#include "platform/core/AtomicFile.h"
#include "platform/core/StateFile.h"
#include "testing/FileSizeLimit.h"
#include "testing/TempDir.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Every test works in its own temporary folder; the helpers look at the disk directly rather than
// through the code under test.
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
    // Includes hidden names, which partial files have. A set, since directory order is not
    // defined.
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
        // Sets both access and modification time 60 seconds back. AT_SYMLINK_NOFOLLOW ages a link
        // itself instead of the file it points to.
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
    // 65536 bytes, more than three times the limit set below, so the write fails after part of the
    // data is out.
    const std::string big(64 * 1024, 'x');
    {
        // The write stops at 20480 bytes, as on a full disk.
        testing_support::FileSizeLimit limit(20480);
        const auto written = platform::writeFileAtomically(file, big);
        ASSERT_FALSE(written.ok());
        EXPECT_NE(written.error().find(file.string()), std::string::npos) << written.error();
        // The system's text for EFBIG, the error of a write past the file size limit; the cause
        // must reach the caller along with the path.
        EXPECT_NE(written.error().find("File too large"), std::string::npos) << written.error();
    }
    EXPECT_EQ(read(file), "old state");
    EXPECT_EQ(names(), std::set<std::string> { "state.json" });

    // The limit ended with its scope, so the same write now succeeds. The mode set to 0600 earlier
    // must carry over to the new file.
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
        // Never committed: leaving this scope destroys the partial, which must remove its file.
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
    // With `keep`, a target that already exists makes the commit fail instead of being replaced.
    EXPECT_FALSE(kept.value().commit(platform::ExistingTarget::keep).ok());
    EXPECT_EQ(read(target), "earlier movie");
    // `kept` is still in scope here, so the failed commit itself must have removed the partial.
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
    // A committed folder is open to its owner alone, mode 0700.
    EXPECT_EQ(fs::status(unpacked).permissions(), fs::perms::owner_all);
}

// What died makers left goes, and is named; what running makers hold, what may not be locked yet,
// other names (another program's, or this one's before its partials carried its mark) and other
// kinds of files stay.
TEST_F(AtomicFileTest, ASweepRemovesOnlyWhatDeadMakersLeft)
{
    // The shape the sweep looks for: a leading dot, the target's name, this program's mark, six
    // letters or digits, then ".partial".
    const fs::path staleFile = folder() / ".doc.vxa.kalvo-AbC123.partial";
    const fs::path staleFolder = folder() / ".unpacked.kalvo-XyZ789.partial";
    std::ofstream(staleFile) << "cut archive";
    // Nested content, as the sweep must remove a folder with all it holds.
    fs::create_directories(staleFolder / "inner");
    std::ofstream(staleFolder / "inner" / "video.mp4") << "cut video";
    const fs::path fresh = folder() / ".new.kalvo-Qq1234.partial";
    std::ofstream(fresh) << "just made, not locked yet";
    // Near misses, each failing the pattern somewhere: no mark, no leading dot, a "!" among the
    // six characters, a missing or foreign mark, and an ordinary name.
    const std::vector<std::string> others = { ".doc.vxa.partial", "doc.vxa.kalvo-AbC123.partial",
        ".doc.vxa.kalvo-AbC12!.partial", ".doc.vxa.AbC123.partial", ".doc.vxa.other-AbC123.partial", "keep.txt" };
    for (const std::string& name : others)
        std::ofstream(folder() / name) << "not a partial of this program's";
    // The name matches but the entry is a link, which must stay, as must the file it points to.
    fs::create_symlink(folder() / "keep.txt", folder() / ".link.kalvo-AbC123.partial");

    // Held by an object of this process that stays alive through both sweeps.
    auto heldHere = platform::PartialFile::create(folder() / "held.mp4");
    ASSERT_TRUE(heldHere.ok());
    const fs::path heldThere = folder() / ".other.kalvo-Zz9876.partial";
    std::ofstream(heldThere) << "another process's";
    // The shell opens the file on descriptor 9, locks it and then becomes `sleep` through exec,
    // which keeps the descriptor and so the lock. With no child process sharing the lock, killing
    // this one process releases it.
    QProcess otherMaker;
    // One process that holds the lock for as long as it lives.
    otherMaker.start(QStringLiteral("sh"),
        { QStringLiteral("-c"), QStringLiteral("exec 9<\"$0\" && flock 9 && echo locked && exec sleep 60"),
            QString::fromStdString(heldThere.string()) });
    // "locked" is printed only once the lock is taken; sweeping earlier could remove the file
    // before it is held.
    ASSERT_TRUE(otherMaker.waitForReadyRead(10000));
    // Everything but `fresh` is made old, so the held partials can be spared only for their locks
    // and `fresh` only for its age.
    for (const auto& entry : fs::directory_iterator(folder()))
        if (entry.path() != fresh)
            age(entry.path());

    std::set<std::string> removed;
    platform::sweepPartials(folder(), [&](const std::string& path) { removed.insert(path); });
    // The folder is reported once by its own path, not once for each entry inside.
    EXPECT_EQ(removed, (std::set<std::string> { staleFile.string(), staleFolder.string() }));
    auto left = names();
    EXPECT_FALSE(left.contains(staleFile.filename().string()));
    EXPECT_FALSE(left.contains(staleFolder.filename().string()));
    EXPECT_TRUE(left.contains(fresh.filename().string()));
    EXPECT_TRUE(left.contains(heldThere.filename().string()));
    EXPECT_TRUE(left.contains(fs::path(heldHere.value().path()).filename().string()));
    for (const std::string& name : others)
        EXPECT_TRUE(left.contains(name)) << name;
    EXPECT_TRUE(left.contains(".link.kalvo-AbC123.partial"));

    // Its maker killed, the other process's file is a leftover like any.
    ::kill(pid_t(otherMaker.processId()), SIGKILL);
    // The lock goes when the process has ended, so the sweep has to wait for that.
    otherMaker.waitForFinished();
    age(heldThere);
    platform::sweepPartials(folder());
    EXPECT_FALSE(names().contains(heldThere.filename().string()));
}

// A state file kept elsewhere through a link (a dotfiles folder) stays a link; the file it points
// to takes the new text, its partial made beside it. Where no file can be reached, nothing changes.
TEST_F(AtomicFileTest, AStateFileThatIsALinkIsWrittenThroughIt)
{
    const fs::path dotfiles = folder() / "dotfiles";
    const fs::path config = folder() / "config";
    fs::create_directories(dotfiles);
    fs::create_directories(config);
    std::ofstream(dotfiles / "prefs.json") << "old";
    std::ofstream(dotfiles / "entry.desktop") << "old";
    // Relative, and a chain of two.
    fs::create_symlink("../dotfiles/prefs.json", config / "prefs.json");
    // config/entry.desktop leads to dotfiles/entry-link and from there to dotfiles/entry.desktop;
    // the text must land in the last, with both links kept.
    fs::create_symlink(dotfiles / "entry.desktop", dotfiles / "entry-link");
    fs::create_symlink(dotfiles / "entry-link", config / "entry.desktop");
    // Dangling: into a folder that is there, and into one that is not.
    fs::create_symlink(dotfiles / "new.json", config / "new.json");
    fs::create_symlink(folder() / "gone" / "lost.json", config / "lost.json");
    // Two links that point at each other, so following them never reaches a file.
    fs::create_symlink(config / "loop-b", config / "loop-a");
    fs::create_symlink(config / "loop-a", config / "loop-b");
    // An old partial beside the real prefs.json, not beside the link: writing through the link
    // must sweep the folder where the file is.
    const fs::path stale = dotfiles / ".prefs.json.kalvo-AbC123.partial";
    std::ofstream(stale) << "what a killed writer left";
    age(stale);

    // One link in `config` and what writing through it must do; `failure` is part of the expected
    // error and is used only when `written` is empty.
    struct Case {
        const char* name;
        fs::path written; // where the text lands, or empty when the write must fail
        const char* failure;
    };
    for (const Case& write :
        { Case { "prefs.json", dotfiles / "prefs.json", "" }, Case { "entry.desktop", dotfiles / "entry.desktop", "" },
            Case { "new.json", dotfiles / "new.json", "" }, Case { "lost.json", {}, "No such file or directory" },
            Case { "loop-a", {}, "Too many levels of symbolic links" } }) {
        SCOPED_TRACE(write.name);
        const fs::path link = config / write.name;
        // Taken before the write, to show afterwards that the link was neither replaced nor
        // pointed elsewhere.
        const fs::path pointedAt = fs::read_symlink(link);
        const auto failure = platform::writeStateFile(QString::fromStdString(link.string()), "new");
        if (write.written.empty()) {
            ASSERT_TRUE(failure.has_value());
            EXPECT_TRUE(failure->contains(QString::fromUtf8(write.failure))) << failure->toStdString();
        } else {
            ASSERT_FALSE(failure.has_value()) << failure->toStdString();
            EXPECT_EQ(read(write.written), "new");
            // Reading through the link must give the same text, which for new.json means the
            // dangling link now leads to a file.
            EXPECT_EQ(read(link), "new");
        }
        EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
        EXPECT_EQ(fs::read_symlink(link), pointedAt);
    }
    // Listed separately, since the fixture's names() covers only the top folder.
    std::set<std::string> inConfig;
    for (const auto& entry : fs::directory_iterator(config))
        inConfig.insert(entry.path().filename().string());
    EXPECT_EQ(inConfig,
        (std::set<std::string> { "prefs.json", "entry.desktop", "new.json", "lost.json", "loop-a", "loop-b" }))
        << "nothing made beside the links";
    EXPECT_FALSE(fs::exists(stale)) << "swept where the file is";
    // A missing target folder is an error and must not be created on the way.
    EXPECT_FALSE(fs::exists(folder() / "gone"));
}

// The descriptors a process may open, lowered in a forked child so that the flushes after the writes
// cannot open what they flush: a failed flush is reported, and a folder whose files cannot be
// flushed is not put in place.
TEST_F(AtomicFileTest, AFlushThatCannotBeDoneIsReported)
{
    const fs::path file = folder() / "state.json";
    const fs::path unpacked = folder() / "unpacked";
    // `spare` more may be opened.
    const auto fewDescriptorsLeft = [](int spare) {
        // dup() returns the lowest free descriptor number. If that is 7, `spare` 1 sets the limit
        // to 8, so 7 is the only number a further open can get; descriptors already open keep
        // working.
        const int next = ::dup(0);
        ::close(next);
        const rlimit limit { rlim_t(next + spare), rlim_t(next + spare) };
        ::setrlimit(RLIMIT_NOFILE, &limit);
    };
    // Runs in a child, whose exit code tells what went wrong: 1 the setup, 2 a commit that
    // succeeded or gave another error, 3 the wrong state on disk. The partial folder must be gone
    // by then through commit() itself, as _Exit() runs no destructors. The one spare descriptor is
    // also what names() lists the folder with.
    EXPECT_EXIT(
        {
            auto made = platform::PartialFolder::create(unpacked);
            if (!made)
                std::_Exit(1);
            std::ofstream(fs::path(made.value().path()) / "info.xml") << "<performance/>";
            // The folder's listing opens, its file does not.
            fewDescriptorsLeft(1);
            const auto committed = made.value().commit();
            if (committed || committed.error().find("info.xml") == std::string::npos)
                std::_Exit(2);
            std::_Exit(fs::exists(unpacked) || !names().empty() ? 3 : 0);
        },
        testing::ExitedWithCode(0), "");
    // With no descriptor to spare, the partial's own, opened earlier, still serves to flush its
    // data, but the folder cannot be opened for its flush. By then the file is in place, so the
    // commit reports an error although the new text can be read at the target.
    EXPECT_EXIT(
        {
            auto made = platform::PartialFile::create(file);
            if (!made || !made.value().write("state"))
                std::_Exit(1);
            fewDescriptorsLeft(0);
            const auto committed = made.value().commit();
            if (committed || committed.error().find("Cannot flush the folder of " + file.string()) != 0)
                std::_Exit(2);
            std::_Exit(read(file) == "state" ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}
