/*
 * Describes audio devices as plain values, built from what the current AudioHardware reports, and
 * converts them to and from text, JSON and hashes. make() reads one device, and the list and
 * default lookups go through it, so they share its rules for what counts as a valid device. One
 * table links each transport type to its hardware code and to its name; the lookups by code, type
 * and name scan that table, and the JSON, description and hash code use the name.
 */
#include "AudioDevice.h"

#include "platform/core/Json.h"

#include <QHash>

#include <array>
#include <utility>

namespace kalvo {

namespace {

using TransportType = AudioDevice::TransportType;

struct TransportEntry {
    TransportType type;
    const char* raw;
    uint32_t code;
};

// Codes are four characters long, hence the trailing space in "pci " and "usb ".
// TransportType::unknown has no row: the lookups return it, or its name, when no row matches. Keep
// the array size equal to the number of rows, because an unfilled row would have code 0 and type
// avb, and code 0 has to come out as unknown.
const std::array<TransportEntry, 14> transportTable { {
    { TransportType::avb, "avb", fourCharCode("eavb") },
    { TransportType::aggregate, "aggregate", fourCharCode("grup") },
    { TransportType::airplay, "airplay", fourCharCode("airp") },
    { TransportType::autoaggregate, "autoaggregate", fourCharCode("fgrp") },
    { TransportType::bluetooth, "bluetooth", fourCharCode("blue") },
    { TransportType::bluetoothle, "bluetoothle", fourCharCode("blea") },
    { TransportType::builtin, "builtin", fourCharCode("bltn") },
    { TransportType::displayport, "displayport", fourCharCode("dprt") },
    { TransportType::firewire, "firewire", fourCharCode("1394") },
    { TransportType::hdmi, "hdmi", fourCharCode("hdmi") },
    { TransportType::pci, "pci", fourCharCode("pci ") },
    { TransportType::thunderbolt, "thunderbolt", fourCharCode("thun") },
    { TransportType::usb, "usb", fourCharCode("usb ") },
    { TransportType::virtual_, "virtual", fourCharCode("virt") },
} };

} // namespace

AudioDevice::TransportType AudioDevice::transportTypeForCode(uint32_t code)
{
    for (const auto& entry : transportTable)
        if (entry.code == code)
            return entry.type;
    return TransportType::unknown;
}

QString AudioDevice::rawValue(TransportType type)
{
    for (const auto& entry : transportTable)
        if (entry.type == type)
            return QString::fromLatin1(entry.raw);
    return QStringLiteral("unknown");
}

// An unrecognised name gives nullopt, not unknown, so a caller can tell the valid word "unknown"
// from bad data. The comparison is exact, so "USB" is not accepted for "usb".
std::optional<AudioDevice::TransportType> AudioDevice::transportTypeFromRawValue(const QString& raw)
{
    if (raw == QLatin1String("unknown"))
        return TransportType::unknown;
    for (const auto& entry : transportTable)
        if (raw == QLatin1String(entry.raw))
            return entry.type;
    return std::nullopt;
}

platform::Result<AudioDevice, AudioDevice::Error> AudioDevice::make(uint32_t id)
{
    // One hardware object is held for all the reads below, so the fields of a device come from the
    // same source.
    const auto hardware = AudioHardware::current();
    AudioDevice device;
    device.id = id;
    const auto name = hardware->name(id);
    if (!name)
        return Error::invalidDeviceId;
    const auto uid = hardware->uid(id);
    if (!uid)
        return Error::invalidDeviceId;
    device.name = *name;
    device.uid = *uid;
    // An unreadable transport type does not fail the device: it becomes code 0, which matches no
    // table row and so gives unknown.
    device.transportType = transportTypeForCode(hardware->transportType(id).value_or(0));
    const auto input = hardware->hasStreams(id, AudioHardware::Scope::input);
    const auto output = hardware->hasStreams(id, AudioHardware::Scope::output);
    // This tests whether the answers could be read, not what they are. A speaker that reports no
    // input streams has input set to false and passes.
    if (!input || !output)
        return Error::invalidDevice;
    device.isInput = *input;
    device.isOutput = *output;
    return device;
}

platform::Result<AudioDevice, AudioDevice::Error> AudioDevice::defaultDevice(Selector selector)
{
    const auto id = AudioHardware::current()->defaultDevice(selector);
    if (!id)
        return Error::invalidDevice;
    return make(*id);
}

std::vector<AudioDevice> AudioDevice::allDevices()
{
    std::vector<AudioDevice> devices;
    const auto ids = AudioHardware::current()->deviceIDs();
    if (!ids)
        return devices;
    // A device that make() cannot describe is skipped, so one unreadable entry does not hide the
    // others.
    for (uint32_t id : *ids)
        if (auto device = make(id))
            devices.push_back(std::move(device.value()));
    return devices;
}

// A device with streams in both directions appears here and in outputDevices().
std::vector<AudioDevice> AudioDevice::inputDevices()
{
    std::vector<AudioDevice> devices;
    for (auto& device : allDevices())
        if (device.isInput)
            devices.push_back(std::move(device));
    return devices;
}

std::vector<AudioDevice> AudioDevice::outputDevices()
{
    std::vector<AudioDevice> devices;
    for (auto& device : allDevices())
        if (device.isOutput)
            devices.push_back(std::move(device));
    return devices;
}

QString AudioDevice::description() const
{
    auto boolean = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    // The id is filled in first, then the five texts in a single arg() call. Chained calls would
    // also replace a marker such as %3 that happened to be part of a device name.
    return QStringLiteral(
        "AudioDevice(id: %1, name: \"%2\", uid: \"%3\", isInput: %4, isOutput: %5, transportType: %6)")
        .arg(id)
        .arg(name, uid, boolean(isInput), boolean(isOutput), rawValue(transportType));
}

// The transport type is written by name, so stored JSON does not depend on the order of the enum.
// The keys must match those in from_json().
void to_json(nlohmann::json& json, const AudioDevice& device)
{
    json = nlohmann::json { { "id", device.id }, { "name", device.name.toStdString() },
        { "uid", device.uid.toStdString() }, { "isInput", device.isInput }, { "isOutput", device.isOutput },
        { "transportType", AudioDevice::rawValue(device.transportType).toStdString() } };
}

void from_json(const nlohmann::json& json, AudioDevice& device)
{
    using platform::DecodingError;
    // Returns the value for a key once its presence and type are checked. Input that is not an
    // object is reported as a missing key, so at() is reached only when the key exists.
    auto require = [&](const char* key, bool (nlohmann::json::*check)() const noexcept) -> const nlohmann::json& {
        if (!json.is_object() || !json.contains(key))
            throw DecodingError(DecodingError::Kind::keyNotFound, std::string("No value for key ") + key, { key });
        const auto& value = json.at(key);
        if (!(value.*check)())
            throw DecodingError(DecodingError::Kind::typeMismatch, std::string("Wrong type for key ") + key, { key });
        return value;
    };
    // Parsed JSON 3 passes this check, while -3 and 3.0 are type mismatches.
    const auto& id = require("id", &nlohmann::json::is_number_unsigned);
    device.id = id.get<uint32_t>();
    device.name = QString::fromStdString(require("name", &nlohmann::json::is_string).get<std::string>());
    device.uid = QString::fromStdString(require("uid", &nlohmann::json::is_string).get<std::string>());
    device.isInput = require("isInput", &nlohmann::json::is_boolean).get<bool>();
    device.isOutput = require("isOutput", &nlohmann::json::is_boolean).get<bool>();
    const auto raw = QString::fromStdString(require("transportType", &nlohmann::json::is_string).get<std::string>());
    const auto type = AudioDevice::transportTypeFromRawValue(raw);
    if (!type)
        throw DecodingError(DecodingError::Kind::dataCorrupted,
            "Cannot initialize TransportType from invalid String value " + raw.toStdString(), { "transportType" });
    device.transportType = *type;
}

} // namespace kalvo

// Covers the same fields as operator==, so equal devices hash alike. A field added to the struct
// can be left out here without breaking that, but a hash over something equality ignores would
// break it.
size_t std::hash<kalvo::AudioDevice>::operator()(const kalvo::AudioDevice& device) const noexcept
{
    size_t seed = 0;
    seed = qHashMulti(seed, device.id, device.name, device.uid, device.isInput, device.isOutput,
        kalvo::AudioDevice::rawValue(device.transportType));
    return seed;
}
