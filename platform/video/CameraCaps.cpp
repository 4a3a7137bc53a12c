/*
 * Translates between GStreamer caps and CameraFormat in both directions. Reading goes structure by
 * structure: frame rates are gathered recursively and the pixel format is looked up in a table of
 * codes and names. Writing builds a caps string from the same table, so a format read from a
 * camera can be asked of it again. The V4L2 probe only obtains a device's caps and leaves their
 * reading to the same function.
 */
#include "CameraCaps.h"

#include "platform/core/PixelFormat.h"

#include <array>
#include <utility>

#include <gst/gst.h>

namespace platform {

namespace {

// Searched from the top in both directions and the first match wins, so codes and names must each
// stay unique for a format to survive the round trip.
constexpr std::array<std::pair<uint32_t, const char*>, 7> gstNames { {
    { PixelFormat::bgra32, "BGRA" },
    { PixelFormat::rgba32, "RGBA" },
    { PixelFormat::uyvy422, "UYVY" },
    { fourCharCode('y', 'u', 'v', 's'), "YUY2" },
    { PixelFormat::nv12VideoRange, "NV12" },
    { PixelFormat::i420, "I420" },
    { PixelFormat::oneComponent8, "GRAY8" },
} };

double fractionValue(const GValue* value)
{
    const int denominator = gst_value_get_fraction_denominator(value);
    // A zero denominator gives 0 instead of a division by zero; 30000/1001 gives about 29.97.
    return denominator ? double(gst_value_get_fraction_numerator(value)) / denominator : 0;
}

// Appends to `ranges`, calling itself for lists: { 30/1, 15/1 } adds {30, 30} and {15, 15}, while
// the range 5/1 to 30/1 adds the single entry {5, 30}. A missing field or a value of another type
// adds nothing.
void addFrameRates(const GValue* value, std::vector<CameraFormat::FrameRateRange>& ranges)
{
    if (!value)
        return;
    // The types asked for by function: GStreamer is loaded on demand, and its type variables
    // (what GST_VALUE_HOLDS_FRACTION reads) cannot be reached so.
    const GType type = G_VALUE_TYPE(value);
    if (type == gst_fraction_get_type()) {
        const double rate = fractionValue(value);
        ranges.push_back({ rate, rate });
    } else if (type == gst_fraction_range_get_type()) {
        ranges.push_back({ fractionValue(gst_value_get_fraction_range_min(value)),
            fractionValue(gst_value_get_fraction_range_max(value)) });
    } else if (type == gst_value_list_get_type()) {
        for (guint i = 0; i < gst_value_list_get_size(value); ++i)
            addFrameRates(gst_value_list_get_value(value, i), ranges);
    }
}

uint32_t pixelFormatOf(const GstStructure* structure)
{
    if (gst_structure_has_name(structure, "image/jpeg"))
        return CameraFormat::jpegFormat;
    // Null unless the field is a single string, so a structure listing several formats ends up
    // with code 0.
    const gchar* format = gst_structure_get_string(structure, "format");
    return format ? pixelFormatFromGstName(format) : 0;
}

} // namespace

std::string gstVideoFormatName(uint32_t pixelFormat)
{
    for (const auto& [code, name] : gstNames) {
        if (code == pixelFormat)
            return name;
    }
    return {};
}

uint32_t pixelFormatFromGstName(const std::string& name)
{
    for (const auto& [code, gstName] : gstNames) {
        if (name == gstName)
            return code;
    }
    return 0;
}

std::vector<CameraFormat> cameraFormatsFromCaps(const GstCaps* caps)
{
    std::vector<CameraFormat> formats;
    for (guint i = 0; caps && i < gst_caps_get_size(caps); ++i) {
        const GstStructure* structure = gst_caps_get_structure(caps, i);
        CameraFormat format;
        // Only plain integers are read here: a structure whose size is a range or a list is
        // skipped.
        if (!gst_structure_get_int(structure, "width", &format.width)
            || !gst_structure_get_int(structure, "height", &format.height))
            continue;
        addFrameRates(gst_structure_get_value(structure, "framerate"), format.frameRateRanges);
        format.pixelFormat = pixelFormatOf(structure);
        formats.push_back(std::move(format));
    }
    return formats;
}

std::vector<CameraFormat> probeV4l2CameraFormats(const std::string& devicePath)
{
    gst_init(nullptr, nullptr);
    std::vector<CameraFormat> formats;
    GstElement* source = gst_element_factory_make("v4l2src", nullptr);
    if (!source)
        return formats;
    g_object_set(source, "device", devicePath.c_str(), nullptr);
    // In READY the element has opened the device, so the pad query answers with what this device
    // offers and not with the element's general template.
    if (gst_element_set_state(source, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
        GstPad* pad = gst_element_get_static_pad(source, "src");
        GstCaps* caps = pad ? gst_pad_query_caps(pad, nullptr) : nullptr;
        formats = cameraFormatsFromCaps(caps);
        if (caps)
            gst_caps_unref(caps);
        if (pad)
            gst_object_unref(pad);
    }
    // An element must be back in NULL before its last reference goes, also when READY was refused.
    gst_element_set_state(source, GST_STATE_NULL);
    gst_object_unref(source);
    return formats;
}

std::string cameraCapsDescription(const CameraFormat& format, int rateNumerator, int rateDenominator)
{
    std::string caps;
    if (format.pixelFormat == CameraFormat::jpegFormat) {
        caps = "image/jpeg";
    } else {
        caps = "video/x-raw";
        // An unknown code leaves the format field out, which lets the source choose among its raw
        // formats.
        if (const auto name = gstVideoFormatName(format.pixelFormat); !name.empty())
            caps += ",format=" + name;
    }
    caps += ",width=" + std::to_string(format.width) + ",height=" + std::to_string(format.height);
    if (rateNumerator > 0 && rateDenominator > 0)
        caps += ",framerate=" + std::to_string(rateNumerator) + "/" + std::to_string(rateDenominator);
    return caps;
}

} // namespace platform
