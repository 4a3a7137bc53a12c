/*
 * Lets the user choose a display to share and shows an indicator while it is shared. present opens
 * the dialog at once and loads the displays and their thumbnails on a pool thread; entriesLoaded
 * then fills the dialog on the main thread. A choice builds a ContentFilter, shows the indicator
 * and tells the observers, and the indicator can lead back to present or to stopSharing.
 * m_generation ties each load to the dialog it was started for, and m_shared tells a first choice
 * from a change of display.
 */
#include "DisplayPicker.h"

#include <QAbstractButton>
#include <QApplication>
#include <QThreadPool>

#include <algorithm>

namespace kalvo {

namespace {

// The box bounds the thumbnail and the aspect ratio is kept: a 1920 x 1080 display is scaled by
// 0.125 to 240 x 135.
const QSize kThumbnailBox(240, 150);

platform::Error pickerError(const QString& message)
{
    return { QStringLiteral("DisplayPicker"), 1, message };
}

} // namespace

DisplayPicker::DisplayPicker(std::string xDisplay)
    : m_xDisplay(std::move(xDisplay))
{
}

DisplayPicker::~DisplayPicker()
{
    closeWindows();
}

void DisplayPicker::setConfiguration(const Configuration& configuration)
{
    m_configuration = configuration;
}

void DisplayPicker::setActive(bool active)
{
    // Cleared before the windows close, so that anything their closing sets off finds the picker
    // inactive and notify reaches nobody. Forgetting m_shared makes the next dialog count as a
    // first choice again.
    m_active = active;
    if (!active) {
        closeWindows();
        m_shared.reset();
    }
}

void DisplayPicker::addObserver(std::weak_ptr<Observer> observer)
{
    m_observers.push_back(std::move(observer));
}

void DisplayPicker::removeObserver(const Observer& observer)
{
    // Also drops observers that no longer exist.
    std::erase_if(m_observers, [&](const std::weak_ptr<Observer>& kept) {
        const auto locked = kept.lock();
        return !locked || locked.get() == &observer;
    });
}

template <class Call> void DisplayPicker::notify(Call call)
{
    // A copy: an observer may remove itself, or end the picker, from its callback.
    const auto observers = m_observers;
    QPointer<DisplayPicker> alive(this);
    for (const auto& weak : observers) {
        // Checked before each call, because the previous observer may have destroyed or
        // deactivated the picker. The pointer comes first, as m_active cannot be read once the
        // picker is gone.
        if (!alive || !m_active)
            return;
        if (auto observer = weak.lock())
            call(*observer);
    }
}

DisplayPickerDialog* DisplayPicker::dialog() const
{
    // A hidden dialog counts as none, which is how present knows to build a new one and
    // entriesLoaded to drop its result.
    return m_dialog && m_dialog->isVisible() ? m_dialog.data() : nullptr;
}

SharingIndicator* DisplayPicker::indicator() const
{
    return m_indicator && m_indicator->isVisible() ? m_indicator.data() : nullptr;
}

void DisplayPicker::present()
{
    if (!m_active)
        return;
    if (dialog()) {
        m_dialog->raise();
        m_dialog->activateWindow();
        return;
    }
    if (m_dialog)
        m_dialog->deleteLater();
    m_dialog = new DisplayPickerDialog;
    m_dialog->onShare = [this](const platform::X11Display& display) { choose(display); };
    m_dialog->onCancel = [this] { dialogCancelled(); };
    m_dialog->show();
    m_dialog->raise();
    m_dialog->activateWindow();

    // Each load gets its own number. If this one is 1 and the user chooses before it ends, choose
    // raises the counter to 2 and the late result is ignored.
    const int generation = ++m_generation;
    QPointer<DisplayPicker> alive(this);
    QThreadPool::globalInstance()->start(
        [alive, generation, xDisplay = m_xDisplay, excluded = m_configuration.excludedProcessIDs] {
            auto entries = loadEntries(xDisplay, excluded);
            QMetaObject::invokeMethod(
                qApp,
                [alive, generation, entries = std::move(entries)]() mutable {
                    if (alive)
                        alive->entriesLoaded(generation, std::move(entries));
                },
                Qt::QueuedConnection);
        });
}

platform::Result<std::vector<DisplayPickerDialog::Entry>> DisplayPicker::loadEntries(
    const std::string& xDisplay, const std::vector<std::int64_t>& excludedProcessIDs)
{
    // Runs on a pool thread with an X connection of its own, opened for this load.
    auto connection = platform::X11CaptureConnection::open(xDisplay);
    if (!connection)
        return pickerError(
            QStringLiteral("The X display %1 does not open")
                .arg(xDisplay.empty() ? qEnvironmentVariable("DISPLAY") : QString::fromStdString(xDisplay)));
    std::vector<DisplayPickerDialog::Entry> entries;
    platform::ContentFilter filter;
    filter.excludedProcessIDs = excludedProcessIDs;
    for (const auto& display : connection->displays()) {
        // Only the part of a display inside the screen can be grabbed: one that starts at x = 1920
        // and is 1920 wide on a screen 3000 wide is cut to 1080. A display wholly outside is not
        // offered.
        const platform::X11Rect area = display.bounds.intersected(connection->screenBounds());
        if (area.isEmpty())
            continue;
        DisplayPickerDialog::Entry entry { display, {} };
        // A picture that cannot be taken leaves the tile blank: the display can still be shared.
        if (const auto frame = connection->grabScreen(area, filter.excludedWindowIDs(*connection, area))) {
            // The view borrows the frame's pixels without copying them, so it is scaled while
            // frame is still in scope.
            const QImage view(
                frame->baseAddress(), frame->width(), frame->height(), frame->bytesPerRow(), QImage::Format_RGB32);
            entry.thumbnail = view.scaled(kThumbnailBox, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

void DisplayPicker::entriesLoaded(int generation, platform::Result<std::vector<DisplayPickerDialog::Entry>> entries)
{
    if (generation != m_generation || !dialog())
        return;
    if (!entries) {
        // Hidden first, so an observer that calls present again from the failure callback gets a
        // new dialog.
        m_dialog->hide();
        notify([&](Observer& observer) { observer.contentSharingPickerStartDidFail(entries.error()); });
        return;
    }
    m_dialog->setEntries(
        std::move(entries.value()), m_shared ? std::optional<std::uint32_t>(m_shared->displayID) : std::nullopt);
}

void DisplayPicker::choose(const platform::X11Display& display)
{
    // Makes a load that is still running stale.
    ++m_generation;
    platform::ContentFilter filter;
    filter.xDisplay = m_xDisplay;
    filter.display = display;
    filter.excludedProcessIDs = m_configuration.excludedProcessIDs;
    m_shared = display;
    // Finds the position of the checked tile for the caption. Without a dialog it stays 0, and
    // with no tile checked it ends at tileCount(). Only the first line of the caption is kept.
    int index = 0;
    if (m_dialog) {
        for (; index < m_dialog->tileCount(); ++index)
            if (m_dialog->tile(index)->isChecked())
                break;
    }
    m_sharedCaption = DisplayPickerDialog::caption(display, index).section(QLatin1Char('\n'), 0, 0);
    if (!m_indicator) {
        m_indicator = new SharingIndicator;
        m_indicator->onChange = [this] { present(); };
        m_indicator->onStop = [this] { stopSharing(); };
    }
    // Shown before the observers are told: one of them may deactivate the picker in its callback,
    // which clears m_indicator.
    m_indicator->showFor(display, m_sharedCaption, m_configuration.allowsChangingSelectedContent);
    notify([&](Observer& observer) { observer.contentSharingPickerDidUpdate(filter); });
}

void DisplayPicker::dialogCancelled()
{
    ++m_generation;
    // Choosing again and thinking better of it keeps the display that is shared.
    if (m_shared)
        return;
    notify([](Observer& observer) { observer.contentSharingPickerDidCancel(); });
}

void DisplayPicker::stopSharing()
{
    if (m_indicator)
        m_indicator->hide();
    if (m_dialog)
        m_dialog->hide();
    // Reset before the notice, so cancelling a dialog opened afterwards is reported as a cancel. A
    // load still running is dropped because the dialog is hidden.
    m_shared.reset();
    notify([](Observer& observer) { observer.contentSharingPickerDidStopSharing(); });
}

void DisplayPicker::closeWindows()
{
    // Loads in flight must not reach a dialog opened later.
    ++m_generation;
    // Later: this may run inside one of their own callbacks.
    for (QWidget* window : { static_cast<QWidget*>(m_dialog.data()), static_cast<QWidget*>(m_indicator.data()) }) {
        if (window) {
            window->hide();
            window->deleteLater();
        }
    }
    // The windows still exist until the event loop deletes them; clearing the pointers now makes
    // the next present or choice build new ones.
    m_dialog.clear();
    m_indicator.clear();
}

} // namespace kalvo
