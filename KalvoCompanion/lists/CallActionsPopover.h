#pragma once

#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>

namespace kalvo {

// The two ways to reach a digital twin: call its owner or talk to the companion. Reports the
// choice; closing is the caller's business.
class CallActionsPopover : public QWidget {
public:
    enum class CallPopoverAction { callRealUser, callMentor };

    CallActionsPopover(
        QString personName, std::function<void(CallPopoverAction)> onCallAction, QWidget* parent = nullptr);

    QPushButton* callRealUserButton() const { return m_callRealUser; }
    QPushButton* callMentorButton() const { return m_callMentor; }

private:
    QPushButton* m_callRealUser = nullptr;
    QPushButton* m_callMentor = nullptr;
};

} // namespace kalvo
