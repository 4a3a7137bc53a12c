/*
 * Changes the speed of PCM audio while keeping its pitch, by running it through a libavfilter
 * graph: a buffer source, one or more atempo stages in a row and a buffer sink. create() loads the
 * library on first use and builds the graph for one format and one tempo. process() then pushes a
 * block in and takes out whatever is ready, which may be nothing or more than one frame. A call
 * with null bytes ends the stream and brings out the tail; input given after that is ignored.
 */
#include "AudioTempo.h"

#include "AudioResampler.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#include <dlfcn.h>

namespace platform {

namespace {

// One atempo stage reaches from half to a hundred times the speed.
constexpr double kSlowestStage = 0.5;
constexpr double kFastestStage = 100.0;

// Two steps are needed because # doesn't expand its argument: the outer macro first turns
// LIBAVFILTER_VERSION_MAJOR into its number, the inner one quotes it. With one step the macro's
// name would end up in the library's file name.
#define KALVO_STRINGIFY_INNER(x) #x
#define KALVO_STRINGIFY(x) KALVO_STRINGIFY_INNER(x)

// libavfilter and the libraries it brings (several dozen, speech synthesis and plug-in hosts
// among them) are loaded the first time a tempo is changed, not with every program that maps
// the media libraries: their loading and relocation would add to every start.
struct Filters {
    // decltype only takes the type from the header and doesn't refer to the function itself, so
    // these members create no link-time dependency on libavfilter.
    decltype(&avfilter_graph_alloc) graphAlloc = nullptr;
    decltype(&avfilter_graph_create_filter) createFilter = nullptr;
    decltype(&avfilter_get_by_name) byName = nullptr;
    decltype(&avfilter_link) link = nullptr;
    decltype(&avfilter_graph_config) config = nullptr;
    decltype(&avfilter_graph_free) graphFree = nullptr;
    decltype(&av_buffersrc_add_frame) addFrame = nullptr;
    decltype(&av_buffersink_get_frame) getFrame = nullptr;
};

// Null when the library or one of its functions is missing.
const Filters* filters()
{
    // Runs once, even when several threads arrive together, and its result is kept: after a failed
    // load every later call gives null without trying again.
    static const Filters* loaded = []() -> const Filters* {
        // The major version comes from the headers this was compiled with, so the signatures match
        // the library. It is never closed, which keeps the function pointers valid for as long as
        // the program runs.
        void* library = dlopen("libavfilter.so." KALVO_STRINGIFY(LIBAVFILTER_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return nullptr;
        static Filters f;
        auto bind = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
            return function != nullptr;
        };
        // Stops at the first missing function. The table is then only partly filled, but null is
        // returned and nobody gets to use it.
        const bool all = bind(f.graphAlloc, "avfilter_graph_alloc")
            && bind(f.createFilter, "avfilter_graph_create_filter") && bind(f.byName, "avfilter_get_by_name")
            && bind(f.link, "avfilter_link") && bind(f.config, "avfilter_graph_config")
            && bind(f.graphFree, "avfilter_graph_free") && bind(f.addFrame, "av_buffersrc_add_frame")
            && bind(f.getFrame, "av_buffersink_get_frame");
        return all ? &f : nullptr;
    }();
    return loaded;
}

} // namespace

std::unique_ptr<AudioTempo> AudioTempo::create(const AudioStreamBasicDescription& format, double tempo)
{
    const int sampleFormat = swrSampleFormat(format);
    // The negated comparisons also turn away a NaN rate, which a plain "less than 1" would let
    // through.
    if (sampleFormat == AV_SAMPLE_FMT_NONE || !std::isfinite(tempo) || !(tempo > 0) || !(format.mSampleRate >= 1))
        return nullptr;
    const Filters* av = filters();
    if (!av)
        return nullptr;
    // Owned from here on, so each early return below frees the graph and the frame through the
    // destructor.
    auto made = std::unique_ptr<AudioTempo>(new AudioTempo());
    made->m_format = format;
    made->m_sampleFormat = sampleFormat;
    made->m_graph = av->graphAlloc();
    made->m_frame = av_frame_alloc();
    if (!made->m_graph || !made->m_frame)
        return nullptr;

    AVChannelLayout layout;
    av_channel_layout_default(&layout, int(format.mChannelsPerFrame));
    char layoutText[64] = {};
    av_channel_layout_describe(&layout, layoutText, sizeof layoutText);
    const int rate = int(format.mSampleRate);
    // For 48000 Hz stereo float this gives
    // time_base=1/48000:sample_rate=48000:sample_fmt=flt:channel_layout=stereo. With that time
    // base a timestamp is simply a count of frames, as process() uses it.
    const std::string args = "time_base=1/" + std::to_string(rate) + ":sample_rate=" + std::to_string(rate)
        + ":sample_fmt=" + av_get_sample_fmt_name(AVSampleFormat(sampleFormat)) + ":channel_layout=" + layoutText;
    if (av->createFilter(&made->m_source, av->byName("abuffer"), "in", args.c_str(), nullptr, made->m_graph) < 0
        || av->createFilter(&made->m_sink, av->byName("abuffersink"), "out", nullptr, nullptr, made->m_graph) < 0)
        return nullptr;
    // Holds the sink to the input's sample format. Otherwise the graph could settle on another
    // one, and process() would copy the output with the wrong frame size or number of planes.
    const AVSampleFormat formats[] = { AVSampleFormat(sampleFormat), AV_SAMPLE_FMT_NONE };
    if (av_opt_set_int_list(made->m_sink, "sample_fmts", formats, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN) < 0)
        return nullptr;

    // Factors beyond one stage's reach are split over several.
    std::vector<double> stages;
    // The stages multiply to the tempo. 0.2 gives 0.5, 0.5 and 0.8; 250 gives 100 and 2.5. What
    // remains is added even when it is 1, so there is at least one stage.
    double rest = tempo;
    while (rest < kSlowestStage) {
        stages.push_back(kSlowestStage);
        rest /= kSlowestStage;
    }
    while (rest > kFastestStage) {
        stages.push_back(kFastestStage);
        rest /= kFastestStage;
    }
    stages.push_back(rest);
    AVFilterContext* previous = made->m_source;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        AVFilterContext* stage = nullptr;
        char factor[32];
        std::snprintf(factor, sizeof factor, "%.12g", stages[i]);
        if (av->createFilter(
                &stage, av->byName("atempo"), ("tempo" + std::to_string(i)).c_str(), factor, nullptr, made->m_graph)
                < 0
            || av->link(previous, 0, stage, 0) < 0)
            return nullptr;
        previous = stage;
    }
    // Configuring comes last, as it checks the links and settles formats over the finished chain.
    if (av->link(previous, 0, made->m_sink, 0) < 0 || av->config(made->m_graph, nullptr) < 0)
        return nullptr;
    return made;
}

AudioTempo::~AudioTempo()
{
    av_frame_free(&m_frame);
    // Only create() sets the graph, after filters() gave a table, so the table can't be null here.
    // Freeing the graph frees its source, sink and stages with it.
    if (m_graph)
        filters()->graphFree(&m_graph);
}

// Planar data lies plane after plane in one block, both in and out. 1024 frames of planar stereo
// float have 4096 bytes per plane, so the second channel starts at byte 4096. True with no frames
// is a normal result: the filter is still waiting for more input.
bool AudioTempo::process(const uint8_t* bytes, int64_t frames, std::vector<uint8_t>& out, int64_t& outFrames)
{
    out.clear();
    outFrames = 0;
    // A single channel is one plane either way, so its non-interleaved flag makes no difference.
    const bool planar = isNonInterleaved(m_format) && m_format.mChannelsPerFrame > 1;
    const int planes = planar ? int(m_format.mChannelsPerFrame) : 1;
    const std::size_t bytesPerFrame = m_format.mBytesPerFrame;
    // Zero frames with non-null bytes match neither branch: nothing is fed in and the stream stays
    // open, but ready output is still collected.
    if (bytes && frames > 0 && !m_finished) {
        av_frame_unref(m_frame);
        m_frame->nb_samples = int(frames);
        m_frame->format = m_sampleFormat;
        m_frame->sample_rate = int(m_format.mSampleRate);
        av_channel_layout_default(&m_frame->ch_layout, int(m_format.mChannelsPerFrame));
        if (av_frame_get_buffer(m_frame, 0) < 0)
            return false;
        const std::size_t planeBytes = std::size_t(frames) * bytesPerFrame;
        for (int p = 0; p < planes; ++p)
            std::memcpy(m_frame->extended_data[p], bytes + std::size_t(p) * planeBytes, planeBytes);
        m_frame->pts = m_pts;
        m_pts += frames;
        // On success the source takes over the frame's buffers and leaves m_frame blank, which is
        // why the same frame can receive the output below.
        if (filters()->addFrame(m_source, m_frame) < 0)
            return false;
    } else if (!bytes && !m_finished) {
        // Set before the call, so the end is signalled only once. The null frame makes atempo give
        // out the audio it still holds.
        m_finished = true;
        if (filters()->addFrame(m_source, nullptr) < 0)
            return false;
    }
    // Gathered a plane at a time, then laid out plane after plane.
    std::vector<std::vector<uint8_t>> gathered(static_cast<std::size_t>(planes));
    for (;;) {
        const int got = filters()->getFrame(m_sink, m_frame);
        // The two normal ways to stop: more input is needed, or the stream has ended and is
        // drained.
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
            break;
        if (got < 0)
            return false;
        const std::size_t planeBytes = std::size_t(m_frame->nb_samples) * bytesPerFrame;
        for (int p = 0; p < planes; ++p)
            gathered[std::size_t(p)].insert(
                gathered[std::size_t(p)].end(), m_frame->extended_data[p], m_frame->extended_data[p] + planeBytes);
        outFrames += m_frame->nb_samples;
        av_frame_unref(m_frame);
    }
    // Output frames of 100 and then 50 in planar stereo become 150 frames of the first channel
    // followed by 150 of the second. Appending each frame directly would mix the channels' pieces.
    for (const auto& plane : gathered)
        out.insert(out.end(), plane.begin(), plane.end());
    return true;
}

} // namespace platform
