#pragma once

#include "platform/core/MediaTime.h"
#include "platform/core/RefCounted.h"
#include "platform/engine/AudioStreamBasicDescription.h"
#include "platform/engine/SampleBuffer.h"

// The library's value types under the names its callers know.
using AudioStreamBasicDescription = platform::AudioStreamBasicDescription;
using AudioBufferList = platform::AudioBufferList;
using CMTime = platform::MediaTime;
using CMSampleBufferRef = platform::Ref<platform::SampleBuffer>;
