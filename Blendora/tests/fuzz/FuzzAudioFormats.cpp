// Stream descriptions from anywhere entering the audio library: buffers made, viewed, sliced,
// measured and converted in them, sources in them pushed, pulled and mixed, with counts, volumes
// and durations from the input. A buffer never claims more samples than its planes hold (every
// claimed byte is read), and a mixer never takes a source in another format.
#include "BDAudioBuffer.h"
#include "BDAudioBufferBackingMemoryCache.h"
#include "BDAudioConverter.h"
#include "BDAudioLevelMeter.h"
#include "BDAudioMixer.h"
#include "BDBufferAudioSource.h"
#include "BDConverterAudioSource.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

namespace {

// keep() still checks a buffer once this many are held, but then lets it go.
constexpr size_t kMaxBuffers = 8;
constexpr size_t kMaxSources = 10;
// Sizes the library allocates are the caller's: they stay near a pooled float plane (8192) so
// that runs fit the fuzzer's memory. Counts of operations that allocate nothing take any value.
constexpr uint64_t kMaxSamples = 9000;

// Keeps the shared memory cache in use for one input. It has to be made before the first buffer
// and destroyed after the last one, which its place ahead of Session in the entry point ensures.
struct PoolUse {
    PoolUse() { BDAudioBufferBackingMemoryCache::startSharedCacheUsage(); }
    ~PoolUse() { BDAudioBufferBackingMemoryCache::stopSharedCacheUsage(); }
};

// Mostly a real layout with a few fields replaced, sometimes 40 bytes as they come. A converter
// source's memory grows with the channels and the rate ratio it pulls across: its sources take
// a few channels only.
AudioStreamBasicDescription consumeFormat(FuzzedDataProvider& in, size_t channelChoices = 6)
{
    AudioStreamBasicDescription f {};
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
        const auto raw = in.ConsumeBytes<uint8_t>(sizeof f);
        // ConsumeBytes returns fewer bytes than asked for when the input runs low, and then the
        // rest of f stays zero. An empty result is skipped because its data() may be null.
        if (!raw.empty())
            std::memcpy(&f, raw.data(), raw.size());
        // Callers that limit the channel choices get 0 to 8 channels here too, for example 65 % 9
        // = 2, so raw bytes cannot get round the memory limit.
        if (channelChoices < 6)
            f.mChannelsPerFrame %= 9;
        return f;
    }
    // The tables are indexed from the front: channelChoices = 4 gives 1, 2, 3 or 8 channels, and
    // the default 6 adds 64 and 65.
    static constexpr double kRates[] = { 8000, 44100, 48000, 768000 };
    static constexpr uint32_t kChannels[] = { 1, 2, 3, 8, 64, 65 };
    f = platform::makeLinearPcmFormat(kRates[in.ConsumeIntegralInRange<size_t>(0, 3)],
        kChannels[in.ConsumeIntegralInRange<size_t>(0, channelChoices - 1)],
        in.ConsumeBool() ? platform::PcmSampleType::float32 : platform::PcmSampleType::int16, in.ConsumeBool());
    const int edits = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < edits; ++i) {
        // Small values land near plausible sizes and channel counts; full-width ones try the
        // extremes of the field. Later edits may hit the same field again or undo an earlier one.
        const uint32_t value
            = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 80) : in.ConsumeIntegral<uint32_t>();
        switch (in.ConsumeIntegralInRange(0, 8)) {
        case 0: {
            static constexpr double kOddRates[] = { 0, -1, 0.5, 1, 768001, 1e300 };
            f.mSampleRate = in.ConsumeBool() ? kOddRates[value % 6] : in.ConsumeFloatingPoint<double>();
            // Replaces the rate just chosen with NaN or infinity, as neither is in kOddRates.
            if (in.ConsumeBool())
                f.mSampleRate = in.ConsumeBool() ? std::numeric_limits<double>::quiet_NaN() : HUGE_VAL;
            break;
        }
        // Flips bits instead of replacing the flags, so a value of 1 toggles the lowest flag and
        // leaves the others as the real layout had them.
        case 1:
            f.mFormatFlags ^= value;
            break;
        case 2:
            f.mBytesPerPacket = value;
            break;
        case 3:
            f.mFramesPerPacket = value;
            break;
        case 4:
            f.mBytesPerFrame = value;
            break;
        // Changes both sizes together, so that a wrong frame size also gets past a check that only
        // compares the two fields.
        case 5:
            f.mBytesPerFrame = f.mBytesPerPacket = value;
            break;
        case 6:
            f.mChannelsPerFrame = channelChoices < 6 ? value % 9 : value;
            break;
        case 7:
            f.mBitsPerChannel = value;
            break;
        default:
            f.mReserved = value;
            break;
        }
    }
    return f;
}

// Cases 3 to 5 share the default, so about half of the draws are ordinary values from -2 to 2, and
// the rest are NaN, an infinity or a finite float of whatever size.
float consumeFloat(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
        return std::numeric_limits<float>::quiet_NaN();
    case 1:
        return in.ConsumeBool() ? HUGE_VALF : -HUGE_VALF;
    case 2:
        return in.ConsumeFloatingPoint<float>();
    default:
        return in.ConsumeFloatingPointInRange(-2.0f, 2.0f);
    }
}

// For counts that allocate nothing. Half of the draws can fall inside a real buffer, and the
// others span 64 bits, where adding to a count or multiplying it by a frame size can wrap around.
uint64_t consumeCount(FuzzedDataProvider& in)
{
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, kMaxSamples) : in.ConsumeIntegral<uint64_t>();
}

// For sizes that the library will allocate, hence never above kMaxSamples.
uint64_t consumeSize(FuzzedDataProvider& in)
{
    return in.ConsumeIntegralInRange<uint64_t>(0, kMaxSamples);
}

// Reads every byte the buffer claims, so that ASan sees a count past a plane.
void checkBuffer(const BDAudioBuffer::Ref& buffer)
{
    if (!buffer)
        return;
    const auto& format = buffer->format();
    if (!BDAudioBuffer::isFormatSupported(&format) || buffer->currentSamplesCount() > buffer->maximalSamplesCount())
        std::abort();
    // Volatile keeps the compiler from dropping the reads below, whose result is otherwise unused.
    volatile uint8_t sink = 0;
    for (uint64_t p = 0; p < buffer->buffersCount(); ++p) {
        const auto* plane = static_cast<const uint8_t*>(buffer->bufferAtIndex(p));
        if (!plane)
            continue;
        // Uses the maximal count, not the current one, because the buffer may later grow up to it.
        // With 480 samples of 8 bytes per frame, each plane must hold 3840 bytes.
        const uint64_t claimed = buffer->maximalSamplesCount() * format.mBytesPerFrame;
        if (buffer->bufferByteSizeAtIndex(p) < claimed)
            std::abort();
        for (uint64_t i = 0; i < claimed; ++i)
            sink = sink ^ plane[i];
    }
}

void fillFromInput(FuzzedDataProvider& in, const BDAudioBuffer::Ref& buffer)
{
    for (uint64_t p = 0; p < buffer->buffersCount(); ++p) {
        auto* plane = static_cast<uint8_t*>(buffer->bufferAtIndex(p));
        // Writes only within the current samples and at most 4096 bytes per plane, so one large
        // buffer does not eat the whole input. Bytes past the content keep their old values.
        const uint64_t bytes = buffer->currentSamplesCount() * buffer->format().mBytesPerFrame;
        if (!plane || !bytes)
            continue;
        const auto content = in.ConsumeBytes<uint8_t>(size_t(std::min<uint64_t>(bytes, 4096)));
        if (!content.empty())
            std::memcpy(plane, content.data(), content.size());
    }
}

// Only NaN is an error here; infinite levels pass.
void checkMeter(const BDAudioLevelMeter* meter)
{
    if (std::isnan(meter->lastMeteredLevel().dB()) || std::isnan(meter->maxMeteredLevel().dB())
        || std::isnan(meter->environmentNoiseMeteredLevel().dB()))
        std::abort();
}

// The state of one run. Buffers and sources made by one step stay available to later ones, so
// operations meet objects with a past and in formats that do not match.
struct Session {
    explicit Session(FuzzedDataProvider& in)
        : in(in)
    {
        storage.resize(in.ConsumeIntegralInRange<size_t>(0, 65536));
    }

    FuzzedDataProvider& in;
    // Sized once in the constructor and not resized afterwards, since that could move the memory
    // under the borrowed pointers. Being declared before the buffers, it is destroyed after them.
    std::vector<uint8_t> storage; // memory that list and sample-buffer views borrow; outlives them
    std::vector<BDAudioBuffer::Ref> buffers;
    std::vector<std::shared_ptr<BDPullAudioSource>> sources;
    std::shared_ptr<BDAudioMixer> mixer;
    std::unique_ptr<BDAudioConverter> converter;
    BDAudioLevelMeter meter;

    void keep(BDAudioBuffer::Ref buffer)
    {
        checkBuffer(buffer);
        if (buffer && buffers.size() < kMaxBuffers)
            buffers.push_back(std::move(buffer));
    }

    // Two calls in one step may return the same buffer, so callers that take a pair also try a
    // buffer against itself.
    BDAudioBuffer::Ref pick()
    {
        if (buffers.empty())
            return nullptr;
        return buffers[in.ConsumeIntegralInRange<size_t>(0, buffers.size() - 1)];
    }

    uint8_t* borrow(size_t& length)
    {
        if (storage.empty()) {
            length = 0;
            return nullptr;
        }
        // The range stays inside storage: with 1000 bytes and offset 900, the length is 0 to 100.
        // Separate calls may return overlapping ranges.
        const size_t offset = in.ConsumeIntegralInRange<size_t>(0, storage.size() - 1);
        length = in.ConsumeIntegralInRange<size_t>(0, storage.size() - offset);
        return storage.data() + offset;
    }

    void makeBuffer()
    {
        const auto format = consumeFormat(in);
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            keep(BDAudioBuffer::create(format));
            break;
        case 1:
            keep(BDAudioBuffer::create(format, consumeSize(in)));
            break;
        case 2: {
            // Goes past the largest channel count in kChannels, 65, and takes no account of the
            // format, so the list often has too many or too few entries for it.
            const uint32_t entries = in.ConsumeIntegralInRange<uint32_t>(0, 70);
            AudioBufferList* list = platform::allocateAudioBufferList(entries);
            for (uint32_t i = 0; i < entries; ++i) {
                size_t length = 0;
                uint8_t* memory = borrow(length);
                // An entry may keep its byte size while its pointer is null, so a claimed length
                // without memory is tried as well.
                list->mBuffers[i]
                    = { in.ConsumeIntegral<uint32_t>(), uint32_t(length), in.ConsumeBool() ? memory : nullptr };
            }
            keep(BDAudioBuffer::createWithAudioBuffersList(list, format));
            // Frees only the list itself; the planes it points to belong to storage.
            std::free(list);
            break;
        }
        default: {
            // Zero blocks and blocks of uneven or zero length are all possible, so a plane's
            // samples may be split at an odd byte.
            std::vector<platform::SampleBuffer::Block> blocks(in.ConsumeIntegralInRange<size_t>(0, 4));
            for (auto& block : blocks)
                block.data = borrow(block.length);
            auto sample = platform::SampleBuffer::createAudio(format, std::move(blocks), in.ConsumeIntegral<int64_t>(),
                CMTime::make(in.ConsumeIntegral<int64_t>(), 48000));
            keep(in.ConsumeBool() ? BDAudioBuffer::createWithSampleBuffer(sample)
                                  : BDAudioBuffer::createWithCopyingSampleBuffer(sample));
            break;
        }
        }
    }

    void useBuffer()
    {
        auto buffer = pick();
        if (!buffer)
            return;
        switch (in.ConsumeIntegralInRange(0, 13)) {
        case 0:
            buffer->extendBySamplesNumber(consumeCount(in));
            break;
        case 1:
            buffer->reduceBySampleNumbers(consumeCount(in));
            break;
        case 2:
            buffer->mute();
            break;
        case 3:
            buffer->muteSamples(consumeCount(in), consumeCount(in));
            break;
        case 4:
            buffer->reset();
            break;
        // The other buffer may have another format or be this same one.
        case 5:
            if (auto other = pick())
                buffer->setContentsFromBuffer(other.get(), consumeCount(in));
            break;
        case 6:
            // The slice joins its parent in the list, so later steps can work on either.
            keep(buffer->childBufferStartingWithSample(consumeCount(in), consumeCount(in)));
            break;
        case 7:
            (void)buffer->levelForChannelAtIndex(in.ConsumeIntegralInRange<uint32_t>(0, 70));
            break;
        case 8:
            buffer->amplifyBy(BDAudioLevel::levelWithdB(consumeFloat(in)));
            break;
        case 9: {
            // The phase is passed both as a pointer and as null, to run the call with and without
            // a caller that carries the phase on.
            int32_t phase = in.ConsumeIntegral<int32_t>();
            buffer->fillWithSineOfFrequency(consumeFloat(in), in.ConsumeBool() ? &phase : nullptr);
            break;
        }
        case 10:
            // The caller frees the returned list, after a second buffer has been made from it in
            // the same format.
            if (AudioBufferList* list = buffer->audioBuffersList()) {
                keep(BDAudioBuffer::createWithAudioBuffersList(list, buffer->format()));
                std::free(list);
            }
            break;
        case 11: {
            // The list gets exactly as many entries as the buffer has planes, so the fill has room
            // for each.
            AudioBufferList* list = platform::allocateAudioBufferList(uint32_t(buffer->buffersCount()));
            buffer->fillAudioBuffersListWithContent(list);
            std::free(list);
            break;
        }
        case 12:
            keep(BDAudioBuffer::createWithSampleBuffer(buffer->generateRetainedSampleBufferNoCopy()));
            break;
        default:
            fillFromInput(in, buffer);
            break;
        }
        // Checked after each operation, since many of them change counts or content. The meter is
        // shared by the buffers of the session, so a NaN that stuck in its state would also show
        // up in later steps.
        checkBuffer(buffer);
        (void)buffer->duration();
        meter.updateLevelWithAudioBuffer(buffer.get());
        checkMeter(&meter);
    }

    void convert()
    {
        // An existing converter is kept about half of the time, so one instance meets buffers of
        // changing input formats.
        if (!converter || in.ConsumeBool())
            converter = BDAudioConverter::create(consumeFormat(in));
        if (auto buffer = pick(); converter && buffer) {
            auto output = converter->convertBufferToOutputFormat(buffer);
            checkBuffer(output);
            // A null output is an accepted refusal, but an output that exists must carry the
            // converter's own format exactly.
            if (output && !AudioStreamBasicDescriptionsEqual(&output->format(), &converter->outputFormat()))
                std::abort();
        }
    }

    void addSource()
    {
        if (sources.size() >= kMaxSources)
            return;
        std::shared_ptr<BDPullAudioSource> source;
        const auto format = consumeFormat(in);
        switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0: {
            auto ring = BDBufferAudioSource::create(format, consumeSize(in));
            // The buffer is picked without regard to the ring's format, and the result of the push
            // is not examined.
            if (auto buffer = pick(); ring && buffer)
                ring->pushBuffer(buffer.get());
            source = ring;
            break;
        }
        case 1:
            source = BDSilenceAudioSource::create(format);
            break;
        default: {
            // A ring in one format read through a converter into another.
            auto ring = BDBufferAudioSource::create(consumeFormat(in, 4), consumeSize(in));
            if (auto buffer = pick(); ring && buffer)
                ring->pushBuffer(buffer.get());
            // The ring is passed on unchecked, so if its creation was refused, a null source
            // reaches this call.
            source = BDConverterAudioSource::create(ring, format);
            break;
        }
        }
        if (!source)
            return;
        // Kept even when there is no mixer or the mixer refuses it, so that pullDirectly() can use
        // it. Sources are offered to the mixer only here, so a mixer made later starts without the
        // earlier ones.
        sources.push_back(source);
        if (mixer && mixer->addPullAudioSource(source)) {
            const auto added = source->audioFormat();
            if (!AudioStreamBasicDescriptionsEqual(&added, &mixer->audioFormat()))
                std::abort();
        }
    }

    void mix()
    {
        if (!mixer)
            return;
        const uint64_t n = in.ConsumeIntegralInRange<uint64_t>(0, kMaxSamples);
        // Yields no buffer, an old one in whatever format, or a new one that fits the mixer and
        // has room for n samples. Both outputs may turn out to be the same old buffer.
        auto output = [&]() -> BDAudioBuffer::Ref {
            switch (in.ConsumeIntegralInRange(0, 2)) {
            case 0:
                return nullptr;
            case 1:
                return pick();
            default:
                return BDAudioBuffer::create(mixer->audioFormat(), n);
            }
        };
        auto recording = output();
        auto playback = output();
        // The callback gets a bare pointer while checkBuffer takes a Ref, so one is made for the
        // length of the check.
        mixer->mixSamplesNumber(n, recording.get(), playback.get(),
            [](int64_t, BDAudioBuffer* buffer) { checkBuffer(BDAudioBuffer::Ref::retain(buffer)); });
        checkBuffer(recording);
        checkBuffer(playback);
        checkMeter(mixer->playbackLevelMeter());
        checkMeter(mixer->recordingLevelMeter());
    }

    // Pulls from a source without the mixer in between, although the mixer may hold the same
    // source. The count is drawn apart from the buffer's size and may far exceed it.
    void pullDirectly()
    {
        auto buffer = pick();
        if (sources.empty() || !buffer)
            return;
        auto& source = sources[in.ConsumeIntegralInRange<size_t>(0, sources.size() - 1)];
        source->fillAudioBuffer(buffer.get(), consumeCount(in));
        source->dropPrebufferedSamplesToDuration(consumeFloat(in));
        checkBuffer(buffer);
    }

    void run()
    {
        // Stops when the input is used up, because the provider then returns the lowest value of
        // each range and the remaining steps would all be makeBuffer().
        for (int step = 0; step < 32 && in.remaining_bytes() > 0; ++step) {
            switch (in.ConsumeIntegralInRange(0, 9)) {
            case 0:
            case 1:
                makeBuffer();
                break;
            case 2:
            case 3:
                useBuffer();
                break;
            case 4:
                convert();
                break;
            case 5:
                // Replaces the old mixer and its volumes, or leaves none if the format is refused.
                // The sources live on in their own list.
                mixer = BDAudioMixer::create(consumeFormat(in));
                break;
            case 6:
                addSource();
                break;
            case 7:
                if (mixer) {
                    // Runs from one below the first position to one past the last that kMaxSources
                    // sources can take, -1 to 10.
                    const int64_t index = in.ConsumeIntegralInRange<int64_t>(-1, int64_t(kMaxSources));
                    mixer->setVolumeInRecordingStream(consumeFloat(in), index);
                    mixer->setVolumeInPlaybackStream(consumeFloat(in), index);
                    mixer->dropPrebufferedAudioSamplesToDuration(consumeFloat(in));
                    // The source may never have been added to this mixer, or may have been removed
                    // before. It stays in sources either way.
                    if (!sources.empty() && in.ConsumeBool())
                        mixer->removePullAudioSource(
                            sources[in.ConsumeIntegralInRange<size_t>(0, sources.size() - 1)].get());
                }
                break;
            case 8:
                mix();
                break;
            default:
                pullDirectly();
                break;
            }
        }
    }
};

} // namespace

// Called by libFuzzer once per input. Session is a temporary, so its buffers are gone at the end
// of its statement, before pool. Broken rules end the process through abort(), so returning means
// that the input passed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PoolUse pool;
    FuzzedDataProvider in(data, size);
    Session(in).run();
    return 0;
}
