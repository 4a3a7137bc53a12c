/*
 * Repeats call tones with a pause between plays. A start asks the provider for a sound and wraps
 * it in a shared loop object; playLoop() plays it and sets a timer that holds the same object and
 * calls playLoop() again. Stopping marks that object inactive, so a timer still pending finds it
 * and does nothing.
 */
#include "CallSoundsManager.h"

#include <QFile>
#include <QSoundEffect>
#include <QTimer>
#include <QUrl>
#include <QtEndian>

namespace kalvo {

namespace {

// The playing time of a PCM WAV file: its data size over its byte rate; zero when unreadable.
std::chrono::milliseconds wavDuration(const QByteArray& bytes)
{
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return std::chrono::milliseconds(0);
    quint32 byteRate = 0;
    quint32 dataSize = 0;
    qsizetype offset = 12;
    while (offset + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(offset, 4);
        const quint32 size = qFromLittleEndian<quint32>(bytes.constData() + offset + 4);
        // The byte rate is 8 bytes into the chunk's body, after its 8-byte header. The bound keeps
        // the read inside the buffer.
        if (id == "fmt " && offset + 16 <= bytes.size() - 8)
            byteRate = qFromLittleEndian<quint32>(bytes.constData() + offset + 8 + 8);
        else if (id == "data")
            dataSize = size;
        // Chunks are padded to an even length, so an odd size skips one byte more.
        offset += 8 + qsizetype(size) + (size & 1);
    }
    if (!byteRate)
        return std::chrono::milliseconds(0);
    // 88200 bytes at 176400 bytes per second give 500 ms. The product is 64-bit because it can
    // exceed 32 bits.
    return std::chrono::milliseconds(qint64(dataSize) * 1000 / byteRate);
}

class BundledSound : public CallSound {
public:
    BundledSound(const QString& path, std::chrono::milliseconds length)
        : length(length)
    {
        // Turns ":/sounds/x.wav" into "qrc:/sounds/x.wav", the URL form of the resource path.
        effect.setSource(QUrl(QStringLiteral("qrc") + path));
    }
    void play() override { effect.play(); }
    void stop() override { effect.stop(); }
    std::chrono::milliseconds duration() const override { return length; }

private:
    QSoundEffect effect;
    std::chrono::milliseconds length;
};

} // namespace

void CallSoundLoop::stop()
{
    if (sound)
        sound->stop();
    sound.reset();
    isLoopActive = false;
}

CallSoundsManager& CallSoundsManager::shared()
{
    static auto* manager = new CallSoundsManager();
    return *manager;
}

CallSoundsManager::CallSoundsManager(SoundProvider provider, QObject* parent)
    : QObject(parent)
    , provider(provider ? std::move(provider) : SoundProvider(&CallSoundsManager::bundledSound))
{
}

CallSoundsManager::~CallSoundsManager()
{
    stop(m_incomingCallSoundLoop);
    stop(m_ringbackSoundLoop);
}

std::unique_ptr<CallSound> CallSoundsManager::bundledSound(const QString& name)
{
    const QString path = QStringLiteral(":/sounds/%1.wav").arg(name);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    const auto duration = wavDuration(file.readAll());
    // Without a length the loop could not time its repeats, so such a file counts as missing.
    if (duration.count() <= 0)
        return nullptr;
    return std::make_unique<BundledSound>(path, duration);
}

void CallSoundsManager::startIncomingCallSound()
{
    start(m_incomingCallSoundLoop, incomingCallSoundName);
}
void CallSoundsManager::stopIncomingCallSound()
{
    stop(m_incomingCallSoundLoop);
}
void CallSoundsManager::startRingbackSound()
{
    start(m_ringbackSoundLoop, ringbackSoundName);
}
void CallSoundsManager::stopRingbackSound()
{
    stop(m_ringbackSoundLoop);
}

void CallSoundsManager::start(std::shared_ptr<CallSoundLoop>& field, const char* name)
{
    // A second start must not leave two loops of one tone playing over each other.
    if (field && field->isLoopActive)
        return;
    // Always a new object: after a quick stop and start, the old timer holds the old, inactive
    // loop and cannot double the new one.
    field = std::make_shared<CallSoundLoop>(provider(QString::fromLatin1(name)));
    playLoop(field);
}

void CallSoundsManager::stop(std::shared_ptr<CallSoundLoop>& field)
{
    if (field)
        field->stop();
    field.reset();
}

void CallSoundsManager::playLoop(std::shared_ptr<CallSoundLoop> loop)
{
    if (!loop || !loop->isLoopActive)
        return;
    // With no sound the loop turns inactive, so a later start asks the provider again.
    if (!loop->sound) {
        loop->stop();
        return;
    }
    loop->sound->play();
    const auto pause = loop->sound->duration() + silenceAfterPlay;
    // The loop object carries the iteration: a stopped loop ends here at its next step.
    QTimer::singleShot(pause, this, [this, loop] { playLoop(loop); });
}

} // namespace kalvo
