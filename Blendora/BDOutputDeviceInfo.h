#pragma once

#include "BDExport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One audio output device: `deviceID` is the sound server's sink index, `identifier` the sink's
// persistent name and `name` its description.
class BD_EXPORT BDOutputDeviceInfo {
public:
    BDOutputDeviceInfo() = default;
    BDOutputDeviceInfo(std::string name, std::string identifier, uint32_t deviceID)
        : name(std::move(name))
        , identifier(std::move(identifier))
        , deviceID(deviceID)
    {
    }
    static std::shared_ptr<BDOutputDeviceInfo> create(std::string name, std::string identifier, uint32_t deviceID)
    {
        return std::make_shared<BDOutputDeviceInfo>(std::move(name), std::move(identifier), deviceID);
    }

    std::string name;
    std::string identifier;
    uint32_t deviceID = 0;
};

using BDOutputDeviceInfoArray = std::vector<std::shared_ptr<BDOutputDeviceInfo>>;
