/*
 * Shows a grid of checkable tiles, one per display, and hands the chosen display to a callback.
 * The dialog opens with no tiles, a waiting note and Share disabled; `setEntries` later fills the
 * grid and preselects a tile. A tile's id in the button group is its index in `m_entries`, and
 * `selectedDisplay` relies on that to turn the checked button back into a display. Both ways out
 * hide the dialog before calling `onShare` or `onCancel`.
 */
#include "DisplayPickerDialog.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace kalvo {

namespace {

constexpr int kColumns = 3;
const QSize kThumbnailSize(240, 150);

} // namespace

DisplayPickerDialog::DisplayPickerDialog(QWidget* parent)
    : QDialog(parent)
    , m_note(new QLabel(QStringLiteral("Looking for displays…"), this))
    , m_tiles(new QGridLayout)
    , m_group(new QButtonGroup(this))
{
    setWindowTitle(QStringLiteral("Share Your Screen"));
    // Above the companion window, which stays on top.
    setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QStringLiteral("Choose the display to share with your companion."), this);
    heading->setWordWrap(true);
    layout->addWidget(heading);
    layout->addWidget(m_note);
    m_tiles->setSpacing(12);
    layout->addLayout(m_tiles);
    auto* buttons = new QDialogButtonBox(this);
    m_cancel = buttons->addButton(QDialogButtonBox::Cancel);
    m_share = buttons->addButton(QStringLiteral("Share"), QDialogButtonBox::AcceptRole);
    m_share->setDefault(true);
    m_share->setEnabled(false);
    layout->addWidget(buttons);
    // Both functions are virtual, so these connections reach the overrides below, which run the
    // callbacks.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    m_group->setExclusive(true);
    // An exclusive switch toggles two tiles, so the state is worked out from the group and not
    // from the signal's arguments.
    connect(m_group, &QButtonGroup::idToggled, this, [this] { m_share->setEnabled(selectedDisplay().has_value()); });
    // `setChecked` does not raise this signal, so preselecting a tile in `setEntries` leaves the
    // focus alone.
    connect(m_group, &QButtonGroup::idClicked, this, [this] { m_share->setFocus(); });
}

// `index` counts from 0: an unnamed 1920 by 1080 display at index 0 reads "Display 1" over "1920 ×
// 1080".
QString DisplayPickerDialog::caption(const platform::X11Display& display, int index)
{
    const QString name
        = display.name.empty() ? QStringLiteral("Display %1").arg(index + 1) : QString::fromStdString(display.name);
    return QStringLiteral("%1\n%2 × %3").arg(name).arg(display.bounds.width).arg(display.bounds.height);
}

void DisplayPickerDialog::setEntries(std::vector<Entry> entries, std::optional<std::uint32_t> selectedID)
{
    // `buttons()` returns a list of its own, so removing from the group while looping is fine.
    // Deleting a tile also takes it out of the grid.
    for (QAbstractButton* button : m_group->buttons()) {
        m_group->removeButton(button);
        delete button;
    }
    // Must precede the tiles: checking one runs the toggle handler, which looks the display up in
    // `m_entries`.
    m_entries = std::move(entries);
    m_note->setVisible(m_entries.empty());
    m_note->setText(QStringLiteral("No display can be shared."));
    if (!selectedID) {
        for (const auto& entry : m_entries)
            if (entry.display.primary)
                selectedID = entry.display.displayID;
    }
    for (int i = 0; i < int(m_entries.size()); ++i) {
        const Entry& entry = m_entries[size_t(i)];
        auto* tile = new QToolButton(this);
        tile->setCheckable(true);
        tile->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        tile->setAutoRaise(true);
        tile->setIconSize(kThumbnailSize);
        if (!entry.thumbnail.isNull())
            tile->setIcon(QPixmap::fromImage(entry.thumbnail));
        tile->setText(caption(entry.display, i));
        tile->setAccessibleName(caption(entry.display, i).section(QLatin1Char('\n'), 0, 0));
        m_group->addButton(tile, i);
        // Fills row by row: with three columns, tile 4 lands in row 1, column 1.
        m_tiles->addWidget(tile, i / kColumns, i % kColumns);
        // Now, not when the layout gets to it: the size below counts shown widgets only.
        tile->show();
        if (selectedID == entry.display.displayID)
            tile->setChecked(true);
    }
    // Reached when the wanted display is gone or no display is primary.
    if (!m_group->checkedButton() && !m_entries.empty())
        m_group->button(0)->setChecked(true);
    // With no entries no tile is toggled, so Share has to be updated here.
    m_share->setEnabled(selectedDisplay().has_value());
    layout()->activate();
    adjustSize();
}

std::optional<platform::X11Display> DisplayPickerDialog::selectedDisplay() const
{
    // `checkedId` is -1 while nothing is checked.
    const int id = m_group->checkedId();
    if (id < 0 || id >= int(m_entries.size()))
        return std::nullopt;
    return m_entries[size_t(id)].display;
}

int DisplayPickerDialog::tileCount() const
{
    return int(m_group->buttons().size());
}

QAbstractButton* DisplayPickerDialog::tile(int index) const
{
    return m_group->button(index);
}

void DisplayPickerDialog::accept()
{
    // A copy, so it stays valid if the callback replaces the entries.
    const auto chosen = selectedDisplay();
    if (!chosen)
        return;
    hide();
    if (onShare)
        onShare(*chosen);
}

void DisplayPickerDialog::reject()
{
    hide();
    if (onCancel)
        onCancel();
}

} // namespace kalvo
