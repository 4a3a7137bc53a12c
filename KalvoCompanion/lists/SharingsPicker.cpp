/*
 * Builds a menu of share actions from a list of items and reports its end through the
 * `isPresented` binding. updateView() reads the binding, gathers the items, fills a fresh menu
 * through addServices() and queues its popup. A choice or a dismissal then reaches the
 * coordinator, which disconnects the menu from its owner and sets the binding to false.
 */
#include "KalvoCompanion/lists/SharingsPicker.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QTimer>

namespace kalvo {

void SharingsPicker::Coordinator::sharingServicePicker(QMenu* picker, QAction*)
{
    if (!picker)
        return;
    // Removes itself as the delegate: later reports of the same menu are not passed on.
    QObject::disconnect(picker, nullptr, owner, nullptr);
    if (owner->m_isPresented.set)
        owner->m_isPresented.set(false);
}

SharingsPicker::SharingsPicker(
    Binding isPresented, QVariantList sharingItems, FileURLBlock fileURLBlock, QWidget* parent)
    : QWidget(parent)
    , m_isPresented(std::move(isPresented))
    , m_sharingItems(std::move(sharingItems))
    , m_fileURLBlock(std::move(fileURLBlock))
    , m_coordinator(this)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SharingsPicker::updateView()
{
    if (!m_isPresented.get || !m_isPresented.get())
        return;
    // Works on a copy: the file URL added below stays out of the stored items, so a second update
    // does not list the file twice.
    QVariantList items = m_sharingItems;
    if (m_fileURLBlock) {
        // A failed file is left out; the file provider has said why.
        auto url = m_fileURLBlock();
        if (url)
            items.append(url.value());
    }
    m_offeredItems = items;

    if (m_picker)
        m_picker->deleteLater();
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const QVariant& item : items)
        addServices(menu, item);
    if (items.isEmpty())
        menu->addAction(tr("Nothing to share"))->setEnabled(false);
    m_picker = menu;
    connect(menu, &QMenu::triggered, this,
        [this, menu](QAction* action) { m_coordinator.sharingServicePicker(menu, action); });
    // The menu hides before the chosen action runs: a dismissal is known only once the event settles.
    connect(menu, &QMenu::aboutToHide, this, [this, menu] {
        // The menu deletes itself on close, hence the QPointer; with `this` as context the call is
        // dropped if the picker goes first.
        QTimer::singleShot(0, this, [this, menu = QPointer<QMenu>(menu)] {
            if (menu)
                m_coordinator.sharingServicePicker(menu, nullptr);
        });
    });
    // Opens at the widget's lower left corner: at global (100, 50) with height 30 the menu appears
    // at (100, 80).
    QTimer::singleShot(0, this, [this, menu = QPointer<QMenu>(menu)] {
        if (menu)
            menu->popup(mapToGlobal(QPoint(0, height())));
    });
}

void SharingsPicker::addServices(QMenu* menu, const QVariant& item)
{
    // A string also converts to QUrl, so the exact type is checked too: a QString holding a web
    // address is offered as text.
    if (item.canConvert<QUrl>() && item.metaType() == QMetaType::fromType<QUrl>()) {
        const QUrl url = item.toUrl();
        const QString name = url.isLocalFile() ? QFileInfo(url.toLocalFile()).fileName() : url.toDisplayString();
        menu->addSection(name);
        menu->addAction(tr("Open With Default Application"), this, [url] { QDesktopServices::openUrl(url); });
        menu->addAction(tr("Copy"), this, [url] {
            auto* data = new QMimeData;
            data->setUrls({ url });
            // Targets that take no URLs paste this text: for a local file its plain path, without
            // the file scheme.
            data->setText(url.isLocalFile() ? url.toLocalFile() : url.toString());
            QApplication::clipboard()->setMimeData(data);
        });
        if (url.isLocalFile()) {
            menu->addAction(tr("Show in Folder"), this,
                [url] { QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(url.toLocalFile()).absolutePath())); });
        }
        return;
    }
    const QString text = item.toString();
    menu->addSection(text.left(40));
    menu->addAction(tr("Copy"), this, [text] { QApplication::clipboard()->setText(text); });
}

} // namespace kalvo
