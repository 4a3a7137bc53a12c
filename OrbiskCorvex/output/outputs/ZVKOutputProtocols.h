#pragma once

#include "OrbiskCorvex/core/ZVKExport.h"
#include "OrbiskCorvex/core/utilities/ZVKError.h"

#include <cstdint>
#include <functional>
#include <string>

class ZVKOutput;

// An output's lifecycle state.
using ZVKOutputState = std::uint64_t;
enum : ZVKOutputState {
    ZVKOutputStateUndefined = 0,
    ZVKOutputStateIdle = 1,
    ZVKOutputStateStarted = 2,
    ZVKOutputStatePaused = 3,
    ZVKOutputStateCompleted = 4,
    ZVKOutputStateExported = 5,
    ZVKOutputStateFailed = 6,
    ZVKOutputStateDiscarded = 7,
};

// The actions that drive outputs (single bits).
using ZVKOutputActionType = std::int64_t;
enum : ZVKOutputActionType {
    ZVKOutputActionTypeUndefined = 0,
    ZVKOutputActionTypePrepare = 1,
    ZVKOutputActionTypeStart = 2,
    ZVKOutputActionTypePause = 4,
    ZVKOutputActionTypeComplete = 8,
    ZVKOutputActionTypeExport = 16,
    ZVKOutputActionTypeReset = 32,
    ZVKOutputActionTypeDiscard = 64,
};

// Called once, later, on the main queue.
using ZVKOutputCompletion = std::function<void(bool success, ZVKErrorRef error)>;

// What the admission rules read: outputs, snapshots and the outputs manager.
class ZVK_EXPORT ZVKOutputStateProtocol {
public:
    virtual ~ZVKOutputStateProtocol() = default;
    virtual std::string name() const = 0;
    virtual ZVKOutputState state() const = 0;
    virtual ZVKOutputState destinationState() const = 0;
};

// What an output asks of the manager that owns it. Called on the main queue.
class ZVK_EXPORT ZVKOutputDelegate {
public:
    virtual ~ZVKOutputDelegate() = default;
    virtual void outputRequestEmergencyPausing(ZVKOutput* output, ZVKErrorRef emergencyError) = 0;
    virtual void outputRecoveryExport(ZVKOutput* output, std::function<void(bool)> statusCompletion) = 0;
    virtual void outputRequestDiscardOrResetAction(
        ZVKOutput* output, std::function<void()> discardHandler, std::function<void()> resetHandler)
        = 0;
    virtual void outputRequestDiscardOrExportAction(
        ZVKOutput* output, std::function<void()> discardHandler, std::function<void()> exportHandler)
        = 0;
};

// Told when a bound resource is available.
class ZVK_EXPORT ZVKFileSynchronizerDelegate {
public:
    virtual ~ZVKFileSynchronizerDelegate() = default;
    virtual void fileSynchronizerFinishedUploadingFile(ZVKOutput* output, const std::string& path) = 0;
};
