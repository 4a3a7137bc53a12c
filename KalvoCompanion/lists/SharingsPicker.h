#pragma once

#include "platform/core/Error.h"

#include <QMenu>
#include <QPointer>
#include <QUrl>
#include <QVariantList>
#include <QWidget>

#include <functional>

namespace kalvo {

// Opens the sharing menu for a list of items (texts, URLs) and, when given, a file made on demand.
// It is placed where the menu should open (behind the button that asks for it) and shows the menu
// whenever it is updated while its `isPresented` binding is true.
class SharingsPicker : public QWidget {
    Q_OBJECT
public:
    struct Binding {
        std::function<bool()> get;
        std::function<void(bool)> set;
    };
    using FileURLBlock = std::function<platform::Result<QUrl>()>;

    // The menu's delegate: told of the user's choice, or of none when the menu was dismissed.
    class Coordinator {
    public:
        explicit Coordinator(SharingsPicker* owner)
            : owner(owner)
        {
        }
        void sharingServicePicker(QMenu* picker, QAction* chosenService);
        SharingsPicker* owner;
    };

    SharingsPicker(
        Binding isPresented, QVariantList sharingItems, FileURLBlock fileURLBlock, QWidget* parent = nullptr);

    const Binding& isPresented() const { return m_isPresented; }
    const QVariantList& sharingItems() const { return m_sharingItems; }
    // The menu now showing (or last shown), and the items it offers.
    QMenu* servicePicker() const { return m_picker; }
    const QVariantList& offeredItems() const { return m_offeredItems; }

    // Shows the menu when `isPresented` is true.
    void updateView();

private:
    void addServices(QMenu* menu, const QVariant& item);

    Binding m_isPresented;
    QVariantList m_sharingItems;
    FileURLBlock m_fileURLBlock;
    Coordinator m_coordinator;
    QPointer<QMenu> m_picker;
    QVariantList m_offeredItems;
};

} // namespace kalvo
