/*
 * Turns an Alert into a QMessageBox and reports the user's choice as an integer through a
 * callback. Alert::present checks the stored suppression flag first, then blocks in exec() when
 * there is no window, or opens a window-modal sheet and returns. Both routes build the box with
 * makeBox, store the suppression choice before calling the completion, and read the answer from a
 * property carried by the buttons.
 */
#include "Alert.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

namespace kalvo {

namespace {

// Constructed on first use, so it can be set or tested at any point; it stays empty until a
// resolver is installed.
Alert::SheetHostResolver& resolver()
{
    static Alert::SheetHostResolver instance;
    return instance;
}

QMessageBox::Icon iconFor(Alert::Style style)
{
    switch (style) {
    case Alert::Style::warning:
        return QMessageBox::Warning;
    case Alert::Style::informational:
        return QMessageBox::Information;
    case Alert::Style::critical:
        return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

QMessageBox* makeBox(const Alert& alert, QWidget* parent)
{
    auto* box = new QMessageBox(parent);
    box->setIcon(iconFor(alert.alertStyle));
    box->setText(alert.messageText);
    box->setInformativeText(alert.informativeText);
    const QStringList titles = alert.buttons.isEmpty() ? QStringList { QStringLiteral("OK") } : alert.buttons;
    // With three titles and hasDestructiveAction, the roles are accept, reject, destructive and
    // the responses 1000, 1001, 1002. A lone button keeps the accept role because index 0 is
    // excluded from the destructive case.
    for (qsizetype index = 0; index < titles.size(); ++index) {
        // Roles only order the buttons on screen; the response comes from the index.
        const bool destructive = alert.hasDestructiveAction && index == titles.size() - 1 && index > 0;
        auto* button = box->addButton(titles.at(index),
            destructive      ? QMessageBox::DestructiveRole
                : index == 0 ? QMessageBox::AcceptRole
                             : QMessageBox::RejectRole);
        button->setProperty("alertResponse", int(alertFirstButtonReturn + index));
        if (index == 0)
            box->setDefaultButton(button);
    }
    if (alert.showsSuppressionButton)
        box->setCheckBox(new QCheckBox(QStringLiteral("Do not show this message again"), box));
    return box;
}

int responseOf(QMessageBox* box)
{
    if (auto* clicked = box->clickedButton()) {
        const auto response = clicked->property("alertResponse");
        if (response.isValid())
            return response.toInt();
    }
    // Closed without a button (Escape): the first button's answer, as a cancel.
    return alertFirstButtonReturn;
}

// A forced alert leaves the stored flag alone even if its checkbox is ticked. The key is the same
// for all alerts, so once it is set, each unforced present() on that store answers 999.
void recordSuppression(QMessageBox* box, bool force, platform::UserDefaults& userDefaults)
{
    if (force || !box->checkBox() || !box->checkBox()->isChecked())
        return;
    userDefaults.set(QString::fromLatin1(kAlertSuppressionKey), true);
}

} // namespace

void Alert::setSheetHostResolver(SheetHostResolver newResolver)
{
    resolver() = std::move(newResolver);
}

void Alert::present(
    QWidget* window, bool force, std::function<void(int)> completion, platform::UserDefaults& userDefaults) const
{
    if (!force && userDefaults.boolValue(QString::fromLatin1(kAlertSuppressionKey)).value_or(false)) {
        if (completion)
            completion(alertSuppressedResponse);
        return;
    }

    if (!window) {
        // No parent owns this box; it lives until the completion has returned.
        std::unique_ptr<QMessageBox> box(makeBox(*this, nullptr));
        box->exec();
        recordSuppression(box.get(), force, userDefaults);
        const int response = responseOf(box.get());
        if (completion)
            completion(response);
        return;
    }

    SheetHost sheetHost { window, {} };
    if (resolver()) {
        sheetHost = resolver()(window);
        // A resolver may leave the host null and still supply onEnd: the sheet then goes on the
        // given window and onEnd is kept.
        if (!sheetHost.host)
            sheetHost.host = window;
    }
    auto* box = makeBox(*this, sheetHost.host);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<QMessageBox> weakBox(box);
    // Captured by address and used when the sheet closes, after present() has returned, so the
    // store must outlive the sheet.
    auto* store = &userDefaults;
    QObject::connect(box, &QMessageBox::finished, box,
        [weakBox, force, store, onEnd = sheetHost.onEnd, completion = std::move(completion)](int) {
            if (!weakBox)
                return;
            recordSuppression(weakBox, force, *store);
            // Runs before the completion, so the host is already restored if the completion
            // presents another alert.
            if (onEnd)
                onEnd();
            if (completion)
                completion(responseOf(weakBox));
        });
    box->open();
}

} // namespace kalvo
