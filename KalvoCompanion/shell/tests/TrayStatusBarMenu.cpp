#include "TrayStatusBarMenu.h"

#include "platform/core/Logger.h"

#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace kalvo {

TrayStatusBarMenu::TrayStatusBarMenu(std::function<void()> quit, QObject* parent)
    : QObject(parent)
    , m_quit(std::move(quit))
    , m_statusItem(new QSystemTrayIcon(this))
{
}

TrayStatusBarMenu::~TrayStatusBarMenu() = default;

QIcon TrayStatusBarMenu::placeholderIcon()
{
    QIcon icon;
    for (int size : { 16, 22, 24, 32, 48, 64 }) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x3a, 0x82, 0xf7));
        painter.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
        QFont font = painter.font();
        font.setBold(true);
        font.setPixelSize(int(size * 0.6));
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("K"));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void TrayStatusBarMenu::configureStatusItem()
{
    static const platform::Logger logger("StatusBarMenu");
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        logger.logError(QStringLiteral("No system tray is running: the status item is not visible"));
    m_statusItem->setIcon(placeholderIcon());
    m_statusItem->setToolTip(QStringLiteral("Kalvo Companion"));
    m_statusItem->show();
}

void TrayStatusBarMenu::buildMenu()
{
    m_menu = std::make_unique<QMenu>();
    auto* quit = m_menu->addAction(QStringLiteral("Quit Kalvo Companion"));
    connect(quit, &QAction::triggered, this, [this] {
        if (m_quit)
            m_quit();
    });
    m_statusItem->setContextMenu(m_menu.get());
}

} // namespace kalvo
