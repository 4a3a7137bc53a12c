/*
 * Wraps a libswresample context that converts consecutive PCM blocks from one fixed format to
 * another. The constructor builds the context, and a null one marks the converter as unusable.
 * convert and flush both go through run, which sizes an output buffer, lets the library fill it
 * and records the frames produced. Blocks must arrive in stream order, since the context carries
 * history from one to the next until flush or reset.
 */
#include "PcmConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cmath>

namespace platform {

namespace {

AVSampleFormat toAv(const PcmFormat& format)
{
    // A single channel has the same bytes packed or planar, so mono maps to the packed type
    // whatever its flag says.
    if (format.sampleFormat == SampleFormat::int16)
        return format.interleaved || format.channelCount == 1 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
    return format.interleaved || format.channelCount == 1 ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
}

} // namespace

PcmConverter::PcmConverter(const PcmFormat& from, const PcmFormat& to)
    : m_from(from)
    , m_to(to)
{
    if (!from.isValid() || !to.isValid())
        return;
    AVChannelLayout inLayout;
    AVChannelLayout outLayout;
    av_channel_layout_default(&inLayout, from.channelCount);
    av_channel_layout_default(&outLayout, to.channelCount);
    SwrContext* context = nullptr;
    const int status = swr_alloc_set_opts2(&context, &outLayout, toAv(to), int(std::lround(to.sampleRateHz)), &inLayout,
                                           toAv(from), int(std::lround(from.sampleRateHz)), 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (status < 0 || !context)
        return;
    if (swr_init(context) < 0) {
        swr_free(&context);
        return;
    }
    // Stored only after swr_init succeeds, so a non-null context is one that was initialized.
    m_context = context;
}

PcmConverter::~PcmConverter()
{
    swr_free(&m_context);
}

std::optional<PcmBuffer> PcmConverter::run(const uint8_t* const* input, int inputFrames)
{
    if (!m_context)
        return std::nullopt;
    // The library's figure is an upper bound that includes frames it still holds from earlier
    // blocks, so the output has room for them.
    const int capacity = swr_get_out_samples(m_context, inputFrames) + 16;
    PcmBuffer output(m_to, std::max(capacity, 1));
    std::vector<uint8_t*> planes(size_t(output.planeCount()));
    for (int p = 0; p < output.planeCount(); ++p)
        planes[size_t(p)] = output.plane(p);
    const int produced = swr_convert(m_context, planes.data(), output.frameCapacity(),
                                     const_cast<const uint8_t**>(input), inputFrames);
    if (produced < 0)
        return std::nullopt;
    output.setFrameLength(produced);
    return output;
}

std::optional<PcmBuffer> PcmConverter::convert(const PcmBuffer& input)
{
    if (!(input.format() == m_from))
        return std::nullopt;
    std::vector<const uint8_t*> planes(size_t(input.planeCount()));
    for (int p = 0; p < input.planeCount(); ++p)
        planes[size_t(p)] = input.plane(p);
    return run(planes.data(), input.frameLength());
}

PcmBuffer PcmConverter::flush()
{
    auto tail = run(nullptr, 0);
    // Draining marks the end of the stream for the context, so it is reinitialized before new
    // blocks can follow.
    reset();
    return tail ? *tail : PcmBuffer(m_to, 0);
}

void PcmConverter::reset()
{
    if (!m_context)
        return;
    // Closing discards the buffered history but keeps the configured formats, so swr_init can
    // start again from the same options.
    swr_close(m_context);
    swr_init(m_context);
}

} // namespace platform
