#pragma once

#include "BDTypes.h"

#include <cstdint>
#include <vector>

// The multichannel mixer the pull mixer renders through: each input bus is fed by a render
// callback and summed into the output with its volume. Internal to the library.
class BDMultichannelMixerUnit {
public:
    static constexpr uint32_t kOutputIsSilence = 0x10;
    using RenderCallback = void (*)(void* context, uint32_t* actionFlags, double sampleTime, uint32_t bus,
        uint32_t frames, AudioBufferList* ioData);

    // Packed 32-bit float or 16-bit signed linear PCM only.
    bool initialize(const AudioStreamBasicDescription& format, uint32_t maximumFramesPerSlice);
    // Buses added by a larger count start with volume 1 and no callback.
    bool setInputElementCount(uint32_t count);
    uint32_t inputElementCount() const { return uint32_t(m_buses.size()); }
    bool setRenderCallback(uint32_t bus, RenderCallback callback, void* context);
    void setInputVolume(uint32_t bus, float volume);
    void setOutputVolume(float volume) { m_outputVolume = volume; }
    void reset() { }
    // Sums every bus into `output` (mixer format, `frames` per entry); false when too large.
    bool render(AudioBufferList* output, uint32_t frames, double sampleTime);

private:
    struct Bus {
        RenderCallback callback = nullptr;
        void* context = nullptr;
        float volume = 1.0f;
    };
    AudioStreamBasicDescription m_format {};
    uint32_t m_maximumFramesPerSlice = 0;
    float m_outputVolume = 1.0f;
    bool m_isFloat = false;
    std::vector<Bus> m_buses;
    AudioBufferList* m_busList = nullptr; // reused for every bus
    std::vector<uint8_t> m_busListStorage;
};
