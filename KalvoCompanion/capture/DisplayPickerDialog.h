#pragma once

#include "platform/video/X11CaptureConnection.h"

#include <QDialog>
#include <QImage>
#include <QPointer>

#include <functional>
#include <optional>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QGridLayout;
class QLabel;
class QPushButton;

namespace kalvo {

// The displays to choose from, each a tile with a still picture, its name and size, with Share
// and Cancel. Escape and the window's close button cancel. Main thread.
class DisplayPickerDialog : public QDialog {
public:
    struct Entry {
        platform::X11Display display;
        QImage thumbnail;
    };

    explicit DisplayPickerDialog(QWidget* parent = nullptr);

    // Replaces the "looking" note by the tiles; `selectedID` (else the primary display) starts chosen.
    void setEntries(std::vector<Entry> entries, std::optional<std::uint32_t> selectedID);
    std::optional<platform::X11Display> selectedDisplay() const;

    int tileCount() const;
    QAbstractButton* tile(int index) const;
    QPushButton* shareButton() const { return m_share; }
    QPushButton* cancelButton() const { return m_cancel; }

    std::function<void(const platform::X11Display&)> onShare;
    std::function<void()> onCancel;

    // The tile's caption: the monitor's name (else "Display N") over its size.
    static QString caption(const platform::X11Display& display, int index);

protected:
    void accept() override;
    void reject() override;

private:
    QLabel* m_note;
    QGridLayout* m_tiles;
    QButtonGroup* m_group;
    QPushButton* m_share;
    QPushButton* m_cancel;
    std::vector<Entry> m_entries;
};

} // namespace kalvo
