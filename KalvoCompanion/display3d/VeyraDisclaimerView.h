#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QWidget>

#include <functional>

namespace kalvo {

// The accessory's three-stage disclaimer: safety, warranty, health. It shows one stage at a
// time, moves forward only, and reports each finished stage through the model's callback.
class VeyraDisclaimerView : public QWidget {
    Q_OBJECT
public:
    class Model : public QObject {
    public:
        enum class Stage { safety, warranty, health };
        Stage stage() const { return m_stage; }
        void setStage(Stage stage);
        // Called with the stage just finished, before the stage moves on.
        std::function<void(Stage)> onAccept;
        std::function<void(Stage)> stageDidChange;

    private:
        Stage m_stage = Stage::safety;
    };

    explicit VeyraDisclaimerView(Model& model, QWidget* parent = nullptr);

    // The product website's manual page (the host is a deployment value: KALVO_WEBSITE_URL).
    static QUrl manualUrl();
    // Opens a page; the system's URL service by default.
    std::function<void(const QUrl&)> openUrl;

    // The current stage's checkbox and buttons (none where the stage has none).
    QCheckBox* acceptanceBox() const;
    QPushButton* continueButton() const;
    QPushButton* linkButton() const;
    QPushButton* doneButton() const { return m_done; }

    // "**bold**" to rich text, the rest escaped.
    static QString markdownBold(const QString& text);

private:
    struct Stage {
        QWidget* page = nullptr;
        QCheckBox* box = nullptr;
        QPushButton* continueButton = nullptr;
        QPushButton* link = nullptr;
    };
    Stage makeAcceptStage(const QString& title, const QString& subtitle, const QStringList& bullets,
        const QString& paragraph, const QString& boxText, const QString& linkText);
    void showStage();
    void finishStage();

    Model& m_model;
    QStackedWidget* m_stack = nullptr;
    Stage m_safety;
    Stage m_warranty;
    QWidget* m_health = nullptr;
    QPushButton* m_done = nullptr;
};

// Hosts the disclaimer view; owns its model.
class VeyraDisclaimerViewController : public QObject {
public:
    explicit VeyraDisclaimerViewController(QObject* parent = nullptr);
    ~VeyraDisclaimerViewController() override;
    VeyraDisclaimerView::Model viewModel;
    VeyraDisclaimerView* view() const { return m_view; }

private:
    VeyraDisclaimerView* m_view;
};

} // namespace kalvo
