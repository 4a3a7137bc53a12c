// Helper process for the crash-safety test: writes preferences as fast as it can until killed,
// or with --check loads the file and exits 0 when it holds a counter.
#include "platform/core/UserDefaults.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    platform::UserDefaults defaults(QString::fromLocal8Bit(argv[1]));
    if (argc > 2)
        return defaults.integer("counter") ? 0 : 1;
    QString payload(4096, QLatin1Char('x'));
    for (qint64 i = 0;; ++i) {
        defaults.set("counter", i);
        defaults.set("payload", payload + QString::number(i));
        defaults.synchronize();
        if (i == 0) {
            std::puts("writing");
            std::fflush(stdout);
        }
    }
}
