#pragma once

#include "KalvoCompanion/catalog/MentorInfo.h"
#include "KalvoCompanion/display3d/VeyraDevice.h"
#include "KalvoCompanion/shell/Alert.h"
#include "PresenceStatus.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kalvo {

// What showing and switching companions needs of the program: the companion store, the backend's
// companions, the download queue and calls for a row's action, the radial menu, the name box, the
// contacts window and the avatar's depth rendering. Main thread.
class CompanionsEnvironment {
public:
    virtual ~CompanionsEnvironment() = default;

    // The companion store: the current companion, the cached ones in their stored order.
    virtual MentorInfoRef currentMentor() const = 0;
    virtual MentorInfoList cachedMentors() const = 0;
    // Makes the companion current (stamped, saved, published).
    virtual void setCurrentMentor(const MentorInfoRef& mentor) = 0;
    // Fetches a companion by id from the backend.
    virtual QCoro::Task<MentorInfoRef> fetchMentor(QString id) = 0;
    // Companions handed over by a deep link: the first one is made current and the list emptied.
    virtual bool hasExternalMentors() const = 0;
    virtual void selectFirstExternalMentor() = 0;

    // Puts the companion in the download-and-prepare queue, at its head with `prioritize`.
    virtual void queueDownload(const MentorInfoRef& mentor, bool prioritize) = 0;
    // Calls the person behind the companion.
    virtual void startCall(const MentorInfoRef& mentor) = 0;
    // Tells the user (a call action whose companion cannot be found).
    virtual void presentAlert(const Alert& alert, bool force, std::function<void(int)> completion) = 0;
    // The presence of a companion's owner by user id ("Unknown" for none).
    virtual std::optional<PresenceStatus> remoteStatus(const QString& userId) const = 0;

    virtual bool isRadialMenuHidden() const = 0;
    virtual void setRadialMenuActiveMentor(const MentorInfoRef& mentor) = 0;
    // The name box, shown for a few seconds.
    virtual void showContainerInfoTemporarily() = 0;
    virtual void showContactsWindow() = 0;

    // Depth rendering of the avatar: the first connected accessory's generation (none without
    // one), and the avatar player's depth pipeline requested.
    virtual std::optional<VeyraDevice::Version> firstVeyraDeviceVersion() const = 0;
    virtual void prepareAvatarDepthPipeline() = 0;
};

} // namespace kalvo
