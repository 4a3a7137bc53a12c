// The cached companions file (<caches>/Mentors/cached_mentors.json), the one-time migration of
// the legacy mentors.json and the merge of the built-in companions list.
#include "KalvoCompanion/catalog/CompanionPaths.h"
#include "MentorAPIManager.h"
#include "PropertyListReader.h"
#include "platform/core/StateFile.h"
#include "platform/core/UserDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace kalvo {

namespace pj = platform::json;

namespace {

// File failures raised here share one domain and code, so only the message tells them apart.
platform::ErrorException fileError(const QString& message)
{
    return platform::ErrorException({ QStringLiteral("kalvo.files"), 1, message });
}

// QFile also opens Qt resource paths, which lets the built-in list at ":/Mentors/Mentors.plist" go
// through the same function as the files on disk.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw fileError(QStringLiteral("Unable to read %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

// The iterator points into the list passed in and is void once that list is changed by an insert
// or erase; callers search their own working copy and test against its end().
MentorInfoList::iterator findMentor(MentorInfoList& list, const QString& id)
{
    return std::find_if(list.begin(), list.end(), [&](const MentorInfoRef& m) { return m->details.mentorId == id; });
}

} // namespace

platform::UserDefaults& MentorAPIManager::defaults() const
{
    return m_environment.defaults ? *m_environment.defaults : platform::UserDefaults::standard();
}

// Asking for the path also creates the folder when it is absent, so the two file paths built on it
// can throw as well.
QString MentorAPIManager::mentorsDirectoryURL() const
{
    const QString caches = userCachesDirectory();
    if (caches.isEmpty())
        throw fileError(QStringLiteral("No user caches directory"));
    const QString folder = QDir(caches).filePath(QStringLiteral("Mentors"));
    if (!QFileInfo::exists(folder) && !QDir().mkpath(folder))
        throw fileError(QStringLiteral("Unable to create ") + folder);
    return folder;
}

QString MentorAPIManager::cachedMentorsFileURL() const
{
    return QDir(mentorsDirectoryURL()).filePath(QStringLiteral("cached_mentors.json"));
}

QString MentorAPIManager::legacyMentorsFileURL() const
{
    return QDir(mentorsDirectoryURL()).filePath(QStringLiteral("mentors.json"));
}

void MentorAPIManager::writeMentors(const MentorInfoList& mentors) const
{
    // Encoding comes first, so a list that cannot be encoded throws before the file is touched.
    const QByteArray bytes = pj::dumpBytes(encodeMentorList(mentors));
    // Written whole into a temporary file and renamed over the old one: a crash mid-write
    // leaves the previous list readable.
    if (const auto failure = platform::writeStateFile(cachedMentorsFileURL(), bytes))
        throw fileError(QStringLiteral("Unable to write the companions file: ") + *failure);
}

MentorInfoList MentorAPIManager::readMentorsFile() const
{
    return decodeMentorList(pj::parse(readFile(cachedMentorsFileURL())));
}

void MentorAPIManager::saveCachedMentors()
{
    writeMentors(cachedMentors.value());
}

// A companion with the same mentorId is replaced at its position; a new one goes to the end. The
// new list is published before it is written, so a write failure reaches the caller with
// cachedMentors already changed.
void MentorAPIManager::storeCachedMentor(const MentorInfoRef& mentor)
{
    auto list = cachedMentors.value();
    auto it = findMentor(list, mentor->details.mentorId);
    if (it != list.end())
        *it = mentor;
    else
        list.push_back(mentor);
    cachedMentors = list;
    writeMentors(list);
}

void MentorAPIManager::removeCachedMentor(const MentorInfoRef& mentor)
{
    // The current companion is kept: the call returns without an error, since its downloaded data
    // is still in use as long as it is selected.
    const auto current = currentMentor.value();
    if (current && current->details.mentorId == mentor->details.mentorId)
        return;
    auto list = cachedMentors.value();
    auto it = findMentor(list, mentor->details.mentorId);
    if (it == list.end())
        return;
    // Keeps the object alive after the erase, which would otherwise leave nothing to call
    // removeDownloadedData on.
    const MentorInfoRef removed = *it;
    list.erase(it);
    // The list file first: when it cannot be written (a full disk), the companion stays listed
    // with its data, rather than listed on the next start with its data gone.
    writeMentors(list);
    cachedMentors = list;
    removed->removeDownloadedData();
}

void MentorAPIManager::saveLastUsedMentorID()
{
    const auto current = currentMentor.value();
    defaults().set(QStringLiteral("lastUsedMentorID"), current ? current->details.mentorId : QString());
}

// Read and decoding failures don't leave this method. A missing or unreadable file leaves
// cachedMentors untouched, while a damaged one is moved aside and replaced by the records that
// could be saved.
void MentorAPIManager::loadCachedMentors()
{
    QString path;
    QByteArray bytes;
    try {
        path = cachedMentorsFileURL();
        if (!QFileInfo(path).isFile())
            return;
        bytes = readFile(path);
    } catch (const std::exception&) {
        return; // no caches folder, or an unreadable file: start from what we have
    }
    // One damaged record must not cost the others: every record that decodes is kept.
    MentorInfoList kept;
    bool damaged = false;
    try {
        const auto document = pj::parse(bytes);
        // The throw is caught by the outer handler below, so a document that is not an array
        // counts as damaged with no companions kept.
        if (!document.is_array())
            throw platform::DecodingError(platform::DecodingError::Kind::typeMismatch, "Expected to decode Array.");
        for (const auto& element : document) {
            // The inner try confines a failure to its record: of three records with a bad second
            // one, the first and third are kept and the file is marked damaged.
            try {
                kept.push_back(MentorInfo::fromJson(element));
            } catch (const std::exception&) {
                damaged = true;
            }
        }
    } catch (const std::exception&) {
        damaged = true;
    }
    if (damaged) {
        // The file goes aside before anything can overwrite it; the companions that decoded
        // are written back at once so that a crash now loses nothing more.
        const QString aside = keepDamagedFile(path);
        logger.logError(QStringLiteral("The companions file was damaged; kept %1 companions, the file is now %2")
                            .arg(kept.size())
                            .arg(aside.isEmpty() ? path : aside));
        cachedMentors = kept;
        // If the file could not be moved, writing now would replace the only copy of the damaged
        // data. With nothing kept, no file is written, and the next load simply finds none.
        if (!aside.isEmpty() && !kept.empty()) {
            try {
                writeMentors(kept);
            } catch (const std::exception&) {
                // The next write stores the list.
            }
        }
        return;
    }
    cachedMentors = kept;
}

// Renames the file to "<name>.damaged-<UTC time>" (with a counter when taken); the new name,
// or empty when it could not be moved.
QString MentorAPIManager::keepDamagedFile(const QString& path)
{
    const QString base = path + QStringLiteral(".damaged-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = base;
    // Tries "-2" up to "-999". If all are taken the last name still exists, and QFile::rename,
    // which doesn't overwrite, fails and gives the empty result.
    for (int counter = 2; QFileInfo::exists(target) && counter < 1000; ++counter)
        target = base + QLatin1Char('-') + QString::number(counter);
    return QFile::rename(path, target) ? target : QString();
}

// Deletes the legacy file only after the merged list is written. If the run is interrupted between
// the two, the next one finds the ids already listed, adds nothing and just deletes the file.
void MentorAPIManager::migrateLegacyMentors()
{
    const QString legacy = legacyMentorsFileURL();
    const QFileInfo info(legacy);
    if (!info.exists() || info.isDir())
        return;
    const auto document = pj::parse(readFile(legacy));
    if (!document.is_array())
        throw platform::DecodingError(platform::DecodingError::Kind::typeMismatch, "Expected to decode Array.");
    // All records are decoded before the list is touched; unlike loadCachedMentors, one bad record
    // throws and leaves both the list and the legacy file as they were.
    std::vector<MentorInfo_Deprecated> records;
    for (const auto& element : document)
        records.push_back(MentorInfo_Deprecated::fromJson(element));

    auto list = cachedMentors.value();
    MentorInfoList added;
    for (const auto& record : records) {
        // A companion already in the cached list wins over its legacy record.
        if (findMentor(list, record.id) != list.end())
            continue;
        added.push_back(std::make_shared<MentorInfo>(record));
    }
    if (!added.empty()) {
        list.insert(list.begin(), added.begin(), added.end());
        cachedMentors = list;
        writeMentors(list);
    }
    if (!QFile::remove(legacy))
        throw fileError(QStringLiteral("Unable to delete ") + legacy);
}

// Needs loadCachedMentors to have run first: the merge starts from cachedMentors and writes the
// result over the file, so entries not yet loaded would be lost from it.
void MentorAPIManager::syncBuiltInMentors()
{
    migrateLegacyMentors();
    // An empty list goes through the merge again even when the version is already stored.
    if (defaults().integer(QStringLiteral("plistVersion")).value_or(0) == 1 && !cachedMentors.value().empty())
        return;
    const QString path = m_environment.builtInMentorsPath;
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || info.isDir())
        return;
    const auto document = readPropertyList(readFile(path));
    if (!document.is_array())
        throw platform::DecodingError(platform::DecodingError::Kind::typeMismatch, "Expected to decode Array.");
    const MentorInfoList builtIn = decodeMentorList(document);

    auto working = cachedMentors.value();
    MentorInfoList additions;
    bool removedAny = false;
    // Their files go once the list without them is written: a list that cannot be written keeps
    // them listed with their files.
    MentorInfoList dropped;
    MentorInfoList replaced;
    // Called only after writeMentors succeeds. Dropped companions lose their downloaded data,
    // replaced ones only have their old cache cleaned up; `replaced` holds only entries with a
    // cache, so the pointer needs no test here.
    const auto discardFiles = [&] {
        for (const auto& removed : dropped)
            removed->removeDownloadedData();
        for (const auto& existing : replaced)
            existing->cache->cleanup();
    };
    for (const auto& entry : builtIn) {
        auto cached = findMentor(working, entry->details.mentorId);
        // Cache version -1 in the built-in list withdraws a companion: a cached one is dropped,
        // and one that isn't cached is not added.
        if (entry->cache && entry->cache->version == -1) {
            if (cached != working.end()) {
                dropped.push_back(*cached);
                working.erase(cached);
                removedAny = true;
            }
            continue;
        }
        if (cached == working.end()) {
            additions.push_back(entry);
            continue;
        }
        // Copied before the erase below invalidates the iterator, as the old record's cache is
        // still needed.
        const MentorInfoRef existing = *cached;
        // Two entries without a cache count as equal; a cache on one side only counts as a change.
        // Cached version 2 against built-in version 3 replaces the record, while 3 against 3 keeps
        // the user's.
        const bool sameCache = (existing->cache && entry->cache && existing->cache->version == entry->cache->version)
            || (!existing->cache && !entry->cache);
        if (sameCache)
            continue;
        working.erase(cached);
        removedAny = true;
        additions.push_back(entry);
        if (existing->cache)
            replaced.push_back(existing);
    }
    defaults().set(QStringLiteral("plistVersion"), 1);

    // With only withdrawals there is nothing new to select, so lastUsedMentorID and the last-used
    // times stay as they are.
    if (additions.empty()) {
        if (removedAny) {
            writeMentors(working);
            cachedMentors = working;
            discardFiles();
        }
        return;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Spaces the times 100 ms apart, so sorting by last use keeps the built-in order: the first
    // gets now, the second now - 100 ms, the third now - 200 ms. The cast to qint64 comes before
    // the minus because k is unsigned.
    for (size_t k = 0; k < additions.size(); ++k)
        additions[k]->lastUsedTime = now.addMSecs(-qint64(100 * k));
    working.insert(working.begin(), additions.begin(), additions.end());
    writeMentors(working);
    cachedMentors = working;
    discardFiles();
    // The list now holds newly decoded objects, so a MentorInfoRef taken earlier no longer points
    // to a list member; match companions by mentorId rather than by pointer.
    cachedMentors = readMentorsFile();
    // `additions` is not empty here, thanks to the return above, and its first entry becomes the
    // stored last-used companion in place of the earlier choice.
    defaults().set(QStringLiteral("lastUsedMentorID"), additions.front()->details.mentorId);
}

} // namespace kalvo
