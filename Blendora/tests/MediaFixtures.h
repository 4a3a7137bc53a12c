#pragma once

#include "testing/PulseTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bdtest {

// Media files made with the ffmpeg command line, once per test binary, in a temporary folder.
class MediaFixtures {
public:
    static MediaFixtures& shared()
    {
        static MediaFixtures fixtures;
        return fixtures;
    }

    // `lavfiInputs` are ffmpeg arguments; the file is made on first use.
    std::string make(const std::string& name, const std::string& arguments)
    {
        const std::string path = (m_folder / name).string();
        if (!std::filesystem::exists(path)) {
            const std::string command = "ffmpeg -nostdin -v error -y " + arguments + " '" + path + "'";
            if (std::system(command.c_str()) != 0)
                ADD_FAILURE() << "ffmpeg failed: " << command;
        }
        return path;
    }

    // 1 s of a 440 Hz sine at 44.1 kHz, mono, at half scale.
    std::string toneWav() { return make("tone.wav", "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=1' -ac 1"); }
    // 0.1 s of a ramp-free constant tone at 48 kHz stereo (4800 frames).
    std::string shortWav()
    {
        return make("short.wav", "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=0.1 -ac 2 -c:a pcm_f32le");
    }
    // 8 s, 25 fps with a 48 kHz stereo 440 Hz track.
    std::string movie()
    {
        return make("movie.mp4",
            "-f lavfi -i testsrc=size=64x48:rate=25:duration=8 -f lavfi -i "
            "sine=frequency=440:sample_rate=48000:duration=8 "
            "-ac 2 -c:v libx264 -pix_fmt yuv420p -g 25 -c:a aac -b:a 128k -shortest");
    }
    // 1 s, 25 fps, no audio.
    std::string silentMovie()
    {
        return make("silent.mp4", "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p");
    }

    ~MediaFixtures() { std::filesystem::remove_all(m_folder); }

private:
    MediaFixtures()
    {
        char pattern[] = "/tmp/blendora-fixtures-XXXXXX";
        m_folder = mkdtemp(pattern);
    }
    std::filesystem::path m_folder;
};

} // namespace bdtest
