#pragma once

// The local companion service started as scripts/run starts it, on a desktop of the test's own,
// with what the tests read from it.
#include "KalvoCompanion/account/backend/BackendServices.h"
#include "KalvoCompanion/app/tests/ProgramDesktop.h"
#include "platform/core/Json.h"
#include "platform/net/HttpClient.h"
#include "testing/CoroutineRunner.h"

#include <QColor>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

namespace kalvo {

// Signs every request in with a fixed token (the local service takes any).
struct LocalCredentials : CredentialsProvider {
    std::optional<Credentials> credentials() const override
    {
        return Credentials { QStringLiteral("local-token"), QStringLiteral("org-1"), QStringLiteral("demo") };
    }
};

class LocalServiceTest : public ProgramDesktopTest {
protected:
    // Starts the service; false when it did not print its environment and "READY".
    bool startService()
    {
        m_service = start(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral(KALVO_SOURCE_DIR "/testing/cloud/service.py"), QStringLiteral("--state"), path("state") });
        bool ready = false;
        testing_support::waitUntil(
            [&] {
                while (m_service->canReadLine()) {
                    const QString line = QString::fromUtf8(m_service->readLine()).trimmed();
                    if (line == QLatin1String("READY"))
                        ready = true;
                    else if (line.startsWith(QLatin1String("LINK ")))
                        m_demoLink = line.mid(5);
                    else if (const auto equals = line.indexOf(QLatin1Char('='));
                             line.startsWith(QLatin1String("KALVO_")) && equals > 0)
                        m_environment.insert(line.left(equals), line.mid(equals + 1));
                }
                return ready;
            },
            std::chrono::seconds(180));
        return ready && m_environment.contains(QStringLiteral("KALVO_CONFIG"));
    }

    // The paths the service was asked for, in order.
    QStringList requestedPaths()
    {
        const QUrl base(m_environment.value(QStringLiteral("KALVO_PRODUCT_API_URL")));
        QStringList paths;
        try {
            const auto log = testing_support::runTask(
                m_http.send(platform::HttpRequest::get(base.resolved(QUrl(QStringLiteral("__requests"))))))
                                 .json();
            for (const auto& request : log)
                paths << QString::fromStdString(request.value("path", ""));
        } catch (const std::exception&) {
        }
        return paths;
    }

    // The companion window: the program's viewable window of that name that is not its tray icon.
    std::optional<QRect> companionWindow()
    {
        for (const auto& [id, rect] : windows(QStringLiteral("Kalvo Companion"))) {
            if (rect.size() != QSize(22, 22))
                return rect;
        }
        return std::nullopt;
    }

    // The screen's pixels in `area` as RGB triples, read back from the X server itself.
    QByteArray grab(const QRect& area)
    {
        QProcess ffmpeg;
        ffmpeg.setProcessEnvironment(m_environment);
        ffmpeg.start(QStringLiteral("ffmpeg"),
            { QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("x11grab"),
                QStringLiteral("-video_size"), QStringLiteral("%1x%2").arg(area.width()).arg(area.height()),
                QStringLiteral("-i"),
                QStringLiteral("%1+%2,%3")
                    .arg(m_environment.value(QStringLiteral("DISPLAY")))
                    .arg(area.x())
                    .arg(area.y()),
                QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
                QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"), QStringLiteral("-") });
        ffmpeg.waitForFinished(20000);
        return ffmpeg.readAllStandardOutput();
    }

    // Spread of the grey levels of an RGB grab: 0 for a uniform area.
    static double spread(const QByteArray& rgb)
    {
        if (rgb.isEmpty())
            return 0;
        double sum = 0;
        double squares = 0;
        const qsizetype pixels = rgb.size() / 3;
        for (qsizetype i = 0; i < pixels; ++i) {
            const double grey = (uchar(rgb[3 * i]) + uchar(rgb[3 * i + 1]) + uchar(rgb[3 * i + 2])) / 3.0;
            sum += grey;
            squares += grey * grey;
        }
        const double mean = sum / double(pixels);
        return std::sqrt(std::max(0.0, squares / double(pixels) - mean * mean));
    }

    // What the service's presence relay last heard from `user`: "online", ..., or empty.
    QString relayPresence(const QString& user)
    {
        const QUrl base(m_environment.value(QStringLiteral("KALVO_PRODUCT_API_URL")));
        try {
            const auto presence = testing_support::runTask(
                m_http.send(platform::HttpRequest::get(base.resolved(QUrl(QStringLiteral("__relay/presence"))))))
                                      .json();
            return QString::fromStdString(presence.value(user.toStdString(), ""));
        } catch (const std::exception&) {
            return {};
        }
    }

    // The middle of the pixels of `colour` in `area` (within a few levels), once there are some.
    std::optional<QPoint> find(const QRect& window, const QColor& colour)
    {
        // Only what is on the test display's screen can be grabbed.
        const QRect area = window & QRect(0, 0, 1280, 800);
        const QByteArray rgb = grab(area);
        qint64 count = 0, x = 0, y = 0;
        for (qsizetype i = 0; i + 2 < rgb.size(); i += 3) {
            if (std::abs(uchar(rgb[i]) - colour.red()) < 12 && std::abs(uchar(rgb[i + 1]) - colour.green()) < 12
                && std::abs(uchar(rgb[i + 2]) - colour.blue()) < 12) {
                ++count;
                x += (i / 3) % area.width();
                y += (i / 3) / area.width();
            }
        }
        if (count < 50)
            return std::nullopt;
        return area.topLeft() + QPoint(int(x / count), int(y / count));
    }

    QProcess* m_service = nullptr;
    QString m_demoLink;
    platform::HttpClient m_http;
};

} // namespace kalvo
