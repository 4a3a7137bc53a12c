// PeerConnectionClient's video: the local camera capture and the renderers of both tracks.
#include "PeerConnectionClient.h"
#include "PeerConnectionClientImpl.h"

#include <algorithm>

namespace kalvo {

VideoRenderer* PeerConnectionClient::videoRenderer() const
{
    return d->videoRenderer;
}
bool PeerConnectionClient::hasCameraCapturer() const
{
    return d->capturer != nullptr;
}

// Without a remote track the call does nothing, and the renderer is not remembered for a track
// that comes later.
void PeerConnectionClient::addRemoteVideoRenderer(VideoRenderer* renderer)
{
    if (!d->remoteVideoTrack || !renderer)
        return;
    // The list holds a renderer once, even if it is added again; the sink call below runs either
    // way, so a repeat refreshes the track's entry.
    if (std::find(d->remoteRenderers.begin(), d->remoteRenderers.end(), renderer) == d->remoteRenderers.end())
        d->remoteRenderers.push_back(renderer);
    d->remoteVideoTrack->AddOrUpdateSink(renderer, rtc::VideoSinkWants());
}

void PeerConnectionClient::removeRemoteVideoRenderer(VideoRenderer* renderer)
{
    auto found = std::find(d->remoteRenderers.begin(), d->remoteRenderers.end(), renderer);
    // With the track gone the list is left as it is; a renderer that was not added is ignored.
    if (!d->remoteVideoTrack || found == d->remoteRenderers.end())
        return;
    d->remoteRenderers.erase(found);
    d->remoteVideoTrack->RemoveSink(renderer);
}

// Acts only if the given renderer is the current preview, so a late call from a replaced view
// leaves its successor alone.
void PeerConnectionClient::removeLocalVideoRenderer(VideoRenderer* renderer)
{
    if (!renderer || d->videoRenderer != renderer)
        return;
    if (d->localVideoTrack)
        d->localVideoTrack->RemoveSink(renderer);
    d->videoRenderer = nullptr;
    // A camera switch waiting for the capture to stop compares this number, so the step cancels
    // it.
    ++d->localVideoGeneration;
}

// Points the preview at the given renderer and starts the camera. Failures found here reach the
// completion before this method returns; once the capturer has been asked to start, the result is
// posted to the main thread instead.
void PeerConnectionClient::startCaptureLocalVideo(
    VideoRenderer* renderer, std::optional<CaptureDevice> device, CaptureCompletion completion)
{
    if (!device) {
        d->logger.logDebug(
            QStringLiteral("error, camera not found: CaptureDevicesManager.shared.selectedVideoDevice : nil"));
        if (completion)
            completion(std::make_exception_ptr(GenericError(0)));
        return;
    }
    // The preview changes only when settings for the device are found. A null renderer takes the
    // old preview off and the capture still starts without one.
    if (d->localVideoTrack && d->capturer) {
        auto settings = cameraCaptureSettings(*device, d->capturer->formats(*device));
        if (settings) {
            d->selectedCameraCaptureSettings = settings;
            if (d->videoRenderer) {
                d->localVideoTrack->RemoveSink(d->videoRenderer);
                d->videoRenderer = nullptr;
            }
            d->videoRenderer = renderer;
            // Counted even when the renderer is the same one, so each successful pass here
            // outdates the switches still waiting.
            ++d->localVideoGeneration;
            if (renderer)
                d->localVideoTrack->AddOrUpdateSink(renderer, rtc::VideoSinkWants());
        } else {
            d->logger.logDebug(QStringLiteral("can't get settings for cameraDevice: ") + device->localizedName);
        }
    }
    // Settings chosen by an earlier call count too: they stay in place when the lookup above finds
    // none.
    if (d->capturer && d->selectedCameraCaptureSettings) {
        std::weak_ptr<Impl> weak = d;
        d->capturer->start(*d->selectedCameraCaptureSettings, [weak, completion](std::exception_ptr error) {
            if (!completion)
                return;
            platform::postToMain([weak, completion, error] {
                // Called however the call went: a client gone meanwhile has no camera to report.
                const auto self = weak.lock();
                completion(self && self->owner
                        ? error
                        : std::make_exception_ptr(GenericError(0, QStringLiteral("camera start cancelled"))));
            });
        });
        return;
    }
    // Reached when there is no capturer or no settings were ever chosen.
    if (completion)
        completion(std::make_exception_ptr(GenericError(0)));
}

// Stops the running capture, then goes through startCaptureLocalVideo with the new device and the
// same preview. It needs both a preview and a running capture, and reports their absence at once.
void PeerConnectionClient::switchCamera(const CaptureDevice& device, CaptureCompletion completion)
{
    if (!d->videoRenderer) {
        if (completion)
            completion(std::make_exception_ptr(GenericError(0, QStringLiteral("videoRenderer is nil"))));
        return;
    }
    if (!d->capturer || !d->capturer->isRunning()) {
        if (completion)
            completion(std::make_exception_ptr(GenericError(0, QStringLiteral("captureSession not running"))));
        return;
    }
    std::weak_ptr<Impl> weak = d;
    // The camera starts again on this very preview, and only while the client still shows it:
    // a preview taken off (its view may be gone), a call ended or a client gone meanwhile cancels
    // the switch. The completion is called either way.
    const std::uint64_t generation = d->localVideoGeneration;
    // The device is captured by value, because the caller's reference may be gone when the stop
    // finishes.
    d->capturer->stop([weak, generation, device, completion] {
        platform::postToMain([weak, generation, device, completion] {
            auto self = weak.lock();
            // If two switches both noted generation 5 and the first restarts the preview, the
            // number becomes 6 and the second is cancelled here.
            if (!self || !self->owner || self->closed || self->localVideoGeneration != generation
                || !self->videoRenderer) {
                if (self)
                    self->logger.logDebug(QStringLiteral("Camera switch cancelled: the preview or the call changed"));
                if (completion)
                    completion(std::make_exception_ptr(GenericError(0, QStringLiteral("camera switch cancelled"))));
                return;
            }
            self->owner->startCaptureLocalVideo(self->videoRenderer, device, completion);
        });
    });
}

// Without a capturer the completion runs before this method returns; otherwise it is posted to the
// main thread after the stop.
void PeerConnectionClient::stopCapture(std::function<void()> completion)
{
    if (!d->capturer) {
        if (completion)
            completion();
        return;
    }
    d->capturer->stop([completion] {
        if (completion)
            platform::postToMain(completion);
    });
}

} // namespace kalvo
