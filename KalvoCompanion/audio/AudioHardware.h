#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kalvo {

// What the device records are read from: the sound server's sinks and sources, one device per
// sink and per non-monitor source. Tests install their own.
class AudioHardware {
public:
    enum class Scope { input, output };
    enum class Selector { defaultInput, defaultOutput };

    virtual ~AudioHardware() = default;
    // Nothing when the list cannot be read.
    virtual std::optional<std::vector<uint32_t>> deviceIDs() const = 0;
    virtual std::optional<QString> name(uint32_t id) const = 0;
    virtual std::optional<QString> uid(uint32_t id) const = 0;
    // A four-character transport code ('usb ', 'bltn', ...); nothing when unreadable.
    virtual std::optional<uint32_t> transportType(uint32_t id) const = 0;
    // Whether the device has streams in `scope`; nothing when unreadable.
    virtual std::optional<bool> hasStreams(uint32_t id, Scope scope) const = 0;
    // The default device's id: 0 when there is none, nothing when unreadable.
    virtual std::optional<uint32_t> defaultDevice(Selector selector) const = 0;

    // The process-wide hardware (the sound server unless replaced).
    static std::shared_ptr<AudioHardware> current();
    static void setCurrent(std::shared_ptr<AudioHardware> hardware);
};

constexpr uint32_t fourCharCode(const char (&code)[5])
{
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8
        | uint32_t(uint8_t(code[3]));
}

} // namespace kalvo
