#pragma once

#include "ContentSharingPicker.h"
#include "DisplayPickerDialog.h"
#include "SharingIndicator.h"

#include <QObject>
#include <QPointer>

#include <optional>
#include <string>

namespace kalvo {

// The program's picker of one display: a dialog of the X screen's monitors with a still picture
// of each (the excluded processes' windows left out of them), then, while a display is shared,
// the sharing indicator to choose again or to stop. The displays and their pictures are read on a
// worker thread. Main thread.
class DisplayPicker : public QObject, public ContentSharingPicker {
public:
    // `xDisplay` empty: $DISPLAY.
    explicit DisplayPicker(std::string xDisplay = {});
    ~DisplayPicker() override;

    void setConfiguration(const Configuration& configuration) override;
    void setActive(bool active) override;
    bool isActive() const override { return m_active; }
    void addObserver(std::weak_ptr<Observer> observer) override;
    void removeObserver(const Observer& observer) override;
    void present() override;

    // The dialog while it is open, the indicator while it shows.
    DisplayPickerDialog* dialog() const;
    SharingIndicator* indicator() const;

    // The screen's displays with their pictures, as the dialog shows them. Any thread.
    static platform::Result<std::vector<DisplayPickerDialog::Entry>> loadEntries(
        const std::string& xDisplay, const std::vector<std::int64_t>& excludedProcessIDs);

private:
    void entriesLoaded(int generation, platform::Result<std::vector<DisplayPickerDialog::Entry>> entries);
    void choose(const platform::X11Display& display);
    void dialogCancelled();
    void stopSharing();
    void closeWindows();
    template <class Call> void notify(Call call);

    std::string m_xDisplay;
    Configuration m_configuration;
    bool m_active = false;
    std::vector<std::weak_ptr<Observer>> m_observers;
    QPointer<DisplayPickerDialog> m_dialog;
    QPointer<SharingIndicator> m_indicator;
    // The display being shared and its caption, once one was chosen.
    std::optional<platform::X11Display> m_shared;
    QString m_sharedCaption;
    // Loads for a dialog that has closed meanwhile are dropped.
    int m_generation = 0;
};

} // namespace kalvo
