#pragma once

#include "KalvoCompanion/capture/CaptureDevice.h"
#include "platform/core/Subscription.h"

#include <QImage>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;

namespace platform {
class UserDefaults;
}

namespace kalvo {

class CaptureDevicesManager;
class SettingsManager;

// The settings window's content: the "App", "View" and "About" sections. Every control writes
// straight into the settings object or the capture devices the moment it changes.
class SettingsView : public QWidget {
public:
    // One settings row.
    class CellInfo {
    public:
        QImage image;
        QString imageName; // the symbol or resource drawn
        QString title;
        bool showDisclosure = false;
        std::optional<QString> detail;
        bool hasToggle = false;
        std::function<bool()> toggleGet;
        std::function<void(bool)> toggleSet;
    };
    using CellInfoRef = std::shared_ptr<CellInfo>;

    enum class DisconnectOptions {
        after1minute = 60,
        after2minutes = 120,
        after3minutes = 180,
        after4minutes = 240,
        after5minutes = 300,
        after10minutes = 600,
        never = 9999,
    };
    static const std::vector<DisconnectOptions>& allDisconnectOptions();
    static std::optional<DisconnectOptions> disconnectOption(qint64 rawValue);
    static QString title(DisconnectOptions option);
    // The option that matches the stored idle settings.
    static DisconnectOptions fromSettings(const SettingsManager& settings);
    // A timed option turns the timer on, then stores its seconds; "Never" only turns it off.
    static void apply(DisconnectOptions option, SettingsManager& settings);

    static CellInfoRef disconnectCell();
    static CellInfoRef cameraCell();
    static CellInfoRef audioSettingsCell();
    static CellInfoRef resetWarningsCell();
    static CellInfoRef depthEffectCell();
    static CellInfoRef viewingDistanceCell();
    static CellInfoRef termsCell();
    static CellInfoRef privacyCell();
    static CellInfoRef versionCell();
    static CellInfoRef toggleCell(
        const QString& symbolName, const QString& title, std::function<bool()> get, std::function<void(bool)> set);
    // "<short version> (<build>)".
    static QString versionText(const QString& shortVersion, const QString& build);

    struct Dependencies {
        // The shared instances when null.
        SettingsManager* settings = nullptr;
        platform::UserDefaults* defaults = nullptr;
        // The cameras: the shared capture devices when unset.
        std::function<std::vector<CaptureDevice>()> availableCameras;
        std::function<std::optional<CaptureDevice>()> selectedCamera;
        std::function<void(const CaptureDevice&)> selectCamera;
        // Opens an address with the desktop; QDesktopServices when unset.
        std::function<void(const QUrl&)> openURL;
        // Opens the desktop's sound settings, false when none could open; the launcher when unset.
        std::function<bool()> openSoundSettings;
        // Tells the user something went wrong; a message box when unset.
        std::function<void(const QString&)> showMessage;
        // Asks before clearing the warnings; a question box when unset.
        std::function<bool()> confirmReset;
    };

    static constexpr const char* suppressionKey = "AlertSuppressionKey.mentorReplacement";
    static const QString& noSoundSettingsMessage();

    explicit SettingsView(QWidget* parent = nullptr);
    explicit SettingsView(Dependencies dependencies, QWidget* parent = nullptr);
    ~SettingsView() override;

    DisconnectOptions idleTimeOutOption() const { return m_idleTimeOutOption; }
    std::optional<CaptureDevice> selectedCamera() const { return m_selectedCamera; }

    QComboBox* disconnectMenu() const { return m_disconnectMenu; }
    QComboBox* cameraMenu() const { return m_cameraMenu; }
    QPushButton* audioSettingsButton() const { return m_audioButton; }
    QPushButton* resetButton() const { return m_resetButton; }
    QPushButton* termsButton() const { return m_termsButton; }
    QPushButton* privacyButton() const { return m_privacyButton; }
    QCheckBox* viewMode3DSwitch() const { return m_switch3D; }
    QSlider* depthSlider() const { return m_depthSlider; }
    QSlider* distanceSlider() const { return m_distanceSlider; }
    QWidget* depthRows() const { return m_depthRows; }
    QLabel* versionDetail() const { return m_versionDetail; }

    // The reset confirmation's "Reset": removes the suppression and synchronises the defaults.
    void resetAllDialogWarnings();

private:
    SettingsManager& settings() const;
    void chooseIdleOption(int index);
    void chooseCamera(int index);
    void refreshViewSection();
    void openURL(const QUrl& url) const;
    void openSoundSettings();

    Dependencies m_dependencies;
    DisconnectOptions m_idleTimeOutOption = DisconnectOptions::after1minute;
    std::optional<CaptureDevice> m_selectedCamera;
    std::vector<CaptureDevice> m_cameras;
    QComboBox* m_disconnectMenu = nullptr;
    QComboBox* m_cameraMenu = nullptr;
    QPushButton* m_audioButton = nullptr;
    QPushButton* m_resetButton = nullptr;
    QPushButton* m_termsButton = nullptr;
    QPushButton* m_privacyButton = nullptr;
    QCheckBox* m_switch3D = nullptr;
    QSlider* m_depthSlider = nullptr;
    QSlider* m_distanceSlider = nullptr;
    QWidget* m_depthRows = nullptr;
    QLabel* m_versionDetail = nullptr;
    std::vector<platform::Subscription> m_subscriptions;
};

} // namespace kalvo
