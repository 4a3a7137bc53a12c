/*
 * Builds the incoming-call panel, fills it from userInfo and turns a click or a time-out into one
 * result. The view is a plain widget, so an event filter watches its Show and Hide events to start
 * and stop a one-second timer. Both buttons and the timer end in resolve(), which hands the result
 * to resolveCallHandler and closes the window. Set the handler before the panel can be answered,
 * and call updateCallerViews() when userInfo changes after the view was built.
 */
#include "IncomingCallController.h"

#include "CallerAvatarView.h"
#include "platform/media/ImageFileReader.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <utility>

namespace kalvo {

namespace {
constexpr int prefixLength = 23; // "data:image/jpeg;base64,"
// With these sizes textWidth comes to 360 - 32 - 56 - 88 - 36 = 148 pixels.
constexpr QSize panelSize(360, 96);
constexpr int avatarSide = 56;
constexpr int buttonSide = 44;
constexpr int margin = 16;
constexpr int spacing = 12;
// What the title and the hint have of the panel's width, beside the avatar and the two buttons.
constexpr int textWidth = panelSize.width() - 2 * margin - avatarSide - 2 * buttonSide - 3 * spacing;

// Any hue, with saturation from 0.5 to 0.8 and brightness from 0.6 to 0.9, as a ground for the
// white initials.
QColor randomColor()
{
    auto* random = QRandomGenerator::global();
    return QColor::fromHsvF(random->bounded(1.0), 0.5 + random->bounded(0.3), 0.6 + random->bounded(0.3));
}

// The name must equal the button's object name, or the style's selector does not match it.
QString circleStyle(const char* name, int radius, const QColor& color)
{
    return QStringLiteral("QPushButton#%1 { background-color: %2; border: none; border-radius: %3px; color: white; "
                          "font-weight: bold; }")
        .arg(QLatin1String(name), color.name(), QString::number(radius));
}
} // namespace

// Start and target share one top, so the slide is purely horizontal. Take a 1920x1080 screen with
// a 25-pixel bar at the top and a 360x96 panel: visibleMinY is 0, y is 1055 - 96 = 959 and top is
// 1080 - (959 + 96) = 25, just under the bar. The panel moves from x = 1920 to 1920 - 360 - 16 =
// 1544.
IncomingCallController::SlideGeometry IncomingCallController::slideInGeometry(
    const QRect& screen, const QRect& available, const QSize& panel, int topSafeAreaInset)
{
    // Worked out with the origin at the screen's bottom-left corner and y upwards, then flipped.
    const int screenBottom = screen.y() + screen.height();
    const int visibleMinY = screenBottom - (available.y() + available.height());
    const int visibleMaxX = available.x() + available.width();
    const int w = panel.width();
    const int h = panel.height();
    const int topOffset = visibleMinY > 0 ? visibleMinY + topSafeAreaInset : h;
    const int y = std::max(available.height() - topOffset, h);
    const int targetX = std::max(visibleMaxX - w - windowMargin, w - windowMargin);
    const int top = screenBottom - (y + h);
    return { QPoint(screen.x() + screen.width(), top), QPoint(targetX, top) };
}

QImage IncomingCallController::avatarImage(const QString& dataURL)
{
    // A string of exactly 23 characters passes here and is caught below, as its decoded data is
    // empty.
    if (dataURL.size() < prefixLength)
        return {};
    // With this option a malformed character makes decoding fail; the default would skip it and
    // return damaged bytes.
    const auto decoded
        = QByteArray::fromBase64Encoding(dataURL.mid(prefixLength).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return {};
    // A small picture in the panel: a caller's camera photo is made smaller while it decodes.
    platform::ImageFileReader::Options options;
    options.boundingSize = QSize(1024, 1024);
    return platform::ImageFileReader::fromData(decoded.decoded, options);
}

IncomingCallController::IncomingCallController(QObject* parent)
    : QObject(parent)
{
}

IncomingCallController::~IncomingCallController()
{
    // The window that shows the view owns it; a view never shown is ours.
    if (m_view && !m_view->parentWidget())
        delete m_view.data();
}

QWidget* IncomingCallController::view() const
{
    if (!m_view)
        loadView();
    return m_view;
}

void IncomingCallController::loadView() const
{
    // Created without a parent: the view stays the controller's until a window's layout adopts it.
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("IncomingCallController"));
    view->setFixedSize(panelSize);
    view->setAttribute(Qt::WA_StyledBackground);
    view->setStyleSheet(
        QStringLiteral("#IncomingCallController { background-color: rgb(50, 50, 50); border-radius: 12px; }"
                       "QLabel { color: white; background: transparent; }"));

    m_avatarViewContainer = new QWidget(view);
    m_avatarViewContainer->setFixedSize(avatarSide, avatarSide);
    m_avatarIconView = new CallerAvatarView(randomColor(), m_avatarViewContainer);
    // The container has no layout, so the avatar is placed by hand; once is enough because the
    // container's size is fixed.
    m_avatarIconView->setGeometry(m_avatarViewContainer->rect());

    m_titleLabel = new QLabel(view);
    m_titleLabel->setObjectName(QStringLiteral("titleLabel"));
    QFont titleFont = m_titleLabel->font();
    titleFont.setBold(true);
    titleFont.setPixelSize(15);
    m_titleLabel->setFont(titleFont);
    // Two lines at most: the name on the first (cut short when longer), " is calling" after it.
    m_titleLabel->setWordWrap(true);
    m_subtitleLabel = new QLabel(view);
    m_subtitleLabel->setObjectName(QStringLiteral("subtitleLabel"));
    m_subtitleLabel->setWordWrap(true);
    QFont hintFont = m_subtitleLabel->font();
    hintFont.setPixelSize(11);
    m_subtitleLabel->setFont(hintFont);

    m_declineButton = new QPushButton(QStringLiteral("✕"), view);
    m_declineButton->setObjectName(QStringLiteral("declineButton"));
    m_declineButton->setAccessibleName(QStringLiteral("Decline"));
    m_acceptButton = new QPushButton(QStringLiteral("✓"), view);
    m_acceptButton->setObjectName(QStringLiteral("acceptButton"));
    m_acceptButton->setAccessibleName(QStringLiteral("Accept"));
    for (auto* button : { m_declineButton, m_acceptButton }) {
        button->setFixedSize(buttonSide, buttonSide);
        button->setCursor(Qt::PointingHandCursor);
    }
    // Both corners follow the accept button's width.
    const int radius = m_acceptButton->width() / 2;
    m_acceptButton->setStyleSheet(circleStyle("acceptButton", radius, QColor(52, 199, 89)));
    m_declineButton->setStyleSheet(circleStyle("declineButton", radius, QColor(255, 59, 48)));

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addStretch();
    texts->addWidget(m_titleLabel);
    texts->addWidget(m_subtitleLabel);
    texts->addStretch();
    auto* row = new QHBoxLayout(view);
    row->setContentsMargins(margin, 12, margin, 12);
    row->setSpacing(spacing);
    row->addWidget(m_avatarViewContainer);
    row->addLayout(texts, 1);
    row->addWidget(m_declineButton);
    row->addWidget(m_acceptButton);

    // view() is const but builds on demand, while connections and event filters need a non-const
    // receiver.
    auto* self = const_cast<IncomingCallController*>(this);
    QObject::connect(m_acceptButton, &QPushButton::clicked, self, &IncomingCallController::onAcceptCall);
    QObject::connect(m_declineButton, &QPushButton::clicked, self, &IncomingCallController::onDeclineCall);
    view->installEventFilter(self);
    m_view = view;
    self->updateCallerViews();
}

void IncomingCallController::updateCallerViews()
{
    const QString name = userInfo ? userInfo->name : QStringLiteral("Unknown");
    if (m_titleLabel) {
        // Shortening the name to 148 pixels leaves room for the words after it; the tooltip keeps
        // the full name.
        const QString shown = QFontMetrics(m_titleLabel->font()).elidedText(name, Qt::ElideRight, textWidth);
        m_titleLabel->setText(shown + QStringLiteral(" is calling"));
        m_titleLabel->setToolTip(name + QStringLiteral(" is calling"));
    }
    if (m_subtitleLabel)
        m_subtitleLabel->setText(QStringLiteral("Tap Accept to answer, Decline to ignore"));
    // Stays null without user data or an avatar string, which makes the avatar widget draw
    // initials.
    QImage image;
    if (userInfo && userInfo->info && userInfo->info->avatarImage)
        image = avatarImage(*userInfo->info->avatarImage);
    // A picture that does not decode leaves the initials in its place.
    if (m_avatarIconView)
        m_avatarIconView->update(image, name);
}

bool IncomingCallController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_view) {
        if (event->type() == QEvent::Show)
            viewDidAppear();
        else if (event->type() == QEvent::Hide)
            viewDidDisappear();
    }
    // Show and Hide are only observed here and still reach the view.
    return QObject::eventFilter(watched, event);
}

void IncomingCallController::viewDidAppear()
{
    if (m_acceptButton)
        m_acceptButton->setFocus();
    // Taken afresh on every Show, so a panel hidden and shown again gets the full 30 seconds.
    presentDate = now();
    delete m_timer;
    m_timer = new QTimer(this);
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &IncomingCallController::updateTime);
    m_timer->start();
}

void IncomingCallController::viewDidDisappear()
{
    // Also reached when resolve() closes the window, since closing hides the view.
    delete m_timer;
    m_timer = nullptr;
}

void IncomingCallController::updateTime()
{
    // Compares clock times instead of counting ticks, so late ticks do not add up. The comparison
    // is strict: a tick at exactly 30 seconds does nothing and the next one reports the time-out.
    if (now() - presentDate > answerTimeout)
        resolve(Result::timeout);
}

void IncomingCallController::onAcceptCall()
{
    resolve(Result::accept);
}

void IncomingCallController::onDeclineCall()
{
    resolve(Result::decline);
}

void IncomingCallController::resolve(Result result)
{
    // One answer per panel: a second click, a late tick or the window manager closing the panel
    // afterwards must not answer the call again, so the handler goes with the first result.
    if (resolved)
        return;
    // Set before the handler runs, so a handler that leads back into resolve() returns at once. It
    // is not reset, which ties a controller to a single call.
    resolved = true;
    // The handler is moved out of the member first and stays alive while it runs. The controller
    // must outlive that call, because m_view is read afterwards.
    if (auto handler = std::exchange(resolveCallHandler, nullptr))
        handler(result);
    if (m_view && m_view->window())
        m_view->window()->close();
}

void IncomingCallController::slideInWindow()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    QWidget* window = m_view ? m_view->window() : nullptr;
    // window() returns the view itself while it has no parent, so the view must be put into a
    // window before sliding in.
    if (!screen || !window || window == m_view)
        return;
    const auto geometry = slideInGeometry(screen->geometry(), screen->availableGeometry(), m_view->size());
    // The animation has no start value and takes the window's current position, so this move has
    // to come first.
    window->move(geometry.start);
    window->raise();
    window->activateWindow();
    auto* animation = new QPropertyAnimation(window, "pos", window);
    animation->setDuration(250);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setEndValue(geometry.target);
    // The animation deletes itself at the end; as the window's child it also goes if the window is
    // destroyed sooner.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace kalvo
