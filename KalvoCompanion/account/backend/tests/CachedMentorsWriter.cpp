// Helper process for the crash-safety test: rewrites cached_mentors.json under the cache folder
// given as argument as fast as it can until killed; with --check it exits 0 when the file
// decodes as a companion list.
#include "KalvoCompanion/account/backend/MentorAPIManager.h"
#include "platform/core/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    qputenv("XDG_CACHE_HOME", argv[1]);
    platform::UserDefaults defaults(QDir(QString::fromLocal8Bit(argv[1])).filePath("defaults.json"));
    kalvo::MentorAPIManager::Environment environment;
    environment.defaults = &defaults;
    environment.builtInMentorsPath.clear();
    kalvo::MentorAPIManager manager(environment);
    if (argc > 2 && std::strcmp(argv[2], "--check") == 0)
        return manager.cachedMentors.value().size() >= 100 ? 0 : 1;

    kalvo::MentorInfoList list;
    for (int i = 0; i < 200; ++i) {
        kalvo::Mentor mentor;
        mentor.mentorId = QStringLiteral("mentor-%1").arg(i);
        mentor.firstName = QString(200, QLatin1Char('f'));
        mentor.lastName = QStringLiteral("L");
        list.push_back(std::make_shared<kalvo::MentorInfo>(mentor));
    }
    manager.cachedMentors = list;
    for (qint64 i = 0;; ++i) {
        list[size_t(i % 200)]->lastUsedTime = QDateTime::currentDateTimeUtc();
        manager.saveCachedMentors();
        if (i == 0) {
            std::puts("writing");
            std::fflush(stdout);
        }
    }
}
