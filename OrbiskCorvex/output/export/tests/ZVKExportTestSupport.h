/*
 * Runs ffmpeg and ffprobe through the shell to create movies, decode single frames and read
 * durations, so an export is judged by tools other than the exporter itself. Frames come back as
 * RgbFrame and are compared with psnr; clip and build turn the movies into composition data to
 * export. Paths go into the commands unquoted, so they must hold no spaces or shell characters.
 */
#pragma once

#include "Blendora/BDMainQueue.h"
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionBuilder.h"
#include "OrbiskCorvex/output/composition/ZVKTransitionCompositionItem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

// Movies made by the ffmpeg command line, frames read back by it, and the compositor's drawing
// redone on the CPU, for the export and document tests.
namespace exporttest {

// Error output is merged in because some callers look for text that ffmpeg logs there. The exit
// status is dropped, so a failed command shows only in its text.
inline std::string run(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        ::pclose(pipe);
    }
    return output;
}

// The names in a folder, sorted.
inline std::vector<std::string> namesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The seconds set only the length of the tone; the picture's length comes from its source string,
// and -shortest ends the movie with the shorter of the two.
inline void makeMovie(const std::string& path, const std::string& video, double seconds, bool withSound)
{
    std::string command = "ffmpeg -v error -y -f lavfi -i \"" + video + "\" ";
    if (withSound)
        command += "-f lavfi -i sine=frequency=440:sample_rate=44100:d=" + std::to_string(seconds) + " -c:a aac ";
    command += "-c:v libx264 -crf 12 -pix_fmt yuv420p -shortest " + path;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Flat frames whose grey (or colour) follows the frame index, so a wrong frame shows.
inline std::string rampSource(int width, int height, double seconds, const std::string& lum, int cb, int cr)
{
    // At 25 frames a second frame N stands at N / 25 s, so 3.48 s is frame 87.
    return "nullsrc=s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=25:d=" + std::to_string(seconds)
        + ",geq=lum=" + lum + ":cb=" + std::to_string(cb) + ":cr=" + std::to_string(cr) + ",format=yuv420p";
}

struct RgbFrame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes; // rgb24
    const std::uint8_t* at(int x, int y) const
    {
        return bytes.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
    }
};

// The first frame at or after `seconds`, as `ffmpeg -ss` gives it.
inline RgbFrame frameOf(const std::string& path, double seconds, int width, int height)
{
    // No scaling is asked of ffmpeg, so width and height must be the movie's own size. A short
    // read, as past the end of the movie, leaves the bytes empty.
    RgbFrame frame { width, height, {} };
    char time[32];
    std::snprintf(time, sizeof time, "%.6f", seconds);
    const std::string command
        = std::string("ffmpeg -v error -ss ") + time + " -i " + path + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        frame.bytes.resize(std::size_t(width) * std::size_t(height) * 3);
        const std::size_t got = std::fread(frame.bytes.data(), 1, frame.bytes.size(), pipe);
        ::pclose(pipe);
        if (got != frame.bytes.size())
            frame.bytes.clear();
    }
    return frame;
}

// Missing or differently sized frames score 0, so a minimum check fails on them; identical frames
// score 99 in place of infinity. An error of 4 in every byte gives a mean square of 16, about 36
// dB.
inline double psnr(const RgbFrame& a, const RgbFrame& b)
{
    if (a.bytes.empty() || a.bytes.size() != b.bytes.size())
        return 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.bytes.size(); ++i) {
        const double d = double(a.bytes[i]) - double(b.bytes[i]);
        sum += d * d;
    }
    const double mse = sum / double(a.bytes.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Gives -1 when the output does not start with a number, such as an error message.
inline double probeDuration(const std::string& path, const std::string& entry = "format=duration")
{
    const std::string text
        = run("ffprobe -v error -show_entries " + entry + " -of default=noprint_wrappers=1:nokey=1 " + path);
    try {
        return std::stod(text);
    } catch (...) {
        return -1;
    }
}

inline std::shared_ptr<ZVKVideoClipCompositionItem> clip(const std::string& path, double seconds)
{
    auto item = ZVKVideoClipCompositionItem::create(ZVKAsset::assetWithPath(path));
    item->setRanges({ { platform::MediaTime::zero(), platform::MediaTime::fromSeconds(seconds, 600) } });
    return item;
}

// Blocks for up to 60 s and runs no event loop meanwhile, so the completion has to come from
// another thread or from within the call. Null on a timeout.
inline std::shared_ptr<ZVKOrbiskCompositionData> build(ZVKOrbiskCompositionBuilderParameters parameters)
{
    std::promise<std::shared_ptr<ZVKOrbiskCompositionData>> done;
    ZVKOrbiskCompositionBuilder::compositionWithParameters(
        std::move(parameters), [&](auto data, ZVKErrorRef) { done.set_value(data); });
    auto future = done.get_future();
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return nullptr;
    return future.get();
}

} // namespace exporttest
