#pragma once

// Whether a runtime's weight blocks may be folded onto shared read-only pages (see
// XnnpackWeightPages.h). The folding rests on what one XNNPACK does with the blocks of the nodes
// the lowering defines: no block of 64 KiB or more is written once its runtime is made, and a
// workspace is still all zero when the runtime is. Another XNNPACK, or a node kind not checked
// with it, could write to a folded page and crash: the folding is on only for the library and the
// node kinds it was verified with, checked against the library the build was made with and the one
// the process has loaded.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::ml::xnnpack {

// An XNNPACK library: its package's version and its GNU build ID (lowercase hex); empty when unknown.
struct XnnpackBuild {
    std::string version;
    std::string buildId;
};

// The library the build was made with (read when the build was configured).
XnnpackBuild builtXnnpack();
// The build ID of the XNNPACK library mapped in this process; empty when none is.
std::string loadedXnnpackBuildId();

// A node kind of a runtime, for the check: the XNNPACK node and the types it computes in.
inline constexpr std::string_view convolutionF32 = "convolution fp32";
inline constexpr std::string_view convolutionGroupedF32 = "grouped convolution fp32";
inline constexpr std::string_view convolutionQc8 = "convolution qc8";
inline constexpr std::string_view convolutionGroupedQc8 = "grouped convolution qc8";
inline constexpr std::string_view deconvolutionF32 = "deconvolution fp32";
inline constexpr std::string_view deconvolutionQs8 = "deconvolution qs8";
inline constexpr std::string_view addF32 = "add fp32";
inline constexpr std::string_view addQs8 = "add qs8";
inline constexpr std::string_view clampF32 = "clamp fp32";
inline constexpr std::string_view leakyReluF32 = "leaky relu fp32";
inline constexpr std::string_view sigmoidF32 = "sigmoid fp32";
inline constexpr std::string_view convert = "convert";

// Why a runtime made of `nodeKinds` may not be folded when the build was made with `built` and the
// process runs the library of `loadedBuildId`; nothing when it may.
std::optional<std::string> foldingRefusal(
    const XnnpackBuild& built, std::string_view loadedBuildId, std::span<const std::string_view> nodeKinds);

} // namespace platform::ml::xnnpack
