// A program that runs the download queue until it is empty, printing "<event> <companion>" per
// event: the crash test kills it in the middle of a download and runs it again, the restart test
// runs it over a queue whose first companion always fails.
//   download_queue_runner <defaults file> <video URL> <face model> [--video=<id>=<URL>...] [id to enqueue...]
// (--video gives that companion its own video URL in place of the common one)
#include "QueueFixture.h"
#include "platform/core/UserDefaults.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 4) {
        std::fputs("usage: download_queue_runner <defaults> <video URL> <face model> [id...]\n", stderr);
        return 2;
    }
    using kalvo::MentorDownloadManager;
    platform::UserDefaults defaults(arguments[1]);
    kalvo::catalog_test::TestBackend backend;
    backend.anyVideo = QUrl(arguments[2]);

    class Printer : public MentorDownloadManager::DownloadProgressListener {
    public:
        void downloadStateChanged(const MentorDownloadManager::DownloadState& state, const kalvo::MentorInfoRef& mentor,
            const std::shared_ptr<kalvo::RBProgress>&) override
        {
            std::printf("%s %s\n", MentorDownloadManager::DownloadState::name(state.stage), qPrintable(mentor->id()));
            if (state.error)
                std::fprintf(stderr, "%s: %s\n", qPrintable(mentor->id()), qPrintable(state.errorDescription()));
            std::fflush(stdout);
        }
    };
    auto printer = std::make_shared<Printer>();
    MentorDownloadManager::Configuration configuration;
    configuration.backend = &backend;
    configuration.userDefaults = &defaults;
    configuration.faceDetectionModelPath = arguments[3];
    auto manager = MentorDownloadManager::create(configuration);
    manager->addListener(printer);
    const auto end = manager->state.subscribe([&](MentorDownloadManager::State) {
        if (manager->state.value() == MentorDownloadManager::State::idle && manager->queue().empty())
            QCoreApplication::exit(0);
    });
    for (const QString& argument : arguments.mid(4)) {
        if (argument.startsWith(QLatin1String("--video="))) {
            const QString mapping = argument.mid(8);
            const qsizetype equals = mapping.indexOf(QLatin1Char('='));
            backend.videos[mapping.left(equals)] = QUrl(mapping.mid(equals + 1));
            continue;
        }
        manager->enqueue(kalvo::catalog_test::makeCompanion(argument), false);
    }
    // As the application starts the queue: only when it is not running yet.
    if (manager->state.value() == MentorDownloadManager::State::idle)
        manager->startNextDownload();
    return app.exec();
}
