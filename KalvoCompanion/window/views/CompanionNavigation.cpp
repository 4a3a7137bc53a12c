/*
 * Keeps panel headers in step with one shared controller and sends their arrow clicks to a
 * handler. A new person, mode or arrow flag published by the controller is pushed to each
 * registered header still alive. A header registers when constructed, then pulls the current
 * person and mode itself, because earlier deliveries did not reach it. Its labels and arrows are
 * made on first request, while the layout holding them waits for the first show. Clicks travel
 * from header through controller to the delegate, and stop quietly where either one is gone.
 */
#include "CompanionNavigation.h"

#include "KalvoCompanion/shell/kit/Colors.h"
#include "KalvoCompanion/shell/kit/SymbolImage.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace kalvo {

namespace {

// Renders at device pixels and then tags the ratio, so the pixmap keeps its logical size but stays
// sharp. A size of 17 at ratio 1.5 needs 25.5 pixels and gets 26. A null image yields an empty
// pixmap.
QPixmap symbolPixmap(const QString& name, qreal pointSize, const QList<QColor>& palette, qreal ratio)
{
    const SymbolImage image(name);
    if (image.isNull())
        return {};
    QPixmap pixmap = QPixmap::fromImage(image.render(int(std::ceil(pointSize * ratio)), palette));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QLabel* makeLabel(QWidget* parent, const QColor& color, qreal pointSize, QFont::Weight weight)
{
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setAttribute(Qt::WA_TranslucentBackground);
    QFont font = label->font();
    font.setPixelSize(int(pointSize));
    font.setWeight(weight);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

} // namespace

// isRealUser reads the member through this->, since the parameter of the same name has already
// been moved from. That depends on userID being declared before isRealUser in the class. An ID
// that is present but empty still counts as a real user.
UserInfoModel::UserInfoModel(
    std::optional<QString> userID, QString userName, std::optional<QString> jobTitle, std::optional<Status> status)
    : userID(std::move(userID))
    , userName(std::move(userName))
    , jobTitle(std::move(jobTitle))
    , isRealUser(this->userID.has_value())
    , status(status)
{
}

CompanionNavigationController::CompanionNavigationController(QObject* parent)
    : QObject(parent)
    , userInfo(std::make_shared<UserInfoModel>(std::nullopt, QString(), std::nullopt, std::nullopt))
{
    bindViews();
}

CompanionNavigationController::~CompanionNavigationController() = default;

// Null when nothing is set, when the handler has been destroyed, or when the object does not
// implement MentorNavigationHandler; callers must check.
MentorNavigationHandler* CompanionNavigationController::delegate() const
{
    return dynamic_cast<MentorNavigationHandler*>(m_delegate.data());
}

void CompanionNavigationController::setDelegate(QObject* handler)
{
    m_delegate = handler;
}

std::vector<CompanionNavigationView*> CompanionNavigationController::liveViews() const
{
    std::vector<CompanionNavigationView*> views;
    for (const auto& view : m_navigationViews)
        if (view)
            views.push_back(view);
    return views;
}

void CompanionNavigationController::bindViews()
{
    using platform::Delivery;
    // Every value is delivered, repeats included: re-assigning userInfo refreshes the headers.
    m_cancellables.push_back(currentMode.subscribe([this](const auto& mode) { applyMode(mode); }, Delivery::immediate));
    m_cancellables.push_back(userInfo.subscribe(
        [this](const std::shared_ptr<UserInfoModel>& model) {
            for (auto* view : liveViews())
                view->update(model);
        },
        Delivery::immediate));
    m_cancellables.push_back(showLeftArrow.subscribe(
        [this](const bool& show) {
            for (auto* view : liveViews())
                view->leftArrowButton()->setVisible(show && !view->hideArrowsAlways);
        },
        Delivery::immediate));
    m_cancellables.push_back(showRightArrow.subscribe(
        [this](const bool& show) {
            for (auto* view : liveViews())
                view->rightArrowButton()->setVisible(show && !view->hideArrowsAlways);
        },
        Delivery::immediate));
}

void CompanionNavigationController::registerView(CompanionNavigationView* view)
{
    m_navigationViews.emplace_back(view);
}

// Called from the header's destructor, when its QPointer is not yet cleared, so the entry is
// matched by address. Entries already cleared are swept out in the same pass.
void CompanionNavigationController::unregister(CompanionNavigationView* view)
{
    std::erase_if(m_navigationViews, [view](const QPointer<CompanionNavigationView>& v) { return !v || v == view; });
}

// In the initial mode a header's arrows appear unless it sets hideArrowsAlways; in other modes
// both are hidden here.
void CompanionNavigationController::applyMode(const CompanionButtonsController::Mode& mode)
{
    const bool initial = mode.kind == CompanionButtonsController::Mode::Kind::initial;
    for (auto* view : liveViews()) {
        const bool hidden = initial ? view->hideArrowsAlways : true;
        view->setArrowsHidden(hidden, hidden);
    }
}

void CompanionNavigationController::showPreviousCompanion()
{
    if (auto* target = delegate())
        target->showPreviousCompanion();
}

void CompanionNavigationController::showNextCompanion()
{
    if (auto* target = delegate())
        target->showNextCompanion();
}

CompanionNavigationView::CompanionNavigationView(CompanionNavigationController& controller, QWidget* parent)
    : QWidget(parent)
    , m_controller(controller)
    , m_controllerGuard(&controller)
{
    setAttribute(Qt::WA_TranslucentBackground);
    controller.registerView(this);
    update(controller.userInfo());
    // hideArrowsAlways is still false here, so a header created in the initial mode shows its
    // arrows until the owner sets the flag and hides them.
    controller.applyMode(controller.currentMode());
}

// m_controller is a reference and cannot tell whether the controller still exists; the guard can,
// so it is checked before any use that may come after the controller's destruction.
CompanionNavigationView::~CompanionNavigationView()
{
    if (m_controllerGuard)
        m_controller.unregister(this);
}

QToolButton* CompanionNavigationView::makeArrow(const QString& symbol, void (CompanionNavigationView::*action)())
{
    auto* button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setFixedSize(30, 30);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    const SymbolImage image(symbol);
    if (!image.isNull())
        button->setIcon(QIcon(QPixmap::fromImage(image.render(44, { Colors::white() }))));
    // The image is rendered at 44 pixels and shown at 22, so at a display scale of 2 it still has
    // one image pixel per device pixel.
    button->setIconSize(QSize(22, 22));
    QSizePolicy policy = button->sizePolicy();
    // A hidden arrow keeps its place, so the name stays centred.
    policy.setRetainSizeWhenHidden(true);
    button->setSizePolicy(policy);
    connect(button, &QToolButton::clicked, this, action);
    return button;
}

// The QPointer clears if the button is deleted with its parent, and the next call then makes a new
// one. The other accessors below follow the same pattern.
QToolButton* CompanionNavigationView::leftArrowButton()
{
    if (!m_leftArrowButton)
        m_leftArrowButton = makeArrow(QStringLiteral("chevron.left"), &CompanionNavigationView::leftArrowTapped);
    return m_leftArrowButton;
}

QToolButton* CompanionNavigationView::rightArrowButton()
{
    if (!m_rightArrowButton)
        m_rightArrowButton = makeArrow(QStringLiteral("chevron.right"), &CompanionNavigationView::rightArrowTapped);
    return m_rightArrowButton;
}

QLabel* CompanionNavigationView::userNameLabel()
{
    if (!m_userNameLabel)
        m_userNameLabel = makeLabel(this, Colors::white(), 18, QFont::DemiBold);
    return m_userNameLabel;
}

QLabel* CompanionNavigationView::jobTitleLabel()
{
    if (!m_jobTitleLabel)
        m_jobTitleLabel = makeLabel(this, QColor(0xEF, 0x80, 0x63), 14, QFont::Normal);
    return m_jobTitleLabel;
}

QLabel* CompanionNavigationView::badgeImageView()
{
    if (!m_badgeImageView) {
        m_badgeImageView = new QLabel(this);
        m_badgeImageView->setAccessibleDescription(QStringLiteral("Checkmark seal"));
        m_badgeImageView->setPixmap(symbolPixmap(QStringLiteral("checkmark.seal.fill"), 17,
            { QColor(0x50, 0x50, 0x50), Colors::white() }, devicePixelRatioF()));
    }
    return m_badgeImageView;
}

QLabel* CompanionNavigationView::statusImageView()
{
    if (!m_statusImageView) {
        m_statusImageView = new QLabel(this);
        m_statusImageView->setAccessibleDescription(QStringLiteral("Status"));
        // This colour is only a starting value: update() either hides the dot or redraws it in the
        // colour of the status.
        m_statusImageView->setPixmap(
            symbolPixmap(QStringLiteral("circle.fill"), 10, { QColor(128, 0, 128) }, devicePixelRatioF()));
    }
    return m_statusImageView;
}

QColor CompanionNavigationView::statusColor(UserInfoModel::Status status)
{
    switch (status) {
    case UserInfoModel::Status::online:
        return QColor(52, 199, 89);
    case UserInfoModel::Status::offline:
        return QColor(142, 142, 147);
    case UserInfoModel::Status::away:
        return QColor(255, 149, 0);
    case UserInfoModel::Status::busy:
        return QColor(255, 59, 48);
    }
    // Reached for a value matching no case above; it gets the offline grey.
    return QColor(142, 142, 147);
}

// Hides QWidget::update(), so a bare update() in this class refills the labels instead of
// scheduling a repaint. Without an argument it uses the controller's model; if that is null or the
// controller is gone, the header keeps what it shows. The accessors create any label still
// missing, so this works before the layout exists.
void CompanionNavigationView::update(const std::shared_ptr<UserInfoModel>& userInfo)
{
    const std::shared_ptr<UserInfoModel> model
        = userInfo ? userInfo : (m_controllerGuard ? m_controller.userInfo() : nullptr);
    if (!model)
        return;
    const bool hasJobTitle = model->jobTitle && !model->jobTitle->isEmpty();
    jobTitleLabel()->setHidden(!hasJobTitle);
    userNameLabel()->setText(model->userName);
    jobTitleLabel()->setText(model->jobTitle.value_or(QString()));
    badgeImageView()->setHidden(!model->isRealUser);
    statusImageView()->setHidden(!model->status);
    if (model->status) {
        m_statusColor = statusColor(*model->status);
        statusImageView()->setPixmap(
            symbolPixmap(QStringLiteral("circle.fill"), 10, { *m_statusColor }, devicePixelRatioF()));
    } else {
        m_statusColor.reset();
    }
}

void CompanionNavigationView::setArrowsHidden(bool leftHidden, bool rightHidden)
{
    leftArrowButton()->setHidden(leftHidden);
    rightArrowButton()->setHidden(rightHidden);
}

void CompanionNavigationView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_navigationContainer)
        setNavigationContainer(makeNavigationContainer());
}

// Putting the labels and arrows into this layout moves them from the view to the container, which
// then owns them. Equal stretches on either side centre the name column between the arrows; those
// above and below centre the text vertically.
QWidget* CompanionNavigationView::makeNavigationContainer()
{
    auto* container = new QWidget(this);
    container->setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout;
    row->setSpacing(2);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(statusImageView(), 0, Qt::AlignVCenter);
    row->addWidget(userNameLabel(), 0, Qt::AlignVCenter);
    row->addWidget(badgeImageView(), 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    column->setContentsMargins(0, 0, 0, 0);
    column->addStretch(1);
    column->addLayout(row);
    column->addWidget(jobTitleLabel(), 0, Qt::AlignHCenter);
    column->addStretch(1);
    auto* layout = new QHBoxLayout(container);
    layout->setContentsMargins(16, 0, 16, 0);
    layout->setSpacing(8);
    layout->addWidget(leftArrowButton(), 0, Qt::AlignVCenter);
    layout->addStretch(1);
    layout->addLayout(column);
    layout->addStretch(1);
    layout->addWidget(rightArrowButton(), 0, Qt::AlignVCenter);
    update();
    return container;
}

// Expects the container to be fully built: the labels and arrows must already have moved into it,
// or deleting the old container would delete them too.
void CompanionNavigationView::setNavigationContainer(QWidget* container)
{
    delete m_navigationContainer.data();
    m_navigationContainer = container;
    // The cast holds because the layout is created only here, as a QHBoxLayout; installing another
    // kind on this view would break it.
    auto* layout = this->layout() ? static_cast<QHBoxLayout*>(this->layout()) : new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(container);
    container->show();
    update();
}

void CompanionNavigationView::leftArrowTapped()
{
    if (m_controllerGuard)
        m_controller.showPreviousCompanion();
}

void CompanionNavigationView::rightArrowTapped()
{
    if (m_controllerGuard)
        m_controller.showNextCompanion();
}

} // namespace kalvo
