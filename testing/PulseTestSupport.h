#pragma once

// The sound server of the test environment (scripts/test-env's PulseAudio): devices plugged in
// and out for a test, what a sink plays as heard on its monitor, speech to play.
#include "platform/audio/PulseContext.h"
#include "platform/audio/PulseStream.h"
#include "platform/audio/SharedPulseContext.h"
#include "platform/media/PcmBuffer.h"
#include "testing/SpawnedProcess.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// Runs a shell command line; its output without the trailing line ends and blanks.
inline std::string runCommand(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[256];
        while (fgets(chunk, sizeof chunk, pipe))
            output += chunk;
        pclose(pipe);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return output;
}

inline bool soundServerAvailable()
{
    return std::system("pactl info >/dev/null 2>&1") == 0;
}

// pactl with these arguments (no shell); its output, trimmed.
inline QString pactl(const QStringList& arguments)
{
    const auto run = runProgram(QStringLiteral("pactl"), arguments, std::chrono::seconds(10));
    return run ? QString::fromUtf8(run->output).trimmed() : QString();
}

// Loads a module for the life of the object (a device being plugged in and out).
class LoadedModule {
public:
    LoadedModule(const QString& name, const QStringList& arguments)
        : m_index(pactl(QStringList { QStringLiteral("load-module"), name } + arguments))
    {
    }
    ~LoadedModule() { unload(); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    void unload()
    {
        if (!m_index.isEmpty())
            pactl({ QStringLiteral("unload-module"), std::exchange(m_index, QString()) });
    }
    bool isLoaded() const { return !m_index.isEmpty(); }

private:
    QString m_index;
};

// An extra null sink named `name` for the life of the object: a device to switch to and to
// unplug. `arguments` are further module arguments separated by blanks ("rate=48000 channels=2").
struct ExtraSink {
    explicit ExtraSink(const std::string& name, const std::string& arguments = {})
        : name(name)
        , m_module(QStringLiteral("module-null-sink"),
              QStringList { QString::fromStdString("sink_name=" + name),
                  QString::fromStdString("sink_properties=device.description=" + name) }
                  + QString::fromStdString(arguments).split(QLatin1Char(' '), Qt::SkipEmptyParts))
    {
    }
    void unplug() { m_module.unload(); }

    std::string name;

private:
    LoadedModule m_module;
};

// What a record stream hears, at 24 kHz mono.
class MonitorRecorder {
public:
    explicit MonitorRecorder(
        std::shared_ptr<platform::PulseContext> context, const QString& device = QStringLiteral("speaker.monitor"))
    {
        platform::PulseStream::Options options;
        options.direction = platform::PulseStream::Direction::record;
        options.sampleRateHz = 24000;
        options.bufferMs = 10;
        options.deviceName = device.toStdString();
        auto stream = platform::PulseStream::create(
            std::move(context), options, nullptr, [this](const void* input, size_t frames) {
                const auto now = std::chrono::steady_clock::now();
                std::lock_guard lock(m_mutex);
                if (const auto* data = static_cast<const float*>(input))
                    m_samples.insert(m_samples.end(), data, data + frames);
                else
                    m_samples.insert(m_samples.end(), frames, 0.f);
                m_arrivals.emplace_back(now, m_samples.size());
            });
        if (stream) {
            m_stream = std::move(stream.value());
            m_stream->setCorked(false);
        }
    }
    bool isValid() const { return bool(m_stream); }
    std::vector<float> samples() const
    {
        std::lock_guard lock(m_mutex);
        return m_samples;
    }
    size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_samples.size();
    }
    // When the stream handed over sample `index` (with the fragment that held it); none before.
    std::optional<std::chrono::steady_clock::time_point> arrival(size_t index) const
    {
        std::lock_guard lock(m_mutex);
        const auto after = std::upper_bound(m_arrivals.begin(), m_arrivals.end(), index,
            [](size_t wanted, const auto& arrival) { return wanted < arrival.second; });
        if (after == m_arrivals.end())
            return std::nullopt;
        return after->first;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<float> m_samples;
    // (time, samples held after it) for each fragment the stream handed over.
    std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> m_arrivals;
    std::unique_ptr<platform::PulseStream> m_stream;
};

inline double rms(const std::vector<float>& samples, size_t from, size_t to)
{
    to = std::min(to, samples.size());
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += double(samples[i]) * samples[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

// The offset in `haystack` where `needle` matches best, with its normalised correlation.
inline std::pair<size_t, double> bestMatch(const std::vector<float>& haystack, const std::vector<float>& needle)
{
    double needleEnergy = 0;
    for (float v : needle)
        needleEnergy += double(v) * v;
    size_t bestOffset = 0;
    double best = -1;
    for (size_t offset = 0; offset + needle.size() <= haystack.size(); ++offset) {
        double dot = 0, energy = 0;
        for (size_t i = 0; i < needle.size(); ++i) {
            dot += double(haystack[offset + i]) * needle[i];
            energy += double(haystack[offset + i]) * haystack[offset + i];
        }
        const double score = energy > 0 ? dot / std::sqrt(energy * needleEnergy) : 0;
        if (score > best) {
            best = score;
            bestOffset = offset;
        }
    }
    return { bestOffset, best };
}

// espeak-ng's speech for `text` as 16-bit mono at `rate`.
inline std::optional<platform::PcmBuffer> spokenText(const QString& text, double rate)
{
    const auto run
        = runProgram(QStringLiteral("espeak-ng"), { QStringLiteral("--stdout"), text }, std::chrono::seconds(20));
    if (!run || run->exitCode != 0)
        return std::nullopt;
    const QByteArray wav = run->output;
    if (wav.size() <= 44)
        return std::nullopt;
    const auto source = platform::PcmBuffer::make(wav.mid(44), { platform::SampleFormat::int16, 22050, 1, false });
    if (!source)
        return std::nullopt;
    return source->convertedOrNothing({ platform::SampleFormat::int16, rate, 1, false });
}

} // namespace testing_support
