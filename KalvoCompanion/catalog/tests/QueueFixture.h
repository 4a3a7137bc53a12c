#pragma once

#include "KalvoCompanion/catalog/MentorDownloadManager.h"
#include "platform/core/Json.h"

#include <QUrl>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace kalvo::catalog_test {

// Plays the account's side of the queue: the details refresh gives each companion the video URL
// set here (or fails), and the cached companions are what was stored.
class TestBackend : public MentorDownloadBackend {
public:
    std::map<QString, QUrl> videos;
    std::optional<QUrl> anyVideo; // for companions not in `videos`
    std::map<QString, std::string> refreshFailures;
    MentorInfoList stored;
    QByteArray written; // the stored list as last written out, as the account keeps it on disk
    int refreshes = 0;

    QCoro::Task<> refreshMentorDetails(MentorInfoRef mentor, platform::CancelToken token) override
    {
        token.checkCancelled();
        ++refreshes;
        const QString id = mentor->details.mentorId;
        if (const auto failure = refreshFailures.find(id); failure != refreshFailures.end())
            throw std::runtime_error(failure->second);
        MentorModelParameters parameters;
        const auto video = videos.find(id);
        if (video != videos.end() || anyVideo) {
            MentorModelParameters::Video entry;
            entry.originalVideoURL = video != videos.end() ? video->second : *anyVideo;
            parameters.videos = { entry };
        }
        mentor->modelParameters = parameters;
        co_return;
    }
    void storeCachedMentor(const MentorInfoRef& mentor) override
    {
        std::erase_if(stored, [&](const MentorInfoRef& entry) { return entry->id() == mentor->id(); });
        stored.insert(stored.begin(), mentor);
        written = platform::json::dumpBytes(encodeMentorList(stored));
    }
    // The stored list as a new process reads it back.
    MentorInfoList reread() const { return decodeMentorList(platform::json::parse(written)); }
    MentorInfoList cachedMentors() const override { return stored; }
};

inline MentorInfoRef makeCompanion(const QString& id)
{
    Mentor details;
    details.mentorId = id;
    details.firstName = id;
    details.lastName = QStringLiteral("Companion");
    return std::make_shared<MentorInfo>(details);
}

} // namespace kalvo::catalog_test
