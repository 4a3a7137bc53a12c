#pragma once

#include "platform/engine/AudioStreamBasicDescription.h"
#include "platform/engine/MediaTime.h"
#include "platform/engine/RefCounted.h"
#include "platform/engine/SampleBuffer.h"

// The library's value types under the names its callers know.
using AudioStreamBasicDescription = platform::AudioStreamBasicDescription;
using AudioBufferList = platform::AudioBufferList;
using CMTime = platform::MediaTime;
using CMSampleBufferRef = platform::Ref<platform::SampleBuffer>;
