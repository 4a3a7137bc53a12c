#pragma once

#include "KalvoCompanion/lists/DigitalTwinWebWindow.h"
#include "platform/core/JsonLines.h"

#include <QObject>
#include <QPointer>
#include <QProcess>

namespace kalvo {

// The program's side of the digital-twin web window, which a process of its own shows
// (DigitalTwinPageProcess): it starts that process when the window opens, hands the deep links
// clicked in the page to the host's handler, and lets the process go when the window closes, so
// the web engine, its helpers and whatever the page kept end with it. At most one window exists.
// Main thread only.
class DigitalTwinWebWindowHost : public QObject {
    Q_OBJECT

public:
    // This host as the window's provider.
    static DigitalTwinWebWindowProvider provider();
    static DigitalTwinWebWindowHost& shared();

    // The executable started for the page: this program unless set (tests).
    void setPageProgram(const QString& program) { m_pageProgram = program; }

    // Brings the open window forward, or starts its process on the host's page; false when the
    // page's process cannot be started.
    bool show(const DigitalTwinWebHost& host);
    bool isOpen() const;
    // Closes the window: its process quits (or is killed after a while).
    void close();
    // The running page's process, if any.
    QProcess* pageProcess() const { return m_process; }

private:
    DigitalTwinWebWindowHost() = default;
    ~DigitalTwinWebWindowHost() override;

    void readMessages();
    void handleMessage(const platform::json::Json& message);
    void send(const platform::json::Json& message);
    void letGo();

    QString m_pageProgram;
    QPointer<QProcess> m_process;
    DigitalTwinWebHost m_host;
    platform::json::LineReader m_lines;
    bool m_followsLead = false;
};

} // namespace kalvo
