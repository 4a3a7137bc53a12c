#include "UserAttentionRequester.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWindow>

namespace kalvo {

QtUserAttentionRequester& QtUserAttentionRequester::instance()
{
    static QtUserAttentionRequester requester;
    return requester;
}

int QtUserAttentionRequester::requestUserAttention()
{
    // Without a widget, every top-level widget is alerted; 0 keeps the alert until activation.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        QApplication::alert(nullptr, 0);
    return ++m_lastRequestID;
}

void QtUserAttentionRequester::cancelUserAttentionRequest(int)
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    // QWindow has no public way to withdraw an open-ended alert; the slot it uses itself to end
    // a timed one does exactly that.
    for (QWindow* window : QGuiApplication::topLevelWindows())
        QMetaObject::invokeMethod(window, "_q_clearAlert", Qt::DirectConnection);
}

} // namespace kalvo
