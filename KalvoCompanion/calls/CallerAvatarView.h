#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

namespace kalvo {

// A round avatar: the person's picture, or their initials over a colour when there is none.
class CallerAvatarView : public QWidget {
public:
    explicit CallerAvatarView(QColor background, QWidget* parent = nullptr);

    void update(const QImage& icon, const QString& name);
    const QImage& icon() const { return m_icon; }
    // The placeholder's text: the first letters of the first two words.
    QString initials() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_icon;
    QString m_name;
    QColor m_background;
};

} // namespace kalvo
