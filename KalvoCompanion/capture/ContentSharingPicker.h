#pragma once

#include "platform/core/Error.h"
#include "platform/video/ContentFilter.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kalvo {

// Where the user chooses what to share, and the controls that stay while it is shared. X11 has
// no system picker: ours shows the displays (RandR monitors) in a dialog of the program's own.
// Main thread: its observers are told there, synchronously.
class ContentSharingPicker {
public:
    enum PickingMode : unsigned { singleDisplay = 16 };

    struct Configuration {
        unsigned allowedPickingModes = singleDisplay;
        // Processes whose windows, and those of the processes they started, are neither offered
        // nor shown in what is shared.
        std::vector<std::int64_t> excludedProcessIDs;
        // The sharing controls let the user choose again while the content is shared.
        bool allowsChangingSelectedContent = false;
    };

    class Observer {
    public:
        virtual ~Observer() = default;
        // A choice: the first one, or another made through the sharing controls.
        virtual void contentSharingPickerDidUpdate(const platform::ContentFilter& filter) = 0;
        // The picker was dismissed before a choice.
        virtual void contentSharingPickerDidCancel() = 0;
        virtual void contentSharingPickerStartDidFail(const platform::Error& error) = 0;
        // The user ended the sharing from the picker's sharing controls.
        virtual void contentSharingPickerDidStopSharing() = 0;
    };

    virtual ~ContentSharingPicker() = default;

    virtual void setConfiguration(const Configuration& configuration) = 0;
    // An inactive picker shows nothing and tells nothing.
    virtual void setActive(bool active) = 0;
    virtual bool isActive() const = 0;
    virtual void addObserver(std::weak_ptr<Observer> observer) = 0;
    virtual void removeObserver(const Observer& observer) = 0;
    // Shows the choice; an inactive picker does nothing.
    virtual void present() = 0;
};

} // namespace kalvo
