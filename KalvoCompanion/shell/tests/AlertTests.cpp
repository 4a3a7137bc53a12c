/*
 * Shows real QMessageBox windows through Alert and InformativeAlert and clicks them from code. For
 * a modal alert the click is scheduled first, because present() returns only after the box is
 * answered; a sheet returns at once, so its test presents first and clicks afterwards. Answers
 * arrive in a completion callback as button codes, and suppression is recorded in a defaults store
 * inside a temporary directory. The sheet host resolver belongs to Alert rather than to one alert,
 * so it lasts beyond a test unless the fixture clears it.
 */
#include "KalvoCompanion/shell/Alert.h"
#include "KalvoCompanion/shell/InformativeAlert.h"
#include "testing/CoroutineRunner.h"
#include "testing/TempDir.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

// Message boxes are windows even when they have a parent, so they appear among the top-level
// widgets. The visibility check passes over boxes that are closed or not yet shown.
QMessageBox* openBox()
{
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            return box;
    }
    return nullptr;
}

// The title must match the button text exactly. The result is null if no button has it.
QAbstractButton* buttonTitled(QMessageBox* box, const QString& title)
{
    for (auto* button : box->buttons()) {
        if (button->text() == title)
            return button;
    }
    return nullptr;
}

class AlertTest : public testing_support::TempDirTest {
protected:
    // The resolver set by the sheet test captures that test's local variables by reference.
    // Clearing it here keeps a later alert from calling into variables that are gone.
    ~AlertTest() override { Alert::setSheetHostResolver({}); }

    Alert replaceAlert() const
    {
        Alert alert;
        alert.messageText = QStringLiteral("Replace the companion?");
        alert.buttons = { QStringLiteral("Cancel"), QStringLiteral("Replace") };
        alert.showsSuppressionButton = true;
        return alert;
    }

    // Answers the next modal alert from the event loop it runs.
    void answerModal(const QString& button, bool suppress)
    {
        // A zero timer fires once an event loop runs, which here is the one inside present(). The
        // lambda copies its arguments because answerModal() has returned by then.
        QTimer::singleShot(0, [button, suppress] {
            testing_support::waitUntil([] { return openBox() != nullptr; });
            auto* box = openBox();
            ASSERT_NE(box, nullptr);
            // The box is ticked before the click, since the click ends the alert and its state is
            // read as part of the answer.
            if (suppress)
                box->checkBox()->setChecked(true);
            buttonTitled(box, button)->click();
        });
    }

    platform::UserDefaults store { path(QStringLiteral("defaults.json")) };
    const QString key = QString::fromLatin1(kAlertSuppressionKey);
};

TEST_F(AlertTest, ModalAnswersWithTheButtonIndexAndRecordsSuppression)
{
    std::optional<int> response;
    answerModal(QStringLiteral("Replace"), true);
    replaceAlert().present(
        nullptr, false, [&](int r) { response = r; }, store);
    EXPECT_EQ(response, alertSecondButtonReturn);
    EXPECT_EQ(store.boolValue(key), true);

    // Suppressed now: not shown, answered with 999.
    response.reset();
    // No answer is scheduled this time. The completion has to be called without any box, as a
    // modal one would wait for a click that never comes.
    replaceAlert().present(
        nullptr, false, [&](int r) { response = r; }, store);
    EXPECT_EQ(response, alertSuppressedResponse);
    EXPECT_EQ(openBox(), nullptr);
}

TEST_F(AlertTest, ForcedAlertShowsDespiteSuppressionAndNeverSetsIt)
{
    std::optional<int> response;
    // The suppression box is ticked here, yet the key must stay absent because the second argument
    // of present() forces the alert.
    answerModal(QStringLiteral("Cancel"), true);
    replaceAlert().present(
        nullptr, true, [&](int r) { response = r; }, store);
    EXPECT_EQ(response, alertFirstButtonReturn);
    EXPECT_FALSE(store.contains(key));

    store.set(key, true);
    answerModal(QStringLiteral("Replace"), false);
    replaceAlert().present(
        nullptr, true, [&](int r) { response = r; }, store);
    EXPECT_EQ(response, alertSecondButtonReturn);
}

// Buttons given as (action, title) pairs answer with the chosen button's action, whatever the
// order; a response of no button has none.
TEST_F(AlertTest, InformativeAlertAnswersWithTheChosenAction)
{
    using Action = InformativeAlert::Action;
    const std::vector<InformativeAlert::Button> buttons
        = { { Action::perform, QStringLiteral("Reconnect") }, { Action::cancel, QStringLiteral("Close") } };
    const Alert alert = InformativeAlert::make(
        QStringLiteral("Connection lost"), QStringLiteral("Try again?"), buttons, Alert::Style::critical);
    EXPECT_EQ(alert.buttons, QStringList({ "Reconnect", "Close" }));
    EXPECT_EQ(alert.informativeText, "Try again?");
    EXPECT_EQ(alert.alertStyle, Alert::Style::critical);
    // Codes count up from the first button, so the first maps to entry 0, perform, and the second
    // to entry 1, cancel. One past the second would be entry 2, which a list of two does not have.
    EXPECT_EQ(InformativeAlert::action(buttons, alertFirstButtonReturn), Action::perform);
    EXPECT_EQ(InformativeAlert::action(buttons, alertSecondButtonReturn), Action::cancel);
    EXPECT_EQ(InformativeAlert::action(buttons, alertSecondButtonReturn + 1), std::nullopt);
    EXPECT_EQ(InformativeAlert::action(buttons, alertSuppressedResponse), std::nullopt);

    // The outer optional tells whether the completion ran at all, the inner one whether the
    // response belonged to a button.
    std::optional<std::optional<Action>> chosen;
    answerModal(QStringLiteral("Close"), false);
    InformativeAlert::present(QStringLiteral("Connection lost"), {}, buttons, nullptr,
        [&](std::optional<Action> action) { chosen = action; });
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, Action::cancel);
}

TEST_F(AlertTest, SheetGoesToTheResolvedHostAndRestoresItBeforeTheCompletion)
{
    QWidget companion;
    companion.resize(300, 300);
    companion.show();
    // Declared after its parent, so it is destroyed first and detaches itself. In the other order
    // the parent would try to delete an object that lives on the stack.
    QWidget alertHost(&companion, Qt::Window);
    alertHost.show();
    bool ignoresEvents = false;
    std::vector<std::string> order;
    // Any other window hosts its own sheet and has nothing to restore. For the companion, the
    // second member is the callback that undoes the change once the sheet is answered.
    Alert::setSheetHostResolver([&](QWidget* window) -> Alert::SheetHost {
        if (window != &companion)
            return { window, {} };
        ignoresEvents = true;
        return { &alertHost, [&] {
                    ignoresEvents = false;
                    order.push_back("restored");
                } };
    });

    std::optional<int> response;
    replaceAlert().present(
        &companion, true,
        [&](int r) {
            order.push_back("completion");
            response = r;
        },
        store);
    // A sheet does not block: it is open, on the host, and the window ignores events meanwhile.
    ASSERT_TRUE(testing_support::waitUntil([] { return openBox() != nullptr; }));
    auto* box = openBox();
    EXPECT_EQ(box->parentWidget(), &alertHost);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(ignoresEvents);
    EXPECT_FALSE(response.has_value());

    buttonTitled(box, QStringLiteral("Replace"))->click();
    // The completion may arrive later than the click, so the test keeps the event loop running
    // until the response is there.
    ASSERT_TRUE(testing_support::waitUntil([&] { return response.has_value(); }));
    EXPECT_EQ(*response, alertSecondButtonReturn);
    EXPECT_FALSE(ignoresEvents);
    EXPECT_EQ(order, (std::vector<std::string> { "restored", "completion" }));
}

} // namespace
} // namespace kalvo
