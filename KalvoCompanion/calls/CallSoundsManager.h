#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace kalvo {

// One playable tone.
class CallSound {
public:
    virtual ~CallSound() = default;
    virtual void play() = 0;
    virtual void stop() = 0;
    virtual std::chrono::milliseconds duration() const = 0;
};

// One endless repetition of a tone: play, then its duration plus a second of silence, again.
class CallSoundLoop {
public:
    explicit CallSoundLoop(std::unique_ptr<CallSound> sound)
        : sound(std::move(sound))
    {
    }
    // Stops the tone; the loop ends at its next step.
    void stop();

    std::unique_ptr<CallSound> sound;
    bool isLoopActive = true;
};

// The ring tones of calls: "Submarine" while a request rings here, "Ping" while our own request
// waits for an answer. Main thread only; the pauses between plays are timers on it.
class CallSoundsManager : public QObject {
    Q_OBJECT
public:
    // Finds a tone by name; null when there is none.
    using SoundProvider = std::function<std::unique_ptr<CallSound>(const QString& name)>;

    static constexpr const char* incomingCallSoundName = "Submarine";
    static constexpr const char* ringbackSoundName = "Ping";

    static CallSoundsManager& shared();

    // The bundled tones played through Qt Multimedia when `provider` is empty.
    explicit CallSoundsManager(SoundProvider provider = {}, QObject* parent = nullptr);
    ~CallSoundsManager() override;

    // A start while that tone's loop is running keeps the running loop.
    void startIncomingCallSound();
    void stopIncomingCallSound();
    void startRingbackSound();
    void stopRingbackSound();

    CallSoundLoop* incomingCallSoundLoop() const { return m_incomingCallSoundLoop.get(); }
    CallSoundLoop* ringbackSoundLoop() const { return m_ringbackSoundLoop.get(); }

    // The pause after each play, on top of the tone's own length.
    std::chrono::milliseconds silenceAfterPlay { 1000 };

    // A tone from the bundled resources (":/sounds/<name>.wav"), or null.
    static std::unique_ptr<CallSound> bundledSound(const QString& name);

private:
    void start(std::shared_ptr<CallSoundLoop>& field, const char* name);
    static void stop(std::shared_ptr<CallSoundLoop>& field);
    void playLoop(std::shared_ptr<CallSoundLoop> loop);

    SoundProvider provider;
    std::shared_ptr<CallSoundLoop> m_incomingCallSoundLoop;
    std::shared_ptr<CallSoundLoop> m_ringbackSoundLoop;
};

} // namespace kalvo
