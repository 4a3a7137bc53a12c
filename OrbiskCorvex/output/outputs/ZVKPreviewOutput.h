#pragma once

#include "OrbiskCorvex/output/outputs/ZVKOutput.h"

#include <functional>
#include <memory>
#include <mutex>

// Hands every frame it is given to a callback (on the frame thread, inside the manager's
// enumeration); records nothing and follows the manager's actions in one step.
class ZVK_EXPORT ZVKPreviewOutput : public ZVKOutput {
public:
    using FramePreviewBlock = std::function<void(platform::PixelBuffer*)>;
    static std::shared_ptr<ZVKPreviewOutput> create(std::string name, FramePreviewBlock framePreviewBlock = nullptr);

    FramePreviewBlock framePreviewBlock() const;
    void setFramePreviewBlock(FramePreviewBlock block);

    void prepareRecordingWithCompletion(ZVKOutputCompletion completion) override;
    void startRecordingWithCompletion(ZVKOutputCompletion completion) override;
    void pauseWithCompletion(ZVKOutputCompletion completion) override;
    void completeWithCompletion(ZVKOutputCompletion completion) override;
    // Nothing to export: refused (code 4), so a caller waiting for the answer gets one.
    void exportWithCompletion(ZVKOutputCompletion completion) override;
    void resetWithCompletion(ZVKOutputCompletion completion) override;
    void discardWithCompletion(ZVKOutputCompletion completion) override;
    using ZVKOutput::appendPixelBuffer;
    void appendPixelBuffer(platform::PixelBuffer* frame) override;

    explicit ZVKPreviewOutput(std::string name);

private:
    mutable std::mutex m_blockLock;
    FramePreviewBlock m_framePreviewBlock;
};
