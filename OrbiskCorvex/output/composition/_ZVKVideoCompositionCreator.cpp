/*
 * Turns clips, music items and an optional watermark into one composition with a single
 * instruction for drawing it. A time cursor walks the clips: their ranges go onto video and audio
 * tracks, and a layer records each clip's place and transitions. Where the cursor ends gives the
 * total used for the watermark loop and the instruction; music comes last because it is cut to the
 * composition's duration. An image watermark is first encoded as a short movie, so both kinds are
 * inserted the same way. A failure stops the build and goes to the completion as an error.
 */
#include "_ZVKVideoCompositionCreator.h"

#include "OrbiskCorvex/core/utilities/ZVKAlphaLayer.h"
#include "OrbiskCorvex/output/utilities/ZVKWatermarkExtensions.h"
#include "platform/core/AtomicFile.h"
#include "platform/engine/Mp4Writer.h"
#include "platform/media/ImageFileReader.h"

#include <QImage>
#include <QPainter>
#include <QUuid>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace {

const char kErrorDomain[] = "VideoCompositionCreatorErrorDomain";

// The text is stored twice: as the error's own message and under the description key of its user
// info.
ZVKErrorRef creatorError(const std::string& text)
{
    ZVKDictionary userInfo;
    userInfo.set("NSLocalizedDescriptionKey", text);
    return std::make_shared<ZVKError>(kErrorDomain, -1, text, std::move(userInfo));
}

std::string extensionOf(const std::string& path)
{
    std::string extension = fs::path(path).extension().string();
    return extension.empty() ? extension : extension.substr(1);
}

} // namespace

std::string _ZVKVideoCompositionCreator::_watermarkTempDirectoryPath()
{
    // One private folder per process, made on first use: a fixed shared name would let another
    // user's links or another instance's clean-up at these files. It goes when the process ends,
    // and the folder of one that died goes when the next process makes its own.
    static const std::optional<platform::PartialFolder> folder = []() -> std::optional<platform::PartialFolder> {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::error_code error;
        const fs::path base = runtime && *runtime && fs::is_directory(runtime, error) ? fs::path(runtime)
                                                                                      : fs::temp_directory_path(error);
        platform::sweepPartials(base.string());
        auto made = platform::PartialFolder::create((base / "videoCompositionCreator_watermark").string());
        // The static is initialised once, so a failure is remembered too: later calls return an
        // empty path, which the watermark step reports as an error.
        if (!made)
            return std::nullopt;
        return std::move(made.value());
    }();
    return folder ? folder->path() : std::string();
}

std::shared_ptr<ZVKAsset> _ZVKVideoCompositionCreator::_watermarkVideoAssetFromImageWatermark(
    const ZVKOrbiskCompositionWatermark& watermark, std::string* error)
{
    const std::string folder = _watermarkTempDirectoryPath();
    if (folder.empty()) {
        *error = "Error when creating AVAssetWriter: no private folder";
        return nullptr;
    }
    // The random name gives each watermark movie its own file, so one build does not overwrite the
    // movie of another.
    const std::string path = (fs::path(folder)
        / stringByAddingAlphaLayerSubExtension(
            QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + ".mp4"))
                                 .string();
    const QImage image = platform::ImageFileReader::read(QString::fromStdString(watermark.path()));
    if (image.isNull()) {
        *error = "Error at CVPixelBufferCreate for watermark video from image!";
        return nullptr;
    }
    // The encoder takes even sizes only.
    const int width = std::max(2, image.width() & ~1);
    // Clearing the lowest bit rounds down to even, so 101 becomes 100. A side of 1 would become 0,
    // hence the minimum of 2.
    const int height = std::max(2, image.height() & ~1);
    auto frame = platform::PixelBuffer::create(width, height);
    if (!frame) {
        *error = "Error at CVPixelBufferCreate for watermark video from image!";
        return nullptr;
    }
    {
        // The canvas wraps the frame's own memory, so painting writes straight into the buffer to
        // be encoded. The block makes the painter finish, and then the canvas go, before the
        // writer gets the frame.
        QImage canvas(frame->baseAddress(), width, height, frame->bytesPerRow(), QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        QImage coverage = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QPainter mask(&coverage);
        // SourceIn keeps the picture's alpha and replaces its colour, so the white fill leaves
        // white scaled by that alpha. With premultiplied pixels an alpha of 128 gives 128 in each
        // channel, a mid grey in the coverage half.
        mask.setCompositionMode(QPainter::CompositionMode_SourceIn);
        mask.fillRect(coverage.rect(), Qt::white);
        mask.end();
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Both halves are squeezed to half the height: a 100 x 60 picture puts colour in rows 0 to
        // 29 and coverage in rows 30 to 59.
        painter.drawImage(QRectF(0, 0, width, height / 2.0), image);
        painter.drawImage(QRectF(0, height / 2.0, width, height / 2.0), coverage);
    }
    std::string reason;
    auto writer = platform::Mp4Writer::create(path, { width, height, 0, 0, "veryfast", 30 }, std::nullopt, "", &reason);
    if (!writer || !writer->startWriting()) {
        *error = "Error when creating AVAssetWriter: " + (writer ? writer->errorText() : reason);
        return nullptr;
    }
    writer->startSessionAtSourceTime(platform::MediaTime::zero());
    for (int i = 0; i <= 30; ++i) {
        // A writer that never gets ready again ends the wait instead of hanging the build.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!writer->isReadyForMoreVideo() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Frames are 20/600 s apart, which is 30 per second; the last, i = 30, lands at 600/600,
        // one second. The same buffer serves for each frame because the picture stands still.
        writer->appendPixelBuffer(frame, platform::MediaTime::make(20 * i, 600));
    }

    std::promise<void> finished;
    writer->finishWriting([&] { finished.set_value(); });
    if (finished.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready
        || writer->status() != platform::Mp4Writer::Status::completed) {
        *error = "Couldn't write watermark video from image, video writer error: " + writer->errorText();
        return nullptr;
    }

    return ZVKAsset::assetWithPath(path);
}

void _ZVKVideoCompositionCreator::createCompositionWithParameters(
    const _ZVKVideoCompositionCreatorParameters& parameters, const Completion& completion)
{
    using platform::MediaTime;
    // Each failure returns right after this call, so the completion runs once. Clips placed before
    // it keep the timeRangeInComposition already written to them.
    const auto failWith = [&](const std::string& text) {
        if (completion)
            completion(nullptr, creatorError(text));
    };
    const auto& clips = parameters.videoTracksData;
    if (clips.empty())
        return failWith("No items to create composition");

    auto composition = std::make_shared<ZVKMutableComposition>();
    // The size is left to the composition only when both sides are zero; renderSize is read from
    // it after the clips are in.
    if (!(parameters.outputSize.width == 0 && parameters.outputSize.height == 0))
        composition->naturalSize = parameters.outputSize;
    const bool gain = parameters.customGainSupportEnabled;
    std::vector<ZVKMutableComposition::Track*> videoTracks { &composition->addMutableTrackWithMediaType(
        ZVKMediaTypeVideo) };
    if (clips.size() >= 2)
        videoTracks.push_back(&composition->addMutableTrackWithMediaType(ZVKMediaTypeVideo));
    std::vector<ZVKMutableComposition::Track*> audioTracks { &composition->addMutableTrackWithMediaType(
        ZVKMediaTypeAudio) };
    // With gain support each clip gets an audio track of its own inside the loop, so no second
    // shared one is needed.
    if (clips.size() >= 2 && !gain)
        audioTracks.push_back(&composition->addMutableTrackWithMediaType(ZVKMediaTypeAudio));
    std::shared_ptr<_ZVKVideoCompositionGainController> controller
        = gain ? _ZVKVideoCompositionGainController::create() : nullptr;
    // The gain controller tells tracks apart by identity: one per composition audio track.
    std::map<std::int32_t, std::shared_ptr<ZVKAssetTrack>> gainIdentities;
    const auto identityFor = [&](std::int32_t trackID) {
        auto& identity = gainIdentities[trackID];
        if (!identity)
            identity = std::make_shared<ZVKAssetTrack>(ZVKAssetTrack { "composition", trackID, ZVKMediaTypeAudio });
        return identity;
    };
    const std::int32_t musicTimescale = 600;

    bool audioSeen = false;
    MediaTime cursor = MediaTime::zero();
    std::size_t index = 0;
    std::vector<_ZVKVideoCompositionLayerInstruction> layers;
    for (const auto& clip : clips) {
        const auto& asset = clip ? clip->asset() : nullptr;
        // An unplayable clip still takes up its resultDuration: with 3 s the cursor goes from 5 to
        // 8 and leaves a hole. It adds no layer and does not advance index, so the next clip uses
        // the track this one would have.
        if (!asset || !asset->isPlayable()) {
            if (clip)
                cursor = cursor + clip->resultDuration;
            continue;
        }
        const auto videoSources = asset->tracksWithMediaType(ZVKMediaTypeVideo);
        if (videoSources.empty())
            return failWith("No video track in video asset - " + asset->path());
        const ZVKAsset::Track& videoSource = videoSources.back();
        if (parameters.applyOriginalTransform)
            videoTracks.back()->preferredTransform = videoSource.preferredTransform;
        std::vector<platform::MediaTimeRange> ranges;
        // Ranges without length are dropped first; if nothing remains, the whole asset is used.
        for (const auto& range : clip->timeRanges())
            if (range && range->duration().value != 0)
                ranges.push_back(range->cmTimeRange());
        if (ranges.empty())
            ranges.push_back({ MediaTime::zero(), asset->duration() });
        const auto audioSources = asset->tracksWithMediaType(ZVKMediaTypeAudio);
        ZVKMutableComposition::Track& videoTrack = *videoTracks[index];
        ZVKMutableComposition::Track* audioTrack = audioTracks[std::min(index, audioTracks.size() - 1)];
        if (gain) {
            audioTrack = &composition->addMutableTrackWithMediaType(ZVKMediaTypeAudio);
            audioTracks.push_back(audioTrack);
        }
        // An overlapping transition pulls the clip back over the one before it: with the cursor at
        // 5 s and a 1 s transition it starts at 4 s. This is why neighbouring clips need different
        // tracks.
        if (clip->startTransition && clip->startTransition->duration.seconds() > 0
            && clip->startTransition->overlapsClip)
            cursor = cursor - clip->startTransition->duration;
        MediaTime inserted = MediaTime::zero();
        for (platform::MediaTimeRange range : ranges) {
            // Ranges are fitted to the material: one starting at or past its end is skipped, and
            // one running over is cut. For a 10 s asset, a range starting at 8 s and lasting 5 s
            // keeps 2 s.
            if (!(range.start < asset->duration()))
                continue;
            if (range.end() > asset->duration())
                range.duration = asset->duration() - range.start;
            const MediaTime at = cursor + inserted;
            composition->insertTimeRange(videoTrack, range, videoSource, asset, at);
            if (!audioSources.empty()) {
                composition->insertTimeRange(*audioTrack, range, audioSources.back(), asset, at);
                audioSeen = true;
            }
            if (controller)
                controller->setGain(
                    clip->customGain(), identityFor(audioTrack->trackID), clip->identifier(), { at, range.duration });
            inserted = inserted + range.duration;
        }
        MediaTime clipDuration = inserted;
        // The clip's ranges are scaled together as one stretch: 6 s of material with a
        // resultDuration of 3 s plays twice as fast. The audio track gets the same scaling so that
        // sound stays with the picture.
        if (clip->resultDuration.seconds() != 0) {
            composition->scaleTimeRange(videoTrack, { cursor, inserted }, clip->resultDuration);
            composition->scaleTimeRange(*audioTrack, { cursor, inserted }, clip->resultDuration);
            clipDuration = clip->resultDuration;
        }
        _ZVKVideoCompositionLayerInstruction layer;
        layer.timeRange = { cursor, clipDuration };
        layer.trackID = videoTrack.trackID;
        layer.containsAlphaChannel = containsAlphaLayerSubExtension(asset->path());
        layer.orientation = ZVKAsset::orientationOfTransform(videoSource.preferredTransform);
        layer.startTransition = clip->startTransition;
        layer.endTransition = clip->endTransition;
        layers.push_back(layer);
        // Written back to the caller's clip object, with the start after any overlap and the
        // length after scaling.
        clip->timeRangeInComposition
            = _ZVKVideoCompositionCreatorTimeRange::timeRangeWithStartCMTime(cursor, clipDuration);
        cursor = cursor + clipDuration;
        // The end transition is taken off after the clip is placed, so it moves only what follows:
        // after a clip ending at 9 s with a 1 s overlap, the cursor stands at 8 s.
        if (clip->endTransition && clip->endTransition->duration.seconds() > 0 && clip->endTransition->overlapsClip)
            cursor = cursor - clip->endTransition->duration;
        // Clips go to tracks 0, 1, 0 and so on; with a single track the remainder stays 0.
        index = (index + 1) % videoTracks.size();
    }
    // Without any sound the empty audio tracks are taken out again, and the list is cleared
    // because its pointers name removed tracks.
    if (!audioSeen) {
        for (const auto* track : audioTracks)
            composition->removeTrack(track->trackID);
        audioTracks.clear();
    }
    const MediaTime total = cursor;

    if (const auto& watermark = parameters.watermark) {
        const std::string extension = extensionOf(watermark->path());
        std::shared_ptr<ZVKAsset> source;
        if (ZVKIsValidExtensionForVideoWatermark(extension)) {
            source = ZVKAsset::assetWithPath(watermark->path());
            if (source->tracksWithMediaType(ZVKMediaTypeVideo).empty())
                return failWith("No video track for watermark at path - " + watermark->path());
        } else if (ZVKIsValidExtensionForImageWatermark(extension)) {
            std::string error;
            source = _watermarkVideoAssetFromImageWatermark(*watermark, &error);
            if (!source)
                return failWith(error);
            if (source->tracksWithMediaType(ZVKMediaTypeVideo).empty())
                return failWith("No video track for watermark from image in asset - " + source->path());
        } else {
            return failWith("Invalid watermark extension");
        }
        const MediaTime segment = std::min(source->duration(), total);
        // A watermark without length would loop forever: it is left out.
        if (segment > MediaTime::zero()) {
            ZVKMutableComposition::Track& track = composition->addMutableTrackWithMediaType(ZVKMediaTypeVideo);
            // A copy: the list of tracks is a temporary.
            const ZVKAsset::Track sourceTrack = source->tracksWithMediaType(ZVKMediaTypeVideo).back();
            // Copies follow one another and the last is cut: a 4 s watermark over 10 s gives
            // pieces of 4, 4 and 2 s at 0, 4 and 8 s.
            for (MediaTime at = MediaTime::zero(); at < total;) {
                const MediaTime piece = at + segment > total ? total - at : segment;
                composition->insertTimeRange(track, { MediaTime::zero(), piece }, sourceTrack, source, at);
                at = at + piece;
            }
            watermark->setTrackID(track.trackID);
        }
    }

    auto videoComposition = std::make_shared<ZVKVideoComposition>();
    _ZVKVideoCompositionMainInstruction instruction;
    instruction.timeRange = { MediaTime::zero(), total };
    instruction.layerInstructions = layers;
    instruction.watermark = parameters.watermark;
    videoComposition->instructions.push_back(std::move(instruction));
    videoComposition->renderSize = composition->naturalSize;

    if (!parameters.audioTracksData.empty()) {
        ZVKMutableComposition::Track* shared
            = gain ? nullptr : &composition->addMutableTrackWithMediaType(ZVKMediaTypeAudio);
        MediaTime musicCursor = MediaTime::zero();
        // Read before any music goes in, so the music is held to the length of what is already
        // there and cannot extend it.
        const MediaTime limit = composition->duration();
        for (const auto& item : parameters.audioTracksData) {
            if (!item || !item->asset())
                continue;
            MediaTime length = !item->timeRanges().empty() && item->timeRanges().front()
                ? item->timeRanges().front()->duration()
                : item->mediaDuration;
            // Lengths are brought to steps of 1/600 s, then cut to the room left: with a limit of
            // 10 s and the cursor at 7 s, a 5 s item gets 3 s.
            length = length.convertScale(musicTimescale);
            if (musicCursor + length > limit)
                length = limit - musicCursor;
            if (!(length > MediaTime::zero()))
                break;
            const auto sources = item->asset()->tracksWithMediaType(ZVKMediaTypeAudio);
            ZVKMutableComposition::Track& track
                = shared ? *shared : composition->addMutableTrackWithMediaType(ZVKMediaTypeAudio);
            // An item without an audio track inserts nothing but still moves the music cursor,
            // leaving silence for its length.
            if (!sources.empty())
                composition->insertTimeRange(
                    track, { MediaTime::zero(), length }, sources.back(), item->asset(), musicCursor);
            if (controller)
                controller->setGain(
                    item->customGain(), identityFor(track.trackID), item->identifier(), { musicCursor, length });
            musicCursor = (musicCursor + length).convertScale(musicTimescale);
        }
    }

    auto results = std::make_shared<_ZVKVideoCompositionCreatorResults>();
    results->composition = composition;
    results->videoComposition = videoComposition;
    if (controller) {
        results->audioMix = std::make_shared<ZVKAudioMix>();
        // Taken after the last setGain of this build, when the gains of clips and music have been
        // recorded.
        results->audioMix->inputParameters = controller->audioMixInputParameters();
        results->gainController = controller;
    }
    if (completion)
        completion(results, nullptr);
}
