/*
 * Builds the settings window's content and carries each change of a control to the settings, the
 * capture devices or the desktop. Static functions describe the rows as cells and translate
 * between idle options and stored values; local helpers turn the cells into widgets. The
 * constructor does the assembly in a fixed pattern: read the current value, fill the control, then
 * connect its signal, so that filling in a value does not write it back. After that the choose
 * functions handle the menus, lambdas handle the sliders and the switch, and a subscription to the
 * 3D setting keeps the View section in step. Injected dependencies replace the shared objects and
 * system dialogs where they are set.
 */
#include "SettingsView.h"

#include "KalvoCompanion/capture/CaptureDevicesManager.h"
#include "KalvoCompanion/shell/BuildInfo.h"
#include "KalvoCompanion/shell/SettingsManager.h"
#include "KalvoCompanion/shell/kit/SymbolImage.h"
#include "ListsWidgets.h"
#include "SoundSettingsLauncher.h"
#include "WebPages.h"
#include "platform/core/UserDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kalvo {

namespace {

constexpr int distanceSteps = 200; // the distance slider moves in hundredths of a foot

// An unknown symbol is drawn as x.circle, and imageName records the symbol really drawn, not the
// one asked for.
SettingsView::CellInfoRef symbolCell(const QString& symbol, const QString& title, bool disclosure)
{
    auto cell = std::make_shared<SettingsView::CellInfo>();
    const QString drawn = SymbolImage::exists(symbol) ? symbol : QStringLiteral("x.circle");
    cell->imageName = drawn;
    cell->image = SymbolImage(drawn).render(40, { Qt::gray });
    cell->title = title;
    cell->showDisclosure = disclosure;
    return cell;
}

// The program's mark ("StatusBarIcon", a one-colour drawing) at `size` pixels in `color`, as the
// symbols are drawn; null when the resource is missing.
QImage markImage(int size, const QColor& color)
{
    // The drawing supplies just the shape. SourceIn keeps the alpha already painted and replaces
    // the colour, so soft edges stay soft while the mark takes the requested colour.
    QSvgRenderer renderer(QStringLiteral(":/StatusBarIcon.svg"));
    if (!renderer.isValid())
        return {};
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    return image;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: rgba(235,235,245,60); margin-left: 10px; margin-right: 10px;"));
    return line;
}

// The row label: icon, title, space, detail and chevron.
QWidget* rowLabel(const SettingsView::CellInfo& cell, QWidget* parent)
{
    auto* row = new QWidget(parent);
    // Lets clicks and hovering pass through to the widget underneath; otherwise a label laid over
    // a button would swallow the clicks meant for it.
    row->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 12, 10, 12);
    auto* icon = new QLabel(row);
    QPixmap pixmap = QPixmap::fromImage(cell.image);
    // Two image pixels per logical pixel: a 40 pixel image takes up 20 logical pixels, matching
    // the fixed width below.
    pixmap.setDevicePixelRatio(2);
    icon->setPixmap(pixmap);
    icon->setFixedWidth(20);
    icon->setObjectName(cell.imageName);
    layout->addWidget(icon);
    layout->addWidget(new QLabel(cell.title, row));
    layout->addStretch(1);
    if (cell.detail) {
        auto* detail = new QLabel(*cell.detail, row);
        // The constructor looks the version label up by this name, so the two must change
        // together.
        detail->setObjectName(QStringLiteral("detail"));
        detail->setStyleSheet(QStringLiteral("color: gray;"));
        layout->addWidget(detail);
    }
    if (cell.showDisclosure)
        layout->addWidget(lists_ui::symbolLabel(QStringLiteral("chevron.right"), 12, Qt::gray, row));
    return row;
}

// Makes a whole row clickable by laying the row label over a button without text. The object name
// is the cell's title.
QPushButton* buttonRow(const SettingsView::CellInfo& cell, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(cell.title);
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; text-align: left; }"
                                         " QPushButton:hover { background: rgba(255,255,255,38); }"
                                         " QPushButton:pressed { background: rgba(255,255,255,77); }"));
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = rowLabel(cell, button);
    layout->addWidget(label);
    // A push button takes its size hint from its own text and icon, not from a layout inside it.
    // With neither set, it would be too low for the label.
    button->setMinimumHeight(label->sizeHint().height());
    return button;
}

// Returns the box to place in the window and hands back, through rows, the layout inside the
// outlined frame. Callers add their rows to that layout, so the heading stays outside the frame.
QWidget* section(const QString& title, QWidget* parent, QVBoxLayout** rows)
{
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* heading = new QLabel(title, box);
    heading->setStyleSheet(QStringLiteral("font-weight: 600; margin-left: 10px; margin-bottom: 8px;"));
    column->addWidget(heading);
    auto* frame = new lists_ui::OutlinedFrame(6, QColor(255, 255, 255, 128), 0.5, box);
    frame->setFill(QColor(255, 255, 255, 13));
    *rows = new QVBoxLayout(frame);
    (*rows)->setContentsMargins(0, 0, 0, 0);
    (*rows)->setSpacing(0);
    column->addWidget(frame);
    return box;
}

// Anything but a string counts as unset, including the invalid variant of a missing property and a
// number such as 42. Callers can then test for empty and fall back.
QString bundleText(const QVariant& value)
{
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

} // namespace

// The order here is the order of the menu, and chooseIdleOption uses a menu index directly as an
// index into this list. An option added to the enum must be added here as well, or it can be
// neither shown nor matched.
const std::vector<SettingsView::DisconnectOptions>& SettingsView::allDisconnectOptions()
{
    static const std::vector<DisconnectOptions> options = { DisconnectOptions::after1minute,
        DisconnectOptions::after2minutes, DisconnectOptions::after3minutes, DisconnectOptions::after4minutes,
        DisconnectOptions::after5minutes, DisconnectOptions::after10minutes, DisconnectOptions::never };
    return options;
}

// Matches raw values exactly: 120 gives after2minutes, 90 gives nothing, and 9999 gives never.
std::optional<SettingsView::DisconnectOptions> SettingsView::disconnectOption(qint64 rawValue)
{
    for (auto option : allDisconnectOptions()) {
        if (qint64(option) == rawValue)
            return option;
    }
    return std::nullopt;
}

QString SettingsView::title(DisconnectOptions option)
{
    switch (option) {
    case DisconnectOptions::after1minute:
        return QStringLiteral("After 1 minute of inactivity");
    case DisconnectOptions::after2minutes:
        return QStringLiteral("After 2 minutes of inactivity");
    case DisconnectOptions::after3minutes:
        return QStringLiteral("After 3 minutes of inactivity");
    case DisconnectOptions::after4minutes:
        return QStringLiteral("After 4 minutes of inactivity");
    case DisconnectOptions::after5minutes:
        return QStringLiteral("After 5 minutes of inactivity");
    case DisconnectOptions::after10minutes:
        return QStringLiteral("After 10 minutes of inactivity");
    case DisconnectOptions::never:
        return QStringLiteral("Never");
    }
    // Reached just for a value outside the enum, such as one made by a cast.
    return QString();
}

// The timer switch is looked at first, so stored seconds play no part while it is off. With it on,
// 120.9 is cut to 120 and gives after2minutes, while 90 matches nothing and falls back to
// after1minute.
SettingsView::DisconnectOptions SettingsView::fromSettings(const SettingsManager& settings)
{
    if (!settings.idleTimerEnabled.value())
        return DisconnectOptions::never;
    // The bounds check must come before the cast below, because converting NaN or a value too
    // large for qint64 is undefined behaviour.
    const double seconds = settings.idleTime.value();
    // Not a whole number of seconds in range: no option can match.
    if (!std::isfinite(seconds) || std::abs(seconds) > 1e15)
        return DisconnectOptions::after1minute;
    return disconnectOption(qint64(std::trunc(seconds))).value_or(DisconnectOptions::after1minute);
}

void SettingsView::apply(DisconnectOptions option, SettingsManager& settings)
{
    if (option == DisconnectOptions::never) {
        // Returning after this leaves the earlier idle time in place and keeps 9999, the raw value
        // of never, from being stored as a duration.
        settings.idleTimerEnabled.set(false);
        return;
    }
    settings.idleTimerEnabled.set(true);
    // The enum's raw values are the seconds themselves, so after5minutes stores 300.
    settings.idleTime.set(double(int(option)));
}

// This and the cell functions below build a new cell on each call, so a caller may alter its copy.
// The chevron is set for the audio, terms and privacy rows, which lead to something outside this
// view.
SettingsView::CellInfoRef SettingsView::disconnectCell()
{
    return symbolCell(QStringLiteral("stopwatch"), QStringLiteral("Disconnect"), false);
}
SettingsView::CellInfoRef SettingsView::cameraCell()
{
    return symbolCell(QStringLiteral("web.camera"), QStringLiteral("Camera"), false);
}
SettingsView::CellInfoRef SettingsView::audioSettingsCell()
{
    return symbolCell(QStringLiteral("microphone.fill"), QStringLiteral("Audio Settings"), true);
}
SettingsView::CellInfoRef SettingsView::resetWarningsCell()
{
    return symbolCell(QStringLiteral("exclamationmark.arrow.trianglehead.2.clockwise.rotate.90"),
        QStringLiteral("Reset All Dialog Warnings"), false);
}
SettingsView::CellInfoRef SettingsView::depthEffectCell()
{
    return symbolCell(QStringLiteral("cube.fill"), QStringLiteral("3D Depth Effect"), false);
}
SettingsView::CellInfoRef SettingsView::viewingDistanceCell()
{
    return symbolCell(QStringLiteral("arrow.left.and.right.circle.fill"), QStringLiteral("Viewing Distance"), false);
}
SettingsView::CellInfoRef SettingsView::termsCell()
{
    return symbolCell(QStringLiteral("lock.document"), QStringLiteral("Terms of Use"), true);
}
SettingsView::CellInfoRef SettingsView::privacyCell()
{
    return symbolCell(QStringLiteral("lock.shield"), QStringLiteral("Privacy Policy"), true);
}

QString SettingsView::versionText(const QString& shortVersion, const QString& build)
{
    return shortVersion + QStringLiteral(" (") + build + QStringLiteral(")");
}

SettingsView::CellInfoRef SettingsView::versionCell()
{
    auto cell = std::make_shared<CellInfo>();
    const QImage icon = markImage(40, Qt::gray);
    if (!icon.isNull()) {
        cell->image = icon;
        cell->imageName = QStringLiteral("StatusBarIcon");
    } else {
        cell->image = SymbolImage(QStringLiteral("x.circle")).render(40, { Qt::gray });
        cell->imageName = QStringLiteral("x.circle");
    }
    cell->title = QStringLiteral("Kalvo Companion for Linux");
    // The application's version and build when it set them, else the ones the build recorded.
    const QCoreApplication* app = QCoreApplication::instance();
    // Version and build fall back separately, so an application version can appear next to a
    // recorded build. The version is read through a static function, but the build is a property
    // of the application object and needs an instance.
    QString shortVersion = bundleText(QCoreApplication::applicationVersion());
    if (shortVersion.isEmpty())
        shortVersion = BuildInfo::version();
    QString build = app ? bundleText(app->property("buildVersion")) : QString();
    if (build.isEmpty())
        build = BuildInfo::build();
    cell->detail = versionText(shortVersion, build);
    return cell;
}

// The cell stores both functions without calling them; whoever builds the control reads the first
// value and connects the setter.
SettingsView::CellInfoRef SettingsView::toggleCell(
    const QString& symbolName, const QString& title, std::function<bool()> get, std::function<void(bool)> set)
{
    auto cell = symbolCell(symbolName, title, false);
    cell->hasToggle = true;
    cell->toggleGet = std::move(get);
    cell->toggleSet = std::move(set);
    return cell;
}

const QString& SettingsView::noSoundSettingsMessage()
{
    static const QString text = QStringLiteral(
        "No sound settings application was found. Install pavucontrol (PulseAudio Volume Control) to choose "
        "your microphone and speakers.");
    return text;
}

SettingsView::SettingsView(QWidget* parent)
    : SettingsView(Dependencies {}, parent)
{
}

// Builds every row once, in display order. The controls are children of this view, and the raw
// member pointers only refer to them.
SettingsView::SettingsView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent)
    , m_dependencies(std::move(dependencies))
{
    // The three camera functions are replaced as a group, decided by availableCameras alone. A
    // caller that sets it must also set selectedCamera, which is called unchecked below;
    // selectCamera may stay empty, as chooseCamera tests for it.
    if (!m_dependencies.availableCameras) {
        m_dependencies.availableCameras = [] { return CaptureDevicesManager::shared().availableVideoDevices(); };
        m_dependencies.selectedCamera = [] { return CaptureDevicesManager::shared().selectedVideoDevice.value(); };
        m_dependencies.selectCamera
            = [](const CaptureDevice& device) { CaptureDevicesManager::shared().setSelectedVideoDevice(device); };
    }
    setFixedWidth(520);
    // The settings window asks for the dark appearance.
    setAutoFillBackground(true);
    // Child widgets inherit this palette, so labels, menus and sliders need no colours of their
    // own unless a style sheet sets them.
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor(0x1E, 0x1E, 0x1E));
    colours.setColor(QPalette::WindowText, Qt::white);
    colours.setColor(QPalette::Text, Qt::white);
    colours.setColor(QPalette::Base, QColor(0x2A, 0x2A, 0x2A));
    colours.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3A));
    colours.setColor(QPalette::ButtonText, Qt::white);
    colours.setColor(QPalette::Highlight, lists_ui::accent());
    setPalette(colours);
    auto* root = new QVBoxLayout(this);
    root->setSpacing(24);

    // Seeded once; afterwards the menus follow the user's choices.
    m_idleTimeOutOption = fromSettings(settings());
    m_cameras = m_dependencies.availableCameras();
    m_selectedCamera = m_dependencies.selectedCamera();
    // With no camera selected, the first one in the list is shown. This sets the view's own member
    // and does not call selectCamera.
    if (!m_selectedCamera && !m_cameras.empty())
        m_selectedCamera = m_cameras.front();

    QVBoxLayout* app = nullptr;
    root->addWidget(section(QStringLiteral("App"), this, &app));
    auto* idleRow = new QWidget(this);
    auto* idleLayout = new QHBoxLayout(idleRow);
    idleLayout->setContentsMargins(0, 0, 12, 0);
    auto* idleLabel = rowLabel(*disconnectCell(), idleRow);
    // The camera row uses the same width, which lines the two menus up.
    idleLabel->setFixedWidth(260);
    idleLayout->addWidget(idleLabel);
    m_disconnectMenu = new QComboBox(idleRow);
    m_disconnectMenu->setObjectName(QStringLiteral("Disconnect"));
    for (auto option : allDisconnectOptions())
        m_disconnectMenu->addItem(title(option), int(option));
    // The search always finds an entry, because fromSettings returns options that are in the list.
    m_disconnectMenu->setCurrentIndex(
        int(std::find(allDisconnectOptions().begin(), allDisconnectOptions().end(), m_idleTimeOutOption)
            - allDisconnectOptions().begin()));
    idleLayout->addWidget(m_disconnectMenu);
    app->addWidget(idleRow);
    auto* note = new QLabel(
        QStringLiteral("Automatically ends Companion calls if no activity is detected for the specified time."), this);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: gray; font-size: 11px;"));
    note->setContentsMargins(40, 0, 12, 8);
    app->addWidget(note);
    app->addWidget(divider(this));
    // Connected after the menu is filled: adding the first item and setting the index both emit
    // this signal.
    connect(m_disconnectMenu, &QComboBox::currentIndexChanged, this, [this](int index) { chooseIdleOption(index); });

    // With no camera at all the row is left out and m_cameraMenu stays null, so users of
    // cameraMenu() must check it.
    if (m_selectedCamera) {
        auto* cameraRow = new QWidget(this);
        auto* cameraLayout = new QHBoxLayout(cameraRow);
        cameraLayout->setContentsMargins(0, 0, 12, 0);
        auto* cameraLabel = rowLabel(*cameraCell(), cameraRow);
        cameraLabel->setFixedWidth(260);
        cameraLayout->addWidget(cameraLabel);
        m_cameraMenu = new QComboBox(cameraRow);
        m_cameraMenu->setObjectName(QStringLiteral("Camera"));
        // Stays -1 when the selected camera is not among those listed. Setting that index clears
        // the automatic choice of the first item, so the menu shows no camera instead of a wrong
        // one.
        int current = -1;
        // Items are added in the order of m_cameras, since chooseCamera uses the menu index to
        // look up the device there.
        for (size_t i = 0; i < m_cameras.size(); ++i) {
            m_cameraMenu->addItem(m_cameras[i].localizedName, m_cameras[i].uniqueID);
            if (m_cameras[i].uniqueID == m_selectedCamera->uniqueID)
                current = int(i);
        }
        m_cameraMenu->setCurrentIndex(current);
        cameraLayout->addWidget(m_cameraMenu);
        app->addWidget(cameraRow);
        app->addWidget(divider(this));
        connect(m_cameraMenu, &QComboBox::currentIndexChanged, this, [this](int index) { chooseCamera(index); });
    }
    m_audioButton = buttonRow(*audioSettingsCell(), this);
    connect(m_audioButton, &QPushButton::clicked, this, &SettingsView::openSoundSettings);
    app->addWidget(m_audioButton);
    app->addWidget(divider(this));
    m_resetButton = buttonRow(*resetWarningsCell(), this);
    // Asks first, through the injected function or a question box. Cancel is the box's default
    // button, so pressing Enter does not reset anything.
    connect(m_resetButton, &QPushButton::clicked, this, [this] {
        const bool confirmed = m_dependencies.confirmReset
            ? m_dependencies.confirmReset()
            : QMessageBox::question(this, QStringLiteral("Reset All Dialog Warnings?"), QString(),
                  QMessageBox::Cancel | QMessageBox::Reset, QMessageBox::Cancel)
                == QMessageBox::Reset;
        if (confirmed)
            resetAllDialogWarnings();
    });
    app->addWidget(m_resetButton);

    QVBoxLayout* view = nullptr;
    root->addWidget(section(QStringLiteral("View"), this, &view));
    auto* switchRow = new QWidget(this);
    auto* switchLayout = new QHBoxLayout(switchRow);
    switchLayout->setContentsMargins(0, 0, 10, 0);
    // The lambdas below keep this plain pointer, so an injected settings object has to outlive the
    // view.
    SettingsManager* manager = &settings();
    auto toggle = toggleCell(
        QStringLiteral("rotate.3d.fill"), QStringLiteral("Switch View to 3D Mode"),
        [manager] { return manager->isViewMode3DEnabled.value(); },
        [manager](bool on) { manager->isViewMode3DEnabled.set(on); });
    switchLayout->addWidget(rowLabel(*toggle, switchRow), 1);
    m_switch3D = new QCheckBox(switchRow);
    m_switch3D->setObjectName(QStringLiteral("Switch View to 3D Mode"));
    m_switch3D->setChecked(toggle->toggleGet());
    // Capturing the shared cell keeps its getter and setter alive as long as the connection,
    // beyond the end of this constructor.
    connect(m_switch3D, &QCheckBox::toggled, this, [toggle](bool on) { toggle->toggleSet(on); });
    switchLayout->addWidget(m_switch3D);
    view->addWidget(switchRow);

    // Holds both slider rows and their dividers, so that refreshViewSection can show or hide them
    // with a single call.
    m_depthRows = new QWidget(this);
    auto* depthColumn = new QVBoxLayout(m_depthRows);
    depthColumn->setContentsMargins(0, 0, 0, 0);
    depthColumn->setSpacing(0);
    // Takes a slider and two end labels created without a parent and gives them to the group,
    // which then owns them. The group's fixed width makes the two sliders start and end at the
    // same place.
    auto sliderRow = [&](const CellInfo& cell, QSlider* slider, QWidget* left, QWidget* right) {
        auto* row = new QWidget(m_depthRows);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 10, 0);
        layout->setSpacing(8);
        layout->addWidget(rowLabel(cell, row), 1);
        auto* group = new QWidget(row);
        group->setFixedWidth(206);
        auto* groupLayout = new QHBoxLayout(group);
        groupLayout->setContentsMargins(0, 0, 0, 0);
        groupLayout->setSpacing(3);
        left->setParent(group);
        right->setParent(group);
        slider->setParent(group);
        groupLayout->addWidget(left);
        groupLayout->addWidget(slider, 1);
        groupLayout->addWidget(right);
        layout->addWidget(group);
        return row;
    };
    m_depthSlider = new QSlider(Qt::Horizontal);
    m_depthSlider->setObjectName(QStringLiteral("3D Depth Effect"));
    m_depthSlider->setRange(1, 7);
    m_depthSlider->setSingleStep(1);
    // The level is rounded to a whole step and held within the range by the slider: 3.4 shows as 3
    // and 9 as 7. The stored value stays as it is until the user moves the slider.
    m_depthSlider->setValue(int(std::lround(manager->depthEffectLevel.value())));
    m_distanceSlider = new QSlider(Qt::Horizontal);
    m_distanceSlider->setObjectName(QStringLiteral("Viewing Distance"));
    // The range goes first, since a slider starts with a maximum of 99 and would cut a larger
    // value down to that.
    m_distanceSlider->setRange(0, distanceSteps);
    // Maps 1 to 3 feet onto 0 to 200: a distance of 2.5 gives 1.5 / 2 * 200 = 150. The handler
    // below reverses it, 1 + 2 * 150 / 200 = 2.5.
    m_distanceSlider->setValue(int(std::lround((manager->viewingDistance.value() - 1.0) / 2.0 * distanceSteps)));
    auto* feet1 = new QLabel(QStringLiteral("1 ft"));
    auto* feet3 = new QLabel(QStringLiteral("3 ft"));
    depthColumn->addWidget(divider(m_depthRows));
    depthColumn->addWidget(
        sliderRow(*depthEffectCell(), m_depthSlider, lists_ui::symbolLabel(QStringLiteral("square"), 14, Qt::gray),
            lists_ui::symbolLabel(QStringLiteral("cube"), 14, Qt::gray)));
    depthColumn->addWidget(divider(m_depthRows));
    depthColumn->addWidget(sliderRow(*viewingDistanceCell(), m_distanceSlider, feet1, feet3));
    view->addWidget(m_depthRows);
    connect(m_depthSlider, &QSlider::valueChanged, this,
        [manager](int value) { manager->depthEffectLevel.set(double(value)); });
    connect(m_distanceSlider, &QSlider::valueChanged, this,
        [manager](int value) { manager->viewingDistance.set(1.0 + 2.0 * double(value) / distanceSteps); });
    // The guarded pointer turns null when the view is destroyed, so a late notification does
    // nothing. The subscription is made after the switch and the depth rows exist, because
    // refreshViewSection uses both without a null check.
    QPointer<SettingsView> self(this);
    m_subscriptions.push_back(manager->isViewMode3DEnabled.subscribe(
        [self](bool) {
            if (self)
                self->refreshViewSection();
        },
        platform::Delivery::immediate));

    QVBoxLayout* about = nullptr;
    root->addWidget(section(QStringLiteral("About"), this, &about));
    m_termsButton = buttonRow(*termsCell(), this);
    connect(m_termsButton, &QPushButton::clicked, this, [this] { openURL(websitePageURL(QStringLiteral("/terms"))); });
    about->addWidget(m_termsButton);
    about->addWidget(divider(this));
    m_privacyButton = buttonRow(*privacyCell(), this);
    connect(
        m_privacyButton, &QPushButton::clicked, this, [this] { openURL(websitePageURL(QStringLiteral("/privacy"))); });
    about->addWidget(m_privacyButton);
    about->addWidget(divider(this));
    auto* versionRow = rowLabel(*versionCell(), this);
    // Found because versionCell always fills in a detail; for a row without one this would be
    // null.
    m_versionDetail = versionRow->findChild<QLabel*>(QStringLiteral("detail"));
    about->addWidget(versionRow);
    root->addStretch(1);
}

SettingsView::~SettingsView() = default;

// Looks the object up on each call. An injected one is borrowed, not owned.
SettingsManager& SettingsView::settings() const
{
    return m_dependencies.settings ? *m_dependencies.settings : SettingsManager::shared();
}

// Both the terms and the privacy button go through here, so one injected function receives either
// address.
void SettingsView::openURL(const QUrl& url) const
{
    if (m_dependencies.openURL)
        m_dependencies.openURL(url);
    else
        QDesktopServices::openUrl(url);
}

// The message appears just when opening reports failure; on success the user sees no dialog from
// here.
void SettingsView::openSoundSettings()
{
    const bool opened
        = m_dependencies.openSoundSettings ? m_dependencies.openSoundSettings() : SoundSettingsLauncher::open();
    if (opened)
        return;
    if (m_dependencies.showMessage)
        m_dependencies.showMessage(noSoundSettingsMessage());
    else
        QMessageBox::information(this, QStringLiteral("Audio Settings"), noSoundSettingsMessage());
}

// Menu handler. Index 5, for example, is after10minutes, so the timer is turned on and 600 seconds
// are stored.
void SettingsView::chooseIdleOption(int index)
{
    // A combo box reports -1 when nothing is selected, which must not reach the list lookup.
    if (index < 0 || index >= int(allDisconnectOptions().size()))
        return;
    const auto option = allDisconnectOptions()[size_t(index)];
    // Choosing the current option again writes nothing to the settings.
    if (option == m_idleTimeOutOption)
        return;
    m_idleTimeOutOption = option;
    apply(option, settings());
}

// The index refers to the list read at construction, which the menu was filled from. Cameras are
// compared by uniqueID, so picking the one already selected does not call selectCamera again.
void SettingsView::chooseCamera(int index)
{
    if (index < 0 || index >= int(m_cameras.size()))
        return;
    const auto& camera = m_cameras[size_t(index)];
    if (m_selectedCamera && m_selectedCamera->uniqueID == camera.uniqueID)
        return;
    m_selectedCamera = camera;
    if (m_dependencies.selectCamera)
        m_dependencies.selectCamera(camera);
}

// Brings the View section in line with the stored setting, whether the change came from the switch
// or from elsewhere.
void SettingsView::refreshViewSection()
{
    const bool on = settings().isViewMode3DEnabled.value();
    m_depthRows->setVisible(on);
    // After a click the switch already agrees and the round trip ends here. After a change from
    // elsewhere, setChecked emits toggled, which stores the value the setting already has.
    if (m_switch3D->isChecked() != on)
        m_switch3D->setChecked(on);
}

// Asks nothing itself; the question belongs to the button's click handler, so a direct call clears
// the key at once.
void SettingsView::resetAllDialogWarnings()
{
    auto& defaults = m_dependencies.defaults ? *m_dependencies.defaults : platform::UserDefaults::standard();
    defaults.removeObject(QString::fromLatin1(suppressionKey));
}

} // namespace kalvo
