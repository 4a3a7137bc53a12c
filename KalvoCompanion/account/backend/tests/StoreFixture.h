/*
 * Gives a store test its own place on disk: an environment variable moves the cache root into the
 * test's temporary folder, and preferences go to a file beside it. The write helpers lay out files
 * there, environment() hands a manager the matching paths, and the read helpers turn the result
 * back into lists to compare. They share one layout, in which a companion's id is also the name of
 * its cache folder. The variable belongs to the whole process, so two such tests can't run side by
 * side in one process.
 */
#pragma once

#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "platform/core/UserDefaults.h"
#include "testing/TempDir.h"

#include <QDir>
#include <QFile>

#include <memory>
#include <optional>

namespace kalvo::backend_test {

// A private cache folder and preferences file per test, and helpers to lay out companions,
// their caches and the built-in list on disk.
class StoreTest : public testing_support::TempDirTest {
protected:
    void SetUp() override
    {
        m_oldCache = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", path("cache").toUtf8());
        defaults = std::make_unique<platform::UserDefaults>(path("defaults.json"));
    }
    // A variable that was unset before comes back as an empty one, which the XDG rules treat
    // alike.
    void TearDown() override { qputenv("XDG_CACHE_HOME", m_oldCache); }

    MentorAPIManager::Environment environment()
    {
        MentorAPIManager::Environment environment;
        // A borrowed pointer: the fixture keeps ownership, so a manager built from this must not
        // use it once `defaults` is gone.
        environment.defaults = defaults.get();
        environment.builtInMentorsPath = path("Mentors.plist");
        return environment;
    }
    QString mentorsFolder() const { return path("cache/com.orbisk.pardilune/Mentors"); }
    QString cachedFile() const { return path("cache/com.orbisk.pardilune/Mentors/cached_mentors.json"); }

    static void writeFile(const QString& file, const QByteArray& bytes)
    {
        // The folders must exist first, since opening a QFile for writing doesn't create them. A
        // failed open ends only this helper, because ASSERT returns from the function it stands
        // in.
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    // A usable, finished avatar cache for `id` (version 2, one frame with its lip-sync crop).
    void makeValidCache(const QString& id) const
    {
        // The folder name matches the directory that companion() records for the same id. No
        // version is written here; it lives in the companion's record.
        const QString folder = path("cache/com.orbisk.pardilune/Speakers/" + id);
        writeFile(folder + "/frames.json", R"([{"index":0,"frame":"0.png","valid":false,"valid_hd":true}])");
        writeFile(folder + "/0.png", "png");
        writeFile(folder + "/wav2lip_hd/frames_data.json", R"([{"X":0,"Y":0,"Width":1,"Height":1}])");
        writeFile(folder + "/wav2lip_hd/0_face.png", "png");
        writeFile(folder + "/wav2lip_hd/0_mask.png", "png");
    }
    static MentorInfoRef companion(
        const QString& id, std::optional<int> cacheVersion = {}, std::optional<double> lastUsedSeconds = {})
    {
        Mentor mentor;
        mentor.mentorId = id;
        mentor.firstName = id;
        mentor.lastName = QStringLiteral("L");
        auto info = std::make_shared<MentorInfo>(mentor);
        if (cacheVersion) {
            // companion("a", 2) points at directory a with version 2, which fits
            // makeValidCache("a"). Without a version the cache stays as MentorInfo made it.
            info->cache = AvatarCache::decode({ { "directory", id.toStdString() }, { "version", *cacheVersion } });
        }
        if (lastUsedSeconds)
            info->lastUsedTime = dateFromReferenceSeconds(*lastUsedSeconds);
        return info;
    }
    void writeCachedFile(const MentorInfoList& list)
    {
        writeFile(cachedFile(), platform::json::dumpBytes(encodeMentorList(list)));
    }
    MentorInfoList readCachedFile() const
    {
        QFile in(cachedFile());
        // A missing file reads as an empty list, so this result alone can't tell the two apart.
        if (!in.open(QIODevice::ReadOnly))
            return {};
        return decodeMentorList(platform::json::parse(in.readAll()));
    }
    // The built-in list: (id, cache version or none) per entry.
    void writeBuiltInList(const std::vector<std::pair<QString, std::optional<int>>>& entries)
    {
        QByteArray xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><array>)";
        for (const auto& [id, version] : entries) {
            xml += "<dict><key>details</key><dict><key>mentorId</key><string>" + id.toUtf8()
                + "</string><key>firstName</key><string>B</string><key>lastName</key><string>L</string>"
                  "<key>isFeatured</key><false/><key>isBundled</key><true/></dict>";
            // The cache key is left out, not left empty, when there is no version: ("a", 2) gets
            // directory a and version 2, while ("b", none) has only its details.
            if (version)
                xml += "<key>cache</key><dict><key>directory</key><string>" + id.toUtf8()
                    + "</string><key>version</key><integer>" + QByteArray::number(*version) + "</integer></dict>";
            xml += "</dict>";
        }
        xml += "</array></plist>";
        writeFile(path("Mentors.plist"), xml);
    }
    static QStringList ids(const MentorInfoList& list)
    {
        QStringList result;
        for (const auto& info : list)
            result << info->details.mentorId;
        return result;
    }

    std::unique_ptr<platform::UserDefaults> defaults;

private:
    QByteArray m_oldCache;
};

} // namespace kalvo::backend_test
