#pragma once

#include "KalvoCompanion/shell/AppDelegateServices.h"

#include <QIcon>
#include <QObject>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace kalvo {

// A minimal status item in the system tray for test programs: a mark and a Quit item.
class TrayStatusBarMenu : public QObject, public StatusBarMenuInterface {
    Q_OBJECT
public:
    explicit TrayStatusBarMenu(std::function<void()> quit, QObject* parent = nullptr);
    ~TrayStatusBarMenu() override;

    void configureStatusItem() override;
    void buildMenu() override;
    QMenu* statusMenu() const override { return m_menu.get(); }

    QSystemTrayIcon* statusItem() const { return m_statusItem; }

    // The placeholder mark: a filled circle with a "K".
    static QIcon placeholderIcon();

private:
    std::function<void()> m_quit;
    QSystemTrayIcon* m_statusItem = nullptr;
    std::unique_ptr<QMenu> m_menu;
};

} // namespace kalvo
