/*
 * Lays out two buttons, one above the other, in a black panel 200 wide and reports a click to the
 * callback passed in. Both buttons come from one local builder and differ only in title and
 * action. The panel does not close itself after a click.
 */
#include "CallActionsPopover.h"

#include <QVBoxLayout>

namespace kalvo {

CallActionsPopover::CallActionsPopover(
    QString personName, std::function<void(CallPopoverAction)> onCallAction, QWidget* parent)
    : QWidget(parent)
{
    setFixedWidth(200);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::black);
    setPalette(colours);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(6);
    layout->setContentsMargins(8, 8, 8, 8);
    auto makeButton = [&](const QString& title, CallPopoverAction action) {
        auto* button = new QPushButton(title, this);
        button->setFixedHeight(34);
        button->setCursor(Qt::PointingHandCursor);
        // One line, elided by the width: a long name never grows the row.
        button->setText(button->fontMetrics().elidedText(title, Qt::ElideRight, 200 - 16 - 12));
        // Keeps the whole title readable when the button shows it cut: text wider than 200 - 16 -
        // 12 = 172 pixels is elided.
        button->setToolTip(title);
        button->setStyleSheet(QStringLiteral("QPushButton { background: rgb(56,56,56); color: white; border: none;"
                                             " border-radius: 8px; font-size: 14px; }"));
        // Each connection holds its own copy of the callback; with an empty one the click does
        // nothing.
        QObject::connect(button, &QPushButton::clicked, this, [onCallAction, action] {
            if (onCallAction)
                onCallAction(action);
        });
        layout->addWidget(button);
        return button;
    };
    m_callRealUser = makeButton(QStringLiteral("Call ") + personName, CallPopoverAction::callRealUser);
    m_callMentor = makeButton(QStringLiteral("Call Twin Companion"), CallPopoverAction::callMentor);
}

} // namespace kalvo
