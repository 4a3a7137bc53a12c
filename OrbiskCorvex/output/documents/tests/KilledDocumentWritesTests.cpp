/*
 * Checks that killing a process in the middle of unpacking or packing a document archive spares
 * the archive and leaves nothing behind for good. The test packs a document, then runs a helper
 * process on it and kills it once in each step, collecting the names left in the helper's
 * temporary and output folders. It then ages those leftovers and lets the helper run to its end,
 * after which they must be gone.
 */
#include "OrbiskCorvex/output/documents/ZVKOrbisk.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskVXAConversion.h"
#include "platform/core/AtomicFile.h"
#include "testing/SpawnedProcess.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A document of many pieces to write: a 24 MiB movie.
fs::path makeArchive(const fs::path& root)
{
    const fs::path folder = root / "made";
    fs::create_directories(folder);
    std::ofstream(folder / "video.mp4", std::ios::binary) << std::string(24 << 20, 'm');
    std::ofstream(folder / "actions.xml")
        << "<?xml version=\"1.0\"?><composition version=\"1.4\"><commands/></composition>";
    std::ofstream(folder / "OrbiskThumbnail.png") << "png";
    auto orbisk = ZVKOrbisk::create("Doc", std::nullopt, std::nullopt, {}, {});
    orbisk->setBasePath(folder.string());
    orbisk->setActionsStreamFileName("actions.xml");
    orbisk->setThumbnailFileName("OrbiskThumbnail.png");
    orbisk->setVideoFileName("video.mp4");
    orbisk->setDuration(platform::MediaTime::make(2, 1));
    EXPECT_TRUE(orbisk->generateInfoXMLForVXAFile());
    std::promise<std::optional<std::string>> packed;
    ZVKOrbiskVXAConversion::vxaFileWithOutputDirectory(
        orbisk, (root / "doc").string(), nullptr,
        [&](const std::optional<std::string>& path, ZVKErrorRef) { packed.set_value(path); }, nullptr);
    EXPECT_EQ(packed.get_future().get(), (root / "doc.vxa").string());
    // The loose files go, so the archive is the only copy of the document from here on.
    fs::remove_all(folder);
    return root / "doc.vxa";
}

class KilledDocumentWrites : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        fs::create_directories(temporary());
        fs::create_directories(out());
    }
    fs::path temporary() const { return root / "tmp"; }
    fs::path out() const { return root / "out"; }
    // The five arguments in the order the helper reads them. `slow` names the step to slow down;
    // any other text slows neither.
    QStringList arguments(const fs::path& archive, const char* slow) const
    {
        return { "--temporary", QString::fromStdString(temporary().string()), QString::fromStdString(archive.string()),
            QString::fromStdString((out() / "again").string()), slow };
    }

    const fs::path root { path().toStdString() };
};

} // namespace

// A document packed again (opened through a temporary copy, then written as a new archive), its
// writer killed in the middle of either step: the caller's archive stays whole, nothing it left
// looks like a finished file, and all of it goes the next time those folders are used.
TEST_F(KilledDocumentWrites, WhatAKilledWriterLeftGoesTheNextTimeItsFolderIsUsed)
{
    const fs::path archive = makeArchive(root);
    const auto archiveSize = fs::file_size(archive);
    std::set<std::string> left;
    for (const char* slow : { "slow unpack", "slow pack" }) {
        SCOPED_TRACE(slow);
        testing_support::SpawnedProcess writer;
        ASSERT_TRUE(writer.start(QStringLiteral(DOCUMENT_REPACKER), arguments(archive, slow)))
            << writer.errorString().toStdString();
        // The helper prints its line on the first progress call of the slowed step, so a readable
        // line means that the step is under way and the kill lands inside it.
        while (!writer.canReadLine())
            ASSERT_TRUE(writer.waitForReadyRead(std::chrono::seconds(30))) << "it never started writing";
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished(std::chrono::seconds(10)));
        EXPECT_FALSE(writer.exitCode()) << "killed in the middle";

        EXPECT_FALSE(fs::exists(out() / "again.vxa"));
        EXPECT_EQ(fs::file_size(archive), archiveSize);
        // In the second round this also holds what the first kill left, unless that was already
        // cleared.
        std::set<std::string> now = namesIn(temporary());
        now.merge(namesIn(out()));
        for (const std::string& name : now)
            EXPECT_TRUE(platform::isPartialName(name)) << name;
        for (const std::string& name : now)
            left.insert(name);
    }
    // A set counts a name seen in both rounds once, so two entries mean two different leftovers.
    EXPECT_GE(left.size(), 2u) << "each kill left its work behind";
    // As if the writer had died a while ago: a writer locks what it makes only just after making it.
    for (const fs::path& folder : { temporary(), out() })
        for (const auto& entry : fs::directory_iterator(folder)) {
            // Access and modification times both go back 60 s. A link among the leftovers is
            // changed itself, not what it points to.
            const timespec minuteAgo[2] = { { ::time(nullptr) - 60, 0 }, { ::time(nullptr) - 60, 0 } };
            ::utimensat(AT_FDCWD, entry.path().c_str(), minuteAgo, AT_SYMLINK_NOFOLLOW);
        }

    const auto finished = testing_support::runProgram(QStringLiteral(DOCUMENT_REPACKER), arguments(archive, "at once"));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->exitCode, 0);
    EXPECT_EQ(namesIn(out()), std::set<std::string> { "again.vxa" });
    // Only the names from the killed runs must be gone; this run may have left others of its own.
    for (const std::string& name : namesIn(temporary()))
        EXPECT_FALSE(left.contains(name)) << name << " is still there";
}
