#pragma once

#include "KalvoCompanion/avatar/DecodedFrame.h"
#include "KalvoCompanion/avatar/ImageLru.h"
#include "KalvoCompanion/avatar/PlayerWorker.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <deque>
#include <functional>

namespace kalvo {

// Decodes the idle frames the clock will show next, on its own thread, at the size the view
// shows them. Any thread may ask and take.
class FrameDecoder : public PlayerWorker {
public:
    explicit FrameDecoder(std::function<QSize()> targetSize);
    ~FrameDecoder() override;

    // Decodes `url` ahead unless it is decoded or asked for already.
    void request(const QString& url);
    // The decoded frame, or null when it is not decoded (yet).
    DecodedFrame take(const QString& url);
    // Decodes at once on the caller's thread (the first frame of new frames).
    QImage load(const QString& url);
    // The size frames are decoded to cover; invalid: decoded whole.
    QSize bound() const { return m_targetSize ? m_targetSize() : QSize(); }
    // Forgets the frames asked for and decoded (new frames).
    void clear();

protected:
    bool hasWorkLocked() const override { return !m_wanted.empty(); }
    void runOneLocked(platform::WakeCondition::Lock& lock) override;

private:
    std::function<QSize()> m_targetSize;
    std::deque<QString> m_wanted;
    // The frames prefetched ahead and a few shown last (a back-and-forth loop comes back to them).
    ImageLru m_images { 12 };
};

} // namespace kalvo
