#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/drawing/ZVKColor.h"
#include "platform/core/geometry/Geometry.h"
#include "platform/engine/KeyValueObservable.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The options of one camera listener: which mask it wants (-1 none, 0 person segmentation, 1
// chroma key), how it is made, and the capture size it would like. Listeners whose options hash
// is equal share one mask per frame. "prefferedVideoSize" is observable. Safe from any thread.
class ZVK_EXPORT ZVKCaptureDevicesManagerSettings : public platform::KeyValueObservable {
public:
    static constexpr float kDefaultThresholdSensitivity = 0.474627f;

    static std::shared_ptr<ZVKCaptureDevicesManagerSettings> create();

    // Segmentation: hard edges (threshold and anti-aliasing) or soft ones.
    bool hardEdgesEnabled() const;
    void setHardEdgesEnabled(bool enabled);
    // Chroma key: also remove the green spill from the frame.
    bool isDegreenEnabled() const;
    void setDegreenEnabled(bool enabled);
    float thresholdSensitivity() const;
    void setThresholdSensitivity(float value);
    float smoothing() const;
    void setSmoothing(float value);
    float degreenThreshold() const;
    void setDegreenThreshold(float value);
    std::shared_ptr<ZVKColor> colorToReplace() const;
    void setColorToReplace(std::shared_ptr<ZVKColor> color);
    std::int64_t imageProcessorType() const;
    void setImageProcessorType(std::int64_t type);
    // Segmentation: the mask threshold.
    double threshold() const;
    void setThreshold(double threshold);
    platform::Size prefferedVideoSize() const;
    void setPrefferedVideoSize(platform::Size size);

    bool usesDifferentPostprocessing() const { return imageProcessorType() == 0; }
    // "segmentation_<hard edges>_<threshold x 100>", "chroma_key_<#rrggbbaa>_<sensitivity x 100>_
    // <smoothing x 100>_<degreen>_<degreen threshold x 100>", empty for other types; the hundredths
    // are rounded half away from zero, negative ones give 0.
    std::string optionsHash() const;

private:
    ZVKCaptureDevicesManagerSettings() = default;

    mutable std::mutex m_lock;
    bool m_hardEdgesEnabled = true;
    bool m_degreenEnabled = false;
    float m_thresholdSensitivity = kDefaultThresholdSensitivity;
    float m_smoothing = 0;
    float m_degreenThreshold = 0;
    std::shared_ptr<ZVKColor> m_colorToReplace = ZVKColor::greenColor();
    std::int64_t m_imageProcessorType = -1;
    double m_threshold = 0.5;
    platform::Size m_prefferedVideoSize { 1280, 720 };
};
