/*
 * Creates a document as a folder, an archive or both, either by rendering composition items or
 * from a finished movie with its metadata. The creator checks the request and starts one Run at a
 * time. The Run passes from building to rendering, then to a detached thread that lays out the
 * files, and last to archiving. These steps work on different threads and share the Run's lock and
 * two atomic flags, and its first call to end() decides the answer. The workspace must exist
 * before a step asks for a path in it.
 */
#include "ZVKOrbiskCreator.h"

#include "Blendora/BDMainQueue.h"
#include "OrbiskCorvex/output/composition/ZVKOrbiskCompositionBuilder.h"
#include "OrbiskCorvex/output/composition/ZVKVideoClipCompositionItem.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskVXAConversion.h"
#include "OrbiskCorvex/output/documents/_ZVKOrbiskDocumentLayout.h"
#include "OrbiskCorvex/output/export/ZVKVideoExporter.h"
#include "platform/core/AtomicFile.h"

#include <QUuid>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

const char kZVKOrbiskCreatorErrorDomain[] = "ZVKOrbiskCreatorErrorDomain";

namespace fs = std::filesystem;

namespace {

const char* textOfCode(std::int64_t code)
{
    switch (code) {
    case 0:
        return "No composition items specified";
    case 1:
        return "Orbisk Creator is already running";
    case 2:
        return "Unable to build composition";
    case 3:
        return "Unable to rendering composition";
    case 4:
        return "Unable to move rendered vieo to output directory";
    case 5:
        return "Unable to resources";
    case 6:
        return "Unable create actions stream";
    case 9:
        return "Cancelled";
    case 10:
        return "Unable to archive";
    default:
        return nullptr; // 7 and 8 have no text
    }
}

// The braces are left off because the result is used in file and folder names.
std::string uuidString()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

// The result ends in a slash so that callers can append a name directly. If the system reports no
// temporary folder, /tmp is used.
std::string temporaryFolderPath()
{
    std::error_code error;
    const fs::path folder = fs::temp_directory_path(error);
    return (error ? fs::path("/tmp") : folder).string() + "/";
}

} // namespace

// A code without a text gives an error with no description, neither in the user info nor in the
// error itself. The underlying failure travels along as the cause.
ZVKErrorRef ZVKOrbiskCreator::errorWithCode(std::int64_t code, ZVKErrorRef cause)
{
    const char* text = textOfCode(code);
    ZVKDictionary userInfo;
    if (text)
        userInfo.set("NSLocalizedDescriptionKey", std::string(text));
    return std::make_shared<ZVKError>(kZVKOrbiskCreatorErrorDomain, code,
        text ? std::optional<std::string>(text) : std::nullopt, std::move(userInfo), std::move(cause));
}

// One creation: its callbacks, what it runs and whether it ended. Work already handed to other
// threads holds the run, not the creator, and finds it ended when the creator cancelled it.
class ZVKOrbiskCreator::Run : public std::enable_shared_from_this<Run> {
public:
    // What the layout step needs, carried by value through the callbacks, so a later change to the
    // creator's parameters does not reach a run already under way. The document itself is shared
    // and is filled in on the way.
    struct Layout {
        std::int64_t outputType = 0;
        std::optional<std::string> destinationPath;
        bool copyResourcesDisabled = false;
        std::vector<std::string> resourceRoots;
        std::shared_ptr<ZVKOrbisk> orbisk;
    };

    Run(ProgressBlock progress, CompletionBlock completion)
        : m_progress(std::move(progress))
        , m_completion(std::move(completion))
    {
    }

    // Made before the run's work starts; the failure's cause otherwise.
    ZVKErrorRef makeWorkspace()
    {
        const std::string temporary = temporaryFolderPath();
        // Clears what dead runs left behind before this run adds a folder of its own.
        platform::sweepPartials(temporary);
        auto made = platform::PartialFolder::create(temporary + m_name);
        if (!made)
            return std::make_shared<ZVKError>(kZVKOrbiskCreatorErrorDomain, -1, made.error());
        m_workspace = std::make_unique<platform::PartialFolder>(std::move(made.value()));
        return nullptr;
    }
    // Valid only between a successful makeWorkspace() and the end of a successful run, which
    // releases the folder.
    std::string inWorkspace(const std::string& name) const { return m_workspace->path() + "/" + name; }

    bool hasEnded() const { return m_ended.load(); }
    bool isCancelled() const { return m_cancelled.load(); }

    // The callback is copied under the lock because end() may clear it from another thread. It is
    // then posted to the main queue, so the caller's code runs there and without the lock held.
    void report(ZVKOrbiskCreatorProgressPhase phase, float value)
    {
        ProgressBlock progress;
        {
            std::lock_guard lock(m_lock);
            progress = m_progress;
        }
        if (progress && !m_ended.load())
            BDMainQueue()->post([progress, phase, value] { progress(phase, value); });
    }

    // Delivers the one answer on the main queue and lets go of the exporter and callbacks.
    void end(std::shared_ptr<ZVKOrbisk> orbisk, std::optional<std::string> archivePath, ZVKErrorRef error)
    {
        // The exchange lets exactly one caller through. If a cancel and a rendering failure meet,
        // the first is reported and the second returns here.
        if (m_ended.exchange(true))
            return;
        CompletionBlock completion;
        std::unique_ptr<ZVKVideoExporter> exporter;
        {
            // Everything is moved out under the lock and used after it is released. The mutex is
            // not recursive, so a callback that reached report() while the exporter was being
            // cancelled would otherwise block.
            std::lock_guard lock(m_lock);
            completion = std::move(m_completion);
            m_completion = nullptr;
            m_progress = nullptr;
            exporter = std::move(m_exporter);
            m_cancelBuild = nullptr;
        }
        if (exporter)
            exporter->cancel();
        // A run that succeeded has nothing left in its folder; one that failed or was cancelled
        // may still have work writing there, and lets go of it when that is done.
        if (!error)
            m_workspace.reset();
        if (!completion)
            return;
        // With an error, the document and archive path are cleared, so the receiver never gets
        // both a failure and a result.
        if (error)
            orbisk = nullptr, archivePath = std::nullopt;
        BDMainQueue()->post(
            [completion = std::move(completion), orbisk = std::move(orbisk), archivePath = std::move(archivePath),
                error = std::move(error)] { completion(orbisk, archivePath, error); });
    }
    void fail(std::int64_t code, ZVKErrorRef cause = nullptr)
    {
        end(nullptr, std::nullopt, errorWithCode(code, cause));
    }

    void cancel()
    {
        // The flag is set first because the layout thread is handed it directly and can stop while
        // the rest of this method still runs.
        m_cancelled.store(true);
        std::function<void()> cancelBuild;
        std::unique_ptr<ZVKVideoExporter> exporter;
        {
            std::lock_guard lock(m_lock);
            cancelBuild = std::move(m_cancelBuild);
            exporter = std::move(m_exporter);
        }
        if (cancelBuild)
            cancelBuild();
        // The exporter removes its own partial movie before this returns.
        if (exporter)
            exporter->cancel();
        // Comes last, after the build and the exporter have been stopped. If the run has already
        // ended, this call has no effect.
        fail(9);
    }

    void setCancelBuild(std::function<void()> cancelBuild)
    {
        std::lock_guard lock(m_lock);
        m_cancelBuild = std::move(cancelBuild);
    }

    // Called when the composition is ready. Writes the movie into the workspace and passes on to
    // layOut() once the export has succeeded.
    void render(std::shared_ptr<ZVKOrbiskCompositionData> data, const platform::Mp4Writer::VideoSettings& video,
        const platform::Mp4Writer::AudioSettings& audio, platform::MediaTime snapshot, Layout layout)
    {
        if (m_ended.load())
            return;
        const std::string output = inWorkspace(m_name + "-video.mp4");
        auto exporter = ZVKVideoExporter::newWithOrbiskCompositionData(*data, output, video, audio);
        if (!exporter)
            return fail(3);
        exporter->setSnapshotCMTime(snapshot);
        report(ZVKOrbiskCreatorProgressPhaseRendering, 0);
        // Ownership moves into the run before the export starts, so that cancel() and end() can
        // find the exporter. The plain pointer serves just for the start call, which is made
        // without the lock.
        ZVKVideoExporter* running = exporter.get();
        {
            std::lock_guard lock(m_lock);
            m_exporter = std::move(exporter);
        }
        // The run owns the exporter, so a strong reference in its callbacks would form a cycle and
        // keep both alive.
        std::weak_ptr<Run> weak = weak_from_this();
        running->startVideoCreationWithProgress(
            [weak](float value) {
                if (const auto run = weak.lock())
                    run->report(ZVKOrbiskCreatorProgressPhaseRendering, value);
            },
            [weak, data, output, layout = std::move(layout)](bool success, ZVKErrorRef, QImage snapshotImage) {
                // Continued on the main queue: the exporter is let go of there, not on its own thread.
                BDMainQueue()->post([weak, data, output, layout, success, snapshotImage] {
                    // The result may arrive after the run was cancelled or released. The answer
                    // has then been given already, so all that is left is to remove the movie.
                    const auto run = weak.lock();
                    if (!run || run->hasEnded()) {
                        std::error_code ignored;
                        fs::remove(output, ignored);
                        return;
                    }
                    if (!success)
                        return run->fail(3);
                    // The final picture size is known from the composition, and the stream must
                    // have it before the layout step takes the stream over.
                    if (data->actionsStream)
                        data->actionsStream->setVideoSize(data->composition->naturalSize);
                    _ZVKOrbiskDocumentLayout::Input input;
                    input.moviePath = output;
                    input.actionsStream = data->actionsStream;
                    input.resources = data->resources;
                    input.orbiskTracks = data->orbiskTracks;
                    input.thumbnailImage = snapshotImage;
                    input.naturalSize = data->composition->naturalSize;
                    input.duration = data->composition->duration();
                    run->layOut(std::move(input), layout);
                });
            });
    }

    // The folder on a thread of its own, then the archive; a failure or cancel removes what
    // this run made once the layout has stopped.
    void layOut(_ZVKOrbiskDocumentLayout::Input input, Layout layout)
    {
        // The output type is a set of bits, so folder and archive can be asked for together.
        const bool folderOutput = (layout.outputType & ZVKOrbiskCreatorOutputTypeFolder) != 0;
        input.makeWorkingFolder = !folderOutput;
        // With folder output the files are laid out straight in the destination, which create()
        // has checked for. For an archive alone, a working folder inside the workspace is made and
        // used instead.
        input.workingFolder = folderOutput && layout.destinationPath ? *layout.destinationPath : inWorkspace(m_name);
        input.copyResourcesDisabled = layout.copyResourcesDisabled;
        input.resourceRoots = layout.resourceRoots;
        input.destinationPath = layout.destinationPath;
        input.orbisk = layout.orbisk;
        // The thread is detached and never joined, so it holds a strong reference that keeps the
        // run and its workspace alive even if the creator goes first.
        std::thread([self = shared_from_this(), input = std::move(input), layout = std::move(layout)]() mutable {
            self->layOutOnThisThread(std::move(input), std::move(layout));
        }).detach();
    }

private:
    void layOutOnThisThread(_ZVKOrbiskDocumentLayout::Input input, Layout layout)
    {
        // Both paths are copied now because the input is moved away on the next lines and cleaning
        // up still needs them.
        const std::string workingFolder = input.workingFolder;
        const std::string moviePath = input.moviePath;
        // Shared because the archive callback may still need to undo the layout after this method
        // has returned.
        auto documentLayout = std::make_shared<_ZVKOrbiskDocumentLayout>(std::move(input));
        const auto failure = documentLayout->run(
            [this](float value) { report(ZVKOrbiskCreatorProgressPhaseCopyingResources, value); }, m_cancelled);
        // Undoes the steps before archiving. The movie is removed separately, since the layout may
        // have stopped before dealing with it.
        const auto abandon = [&] {
            documentLayout->removeWhatWasMade();
            std::error_code ignored;
            fs::remove(moviePath, ignored);
        };
        // Tested before the failure: a cancelled run has already answered, so nothing more is
        // reported and the files are just removed.
        if (m_cancelled.load() || m_ended.load())
            return abandon();
        const bool archive = (layout.outputType & ZVKOrbiskCreatorOutputTypeVXA) != 0;
        const bool folder = (layout.outputType & ZVKOrbiskCreatorOutputTypeFolder) != 0;
        if (failure) {
            abandon();
            // When an archive was asked for, a layout failure is reported as code 10. For a folder
            // alone, the layout's own code and cause are passed on.
            return archive ? fail(10) : fail(failure->code, failure->cause);
        }
        const auto orbisk = layout.orbisk;
        if (!archive) {
            // Neither output was asked for, so there is nothing to deliver.
            if (!folder) {
                abandon();
                return fail(10);
            }
            // The folder form is written last, once the files it names are in place.
            if (!orbisk->generateDefaultInfoXMLFile()) {
                abandon();
                return fail(10);
            }
            return end(orbisk, std::nullopt, nullptr);
        }
        report(ZVKOrbiskCreatorProgressPhaseArchiving, 0);
        // The archive needs an info file with placeholder paths, and it must exist before the
        // conversion lists the document's files.
        if (!orbisk->generateInfoXMLForVXAFile()) {
            abandon();
            return fail(10);
        }
        // Copied now because writing the folder form later replaces the path stored in the
        // document.
        const std::string vxaInfo = orbisk->infoXMLFilePath();
        std::weak_ptr<Run> weak = weak_from_this();
        ZVKOrbiskVXAConversion::vxaFileWithOutputDirectory(
            orbisk, workingFolder,
            [weak](float value) {
                if (const auto run = weak.lock())
                    run->report(ZVKOrbiskCreatorProgressPhaseArchiving, value == 0 ? 1.0f : value);
            },
            [self = shared_from_this(), documentLayout, orbisk, folder, workingFolder, vxaInfo](
                const std::optional<std::string>& path, ZVKErrorRef error) {
                // The archive's info file was written in a private folder of its own.
                std::error_code ignored;
                // The comparison guards the working folder: if the info file lay directly in it,
                // removing the parent would delete the document itself.
                if (fs::path(vxaInfo).parent_path() != fs::path(workingFolder))
                    fs::remove_all(fs::path(vxaInfo).parent_path(), ignored);
                // From here on an archive may exist as well, so it has to be removed together with
                // the laid-out files.
                const auto abandonAll = [&] {
                    documentLayout->removeWhatWasMade();
                    if (path)
                        fs::remove(*path, ignored);
                };
                // A cancel during archiving has already been answered with code 9, so this only
                // cleans up.
                if (self->isCancelled() || self->hasEnded())
                    return abandonAll();
                if (error || !path) {
                    abandonAll();
                    return self->fail(10, error);
                }
                if (folder) {
                    // The info file made for the archive names files by placeholder, so the folder
                    // needs one of its own with real paths.
                    if (!orbisk->generateDefaultInfoXMLFile()) {
                        abandonAll();
                        return self->fail(10);
                    }
                    return self->end(orbisk, path, nullptr);
                }
                // Only the archive is asked for: it leaves the run's folder for the temporary
                // folder, and the working copy goes.
                const std::string archive = temporaryFolderPath() + self->m_name + ".vxa";
                // The archive has to leave the workspace before the run ends, because a successful
                // end removes that folder with its contents.
                if (const auto moved = platform::moveIntoPlace(*path, archive); !moved) {
                    abandonAll();
                    return self->fail(10, std::make_shared<ZVKError>(kZVKOrbiskCreatorErrorDomain, -1, moved.error()));
                }
                fs::remove_all(workingFolder, ignored);
                if (ignored)
                    return self->fail(10,
                        std::make_shared<ZVKError>(kZVKOrbiskCreatorErrorDomain, -1,
                            "Cannot remove " + workingFolder + ": " + ignored.message()));
                // The path handed out lies beside the run's folder and not in it, so the archive
                // outlasts the run.
                self->end(orbisk, archive, nullptr);
            },
            [] { return false; });
    }

    // The run's own private folder in the temporary folder: the rendered or copied movie, the
    // working copy of an archive-only document and its archive, until they are done with. A run
    // that dies leaves it to the next run's sweep.
    std::unique_ptr<platform::PartialFolder> m_workspace;
    // One identifier names the workspace, the working folder, the rendered movie
    // ("<name>-video.mp4") and the final archive ("<name>.vxa"), which keeps runs apart in the
    // shared temporary folder.
    std::string m_name = uuidString();
    // Guards the two callbacks, the build's cancel function and the exporter. The flags are atomic
    // and are read without it.
    std::mutex m_lock;
    ProgressBlock m_progress;
    CompletionBlock m_completion;
    std::function<void()> m_cancelBuild;
    std::unique_ptr<ZVKVideoExporter> m_exporter;
    // Set once, on success, failure or cancel, and never cleared; a new creation gets a new run.
    std::atomic<bool> m_ended { false };
    // Set by cancel() alone, and before m_ended, so the layout can be stopped before the answer is
    // posted.
    std::atomic<bool> m_cancelled { false };
};

ZVKOrbiskCreator::ZVKOrbiskCreator(Private) { }

// Dropping the creator cancels a creation in progress; its completion is still posted, with code
// 9.
ZVKOrbiskCreator::~ZVKOrbiskCreator()
{
    if (isRunning())
        m_run->cancel();
}

// Null without items, without a positive picture size, or when folder output has no existing
// destination. For an archive alone the destination may be empty.
std::unique_ptr<ZVKOrbiskCreator> ZVKOrbiskCreator::create(const ZVKOrbiskCreatorParameters& parameters)
{
    if (parameters.compositionItems.empty() || parameters.videoSettings.width <= 0
        || parameters.videoSettings.height <= 0)
        return nullptr;
    std::error_code error;
    if ((parameters.outputType & ZVKOrbiskCreatorOutputTypeFolder)
        && (parameters.outputDestination.empty() || !fs::exists(parameters.outputDestination, error)))
        return nullptr;
    auto creator = std::make_unique<ZVKOrbiskCreator>(Private {});
    creator->m_parameters = parameters;
    // Values that count as not valid are replaced by the one standard invalid time.
    if (!parameters.snapshotCMTime.isValid())
        creator->m_parameters.snapshotCMTime = platform::MediaTime::invalid();
    creator->m_outputSize = { double(parameters.videoSettings.width), double(parameters.videoSettings.height) };
    if (!parameters.outputDestination.empty())
        creator->m_destinationPath = parameters.outputDestination;
    return creator;
}

// A finished run stays in m_run until the next one starts, so a set pointer alone does not mean
// that work is going on.
bool ZVKOrbiskCreator::isRunning() const
{
    return m_run && !m_run->hasEnded();
}

// The refused call gets code 1 through its own completion, posted to the main queue and not run
// inside the call. The creation under way is not disturbed.
bool ZVKOrbiskCreator::refuseWhileRunning(const CompletionBlock& completion)
{
    if (!isRunning())
        return false;
    if (completion)
        BDMainQueue()->post([completion] { completion(nullptr, std::nullopt, errorWithCode(1)); });
    return true;
}

std::shared_ptr<ZVKOrbiskCreator::Run> ZVKOrbiskCreator::newRun(ProgressBlock progress, CompletionBlock completion)
{
    // This reference keeps the run alive while it builds and renders, as the callbacks of those
    // steps hold it weakly. Replacing it does not harm an older run whose layout thread is still
    // finishing.
    m_run = std::make_shared<Run>(std::move(progress), std::move(completion));
    return m_run;
}

void ZVKOrbiskCreator::cancel()
{
    if (isRunning())
        m_run->cancel();
}

void ZVKOrbiskCreator::startOrbiskCreationWithProgress(ProgressBlock progress, CompletionBlock completion)
{
    startOrbiskCreationWithCopyResourcesToDestinationDisabled(false, std::move(progress), std::move(completion));
}

void ZVKOrbiskCreator::startOrbiskCreationWithCopyResourcesToDestinationDisabled(
    bool disabled, ProgressBlock progress, CompletionBlock completion)
{
    if (refuseWhileRunning(completion))
        return;
    const auto run = newRun(std::move(progress), std::move(completion));
    if (m_parameters.compositionItems.empty())
        return run->fail(0);
    // The workspace comes first because rendering writes its movie there.
    if (auto failure = run->makeWorkspace())
        return run->fail(3, std::move(failure));

    Run::Layout layout;
    layout.outputType = m_parameters.outputType;
    layout.destinationPath = m_destinationPath;
    layout.copyResourcesDisabled = disabled;
    // The empty title is enough for ZVKOrbisk::create, which returns null only when the title is
    // absent, so a document is there in both cases.
    layout.orbisk = m_parameters.orbiskMetadata ? m_parameters.orbiskMetadata
                                                : ZVKOrbisk::create(std::string(), std::nullopt, std::nullopt, {}, {});
    // The caller's roots come first, then the folder of each source clip ("/docs/a" for
    // "/docs/a/video.mp4"), then the destination.
    layout.resourceRoots = m_parameters.resourceRoots;
    // The source clips' folders are where their documents keep their resources.
    for (const auto& item : m_parameters.compositionItems)
        if (const auto clip = std::dynamic_pointer_cast<ZVKVideoClipCompositionItem>(item))
            if (clip->videoAsset() && !clip->videoAsset()->path().empty())
                layout.resourceRoots.push_back(fs::path(clip->videoAsset()->path()).parent_path().string());
    if (m_destinationPath)
        layout.resourceRoots.push_back(*m_destinationPath);

    ZVKOrbiskCompositionBuilderParameters builder;
    builder.audioTracksLooped = m_parameters.audioTracksLooped;
    builder.timeTweakAllowed = m_parameters.timeTweakAllowed;
    builder.customGainSupportEnabled = m_parameters.customGainSupportEnabled;
    builder.audioTracksVolume = m_parameters.audioTracksVolume;
    builder.compositionItems = m_parameters.compositionItems;
    builder.audioTracksAssets = m_parameters.audioTracksAssets;
    builder.watermark = m_parameters.watermark;
    builder.actionsStreamVersion = m_parameters.actionsStreamVersion;
    builder.outputSize = m_outputSize;

    // The build callback holds the run weakly, so a build that finishes after the creator has gone
    // does not start rendering.
    std::weak_ptr<Run> weak = run;
    // The builder returns a function that stops the build, and cancel() calls it if the run is
    // given up.
    run->setCancelBuild(ZVKOrbiskCompositionBuilder::compositionWithParameters(builder,
        [weak, video = m_parameters.videoSettings, audio = m_parameters.audioSettings,
            snapshot = m_parameters.snapshotCMTime,
            layout](std::shared_ptr<ZVKOrbiskCompositionData> data, ZVKErrorRef error) {
            const auto run = weak.lock();
            if (!run || run->hasEnded())
                return;
            // A build that brings neither an error nor data counts as failed too.
            if (error || !data)
                return run->fail(2, error);
            run->render(std::move(data), video, audio, snapshot, layout);
        }));
}

// Skips building and rendering: the finished movie goes straight to the layout step. The result is
// an archive, whatever output type the creator was given.
void ZVKOrbiskCreator::startOrbiskCreationWithMetadata(std::shared_ptr<ZVKOrbisk> metadata,
    const std::string& videoFilePath, QImage thumbnailImage, ZVKActionsStreamRef actionsStream,
    std::vector<std::shared_ptr<ZVKOrbiskTrack>> orbiskTracks, ProgressBlock progress, CompletionBlock completion)
{
    if (refuseWhileRunning(completion))
        return;
    const auto run = newRun(std::move(progress), std::move(completion));
    if (auto failure = run->makeWorkspace())
        return run->fail(4, std::move(failure));
    // The layout works on a copy because a failed or cancelled run deletes its movie, and the
    // caller's file must stay.
    const std::string copy = run->inWorkspace(uuidString() + ".mp4");
    std::error_code error;
    if (!metadata || !fs::copy_file(videoFilePath, copy, error)) {
        fs::remove(copy, error);
        return run->fail(4,
            std::make_shared<ZVKError>(kZVKOrbiskCreatorErrorDomain, -1,
                "Cannot copy " + videoFilePath + (error ? ": " + error.message() : std::string())));
    }
    const auto asset = ZVKAsset::assetWithPath(copy);
    const auto videoTracks = asset->tracksWithMediaType(ZVKMediaTypeVideo);
    _ZVKOrbiskDocumentLayout::Input input;
    input.moviePath = copy;
    // A movie without a video track goes on with an empty size.
    input.naturalSize = videoTracks.empty() ? platform::Size {} : videoTracks.front().naturalSize;
    input.duration = asset->duration();
    input.actionsStream = actionsStream ? actionsStream : std::make_shared<ZVKActionsStream>(2);
    // When the caller supplied the stream, this sets the size on the caller's own object, since
    // the pointer is shared.
    input.actionsStream->setVideoSize(input.naturalSize);
    if (actionsStream)
        input.resources = actionsStream->resourcesPaths();
    input.orbiskTracks = std::move(orbiskTracks);
    input.thumbnailImage = std::move(thumbnailImage);

    Run::Layout layout;
    layout.outputType = ZVKOrbiskCreatorOutputTypeVXA;
    layout.orbisk = std::move(metadata);
    layout.resourceRoots = m_parameters.resourceRoots;
    // Resources are looked for beside the original movie, because the copy sits alone in the
    // workspace.
    layout.resourceRoots.push_back(fs::path(videoFilePath).parent_path().string());
    run->layOut(std::move(input), std::move(layout));
}
