#pragma once

#include "CompanionButtonsController.h"
#include "KalvoCompanion/calls/SignallingMessages.h"
#include "platform/core/Published.h"

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// The person shown in the panel header and in a call.
class UserInfoModel {
public:
    using Status = signalling::UserStatus;

    UserInfoModel(
        std::optional<QString> userID, QString userName, std::optional<QString> jobTitle, std::optional<Status> status);

    std::optional<QString> userID;
    QString userName;
    std::optional<QString> jobTitle;
    bool isRealUser = false;
    std::optional<Status> status;
};

// Arrow clicks of the panel header.
class MentorNavigationHandler {
public:
    virtual ~MentorNavigationHandler() = default;
    virtual void showPreviousCompanion() = 0;
    virtual void showNextCompanion() = 0;
};

class CompanionNavigationView;

// What every panel header shows: the person, the mode and the arrows.
class CompanionNavigationController : public QObject, public MentorNavigationHandler {
    Q_OBJECT
public:
    explicit CompanionNavigationController(QObject* parent = nullptr);
    ~CompanionNavigationController() override;

    platform::Published<CompanionButtonsController::Mode> currentMode { CompanionButtonsController::Mode::initial(
        false) };
    // Re-assigning the same model refreshes every header.
    platform::Published<std::shared_ptr<UserInfoModel>> userInfo;
    platform::Published<bool> showLeftArrow { true };
    platform::Published<bool> showRightArrow { true };

    MentorNavigationHandler* delegate() const;
    // Held weakly: the handler must be a QObject as well.
    void setDelegate(QObject* handler);

    void registerView(CompanionNavigationView* view);
    void unregister(CompanionNavigationView* view);

    void applyMode(const CompanionButtonsController::Mode& mode);

    void showPreviousCompanion() override;
    void showNextCompanion() override;

private:
    void bindViews();
    std::vector<CompanionNavigationView*> liveViews() const;

    std::vector<QPointer<CompanionNavigationView>> m_navigationViews;
    std::vector<platform::Subscription> m_cancellables;
    QPointer<QObject> m_delegate;
};

// The panel header: name, job title, seal and presence dot, between two arrows.
class CompanionNavigationView : public QWidget {
    Q_OBJECT
public:
    explicit CompanionNavigationView(CompanionNavigationController& controller, QWidget* parent = nullptr);
    ~CompanionNavigationView() override;

    CompanionNavigationController& controller() const { return m_controller; }
    bool hideArrowsAlways = false;

    QToolButton* leftArrowButton();
    QToolButton* rightArrowButton();
    QLabel* userNameLabel();
    QLabel* jobTitleLabel();
    QLabel* badgeImageView();
    QLabel* statusImageView();
    QWidget* navigationContainer() const { return m_navigationContainer; }
    // The colour the presence dot is drawn in now; none while it is hidden.
    std::optional<QColor> statusColor() const { return m_statusColor; }

    // None: the controller's model.
    void update(const std::shared_ptr<UserInfoModel>& userInfo = nullptr);
    void setArrowsHidden(bool leftHidden, bool rightHidden);

    static QColor statusColor(UserInfoModel::Status status);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeNavigationContainer();
    void setNavigationContainer(QWidget* container);
    QToolButton* makeArrow(const QString& symbol, void (CompanionNavigationView::*action)());
    void leftArrowTapped();
    void rightArrowTapped();

    CompanionNavigationController& m_controller;
    QPointer<CompanionNavigationController> m_controllerGuard;
    QPointer<QToolButton> m_leftArrowButton;
    QPointer<QToolButton> m_rightArrowButton;
    QPointer<QLabel> m_userNameLabel;
    QPointer<QLabel> m_jobTitleLabel;
    QPointer<QLabel> m_badgeImageView;
    QPointer<QLabel> m_statusImageView;
    QPointer<QWidget> m_navigationContainer;
    std::optional<QColor> m_statusColor;
};

} // namespace kalvo
