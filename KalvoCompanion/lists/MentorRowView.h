#pragma once

#include "KalvoCompanion/lists/CallActionsPopover.h"
#include "KalvoCompanion/lists/MentorRowAction.h"
#include "KalvoCompanion/lists/MentorRowModel.h"
#include "platform/core/Subscription.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QPushButton;

namespace kalvo {

class CallActionsPopover;
class SpinnerView;

namespace lists_ui {
class CircleAvatar;
}

// One companion of the contacts lists: avatar with the verified seal and the owner's presence,
// name and job title, and while the pointer is over it the call, page and favourite buttons.
class MentorRowView : public QWidget {
public:
    MentorRowView(MentorRowModelRef mentor, bool showCallButton, bool hideDivider,
        std::function<void(MentorRowAction)> onMentorAction, int avatarSize, int avatarPadding,
        QWidget* parent = nullptr);
    ~MentorRowView() override;

    const MentorRowModelRef& mentor() const { return m_mentor; }
    bool isHovering() const { return m_isHovering; }
    bool isCallOptionsPopoverShown() const { return m_isCallOptionsPopoverShown; }

    // The action buttons shown while hovering; null when the row offers none of that kind.
    QPushButton* callButton() const { return m_callButton; }
    QPushButton* pageButton() const { return m_pageButton; }
    QPushButton* favoriteButton() const { return m_favoriteButton; }
    SpinnerView* favoriteSpinner() const { return m_favoriteSpinner; }
    CallActionsPopover* callPopover() const { return m_popover; }
    lists_ui::CircleAvatar* avatar() const { return m_avatar; }
    QWidget* seal() const { return m_seal; }
    QWidget* divider() const { return m_divider; }

    void setIsHovering(bool hovering);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void callButtonClicked();
    void closePopover();
    void refreshFavorite();

    MentorRowModelRef m_mentor;
    std::function<void(MentorRowAction)> m_onMentorAction;
    bool m_isHovering = false;
    bool m_isCallOptionsPopoverShown = false;
    lists_ui::CircleAvatar* m_avatar = nullptr;
    QWidget* m_seal = nullptr;
    QWidget* m_buttons = nullptr;
    QPushButton* m_callButton = nullptr;
    QPushButton* m_pageButton = nullptr;
    QPushButton* m_favoriteButton = nullptr;
    SpinnerView* m_favoriteSpinner = nullptr;
    QWidget* m_divider = nullptr;
    QPointer<CallActionsPopover> m_popover;
    std::vector<platform::Subscription> m_subscriptions;
};

} // namespace kalvo
