#pragma once

#include <QObject>
#include <QSize>

#include <functional>
#include <optional>

class QWidget;

namespace kalvo {

// Reports a view's size once when it comes on screen and again whenever it changes.
class SizeObserver : public QObject {
    Q_OBJECT
public:
    SizeObserver(QWidget* view, std::function<void(QSize)> onChange);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_view;
    std::function<void(QSize)> m_onChange;
    std::optional<QSize> m_reported;
};

} // namespace kalvo
