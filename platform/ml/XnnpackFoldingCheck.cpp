/*
 * Decides whether a runtime's weight blocks may be folded, and words the reason when they may not.
 * The version recorded at build time is looked up in a fixed list, the recorded build ID is
 * compared with the one read from the ELF notes of the mapped library, and the runtime's node
 * kinds are looked up in a second list. Anything unknown counts as a refusal.
 */
#include "platform/ml/XnnpackFoldingCheck.h"

#include <algorithm>
#include <cstring>

#include <elf.h>
#include <link.h>

namespace platform::ml::xnnpack {

namespace {

// Debian's 2022-02 snapshot: its packed filters, zero buffers and workspaces checked for the
// node kinds below (every XNNPACK test of the project runs with its weight blocks folded).
constexpr std::string_view verifiedVersions[] = { "0.0~git20220216.ae108ef-2" };
// The grouped convolution kinds are not listed, so a single convolution with more than one group
// keeps its whole runtime unfolded.
constexpr std::string_view verifiedNodeKinds[] = { convolutionF32, convolutionQc8, deconvolutionF32, deconvolutionQs8,
    addF32, addQs8, clampF32, leakyReluF32, sigmoidF32, convert };

std::string hex(const unsigned char* bytes, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The GNU build ID among a loaded object's notes.
std::string buildIdOf(const dl_phdr_info& object)
{
    for (int h = 0; h < object.dlpi_phnum; ++h) {
        const ElfW(Phdr)& header = object.dlpi_phdr[h];
        if (header.p_type != PT_NOTE)
            continue;
        const auto* at = reinterpret_cast<const unsigned char*>(object.dlpi_addr + header.p_vaddr);
        const auto* end = at + header.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) note;
            std::memcpy(&note, at, sizeof note);
            const auto* name = at + sizeof note;
            // Name and descriptor are each padded to 4 bytes: a 20-byte ID takes 20, a 5-byte name
            // takes 8.
            const auto* desc = name + ((note.n_namesz + 3) & ~3u);
            const auto* next = desc + ((note.n_descsz + 3) & ~3u);
            if (next > end)
                break;
            // The name's size of 4 counts the terminating null of "GNU".
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0)
                return hex(desc, note.n_descsz);
            at = next;
        }
    }
    return {};
}

} // namespace

XnnpackBuild builtXnnpack()
{
#if defined(KALVO_XNNPACK_VERSION) && defined(KALVO_XNNPACK_BUILD_ID)
    return { KALVO_XNNPACK_VERSION, KALVO_XNNPACK_BUILD_ID };
#else
    return {};
#endif
}

std::string loadedXnnpackBuildId()
{
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* result) {
            const char* path = object->dlpi_name ? object->dlpi_name : "";
            const char* slash = std::strrchr(path, '/');
            // Compares the first 13 characters of the file name, so a versioned name such as
            // libXNNPACK.so.0 matches too.
            if (std::strncmp(slash ? slash + 1 : path, "libXNNPACK.so", 13) != 0)
                return 0;
            *static_cast<std::string*>(result) = buildIdOf(*object);
            // A nonzero result ends the walk: the first match decides, even when it carries no
            // build ID.
            return 1;
        },
        &found);
    return found;
}

std::optional<std::string> foldingRefusal(
    const XnnpackBuild& built, std::string_view loadedBuildId, std::span<const std::string_view> nodeKinds)
{
    if (built.version.empty())
        return std::string("the version of the XNNPACK built with is unknown");
    if (std::find(std::begin(verifiedVersions), std::end(verifiedVersions), built.version)
        == std::end(verifiedVersions))
        return "built with XNNPACK " + built.version + ", not a version the folding was verified with";
    // Without the test for an empty recorded ID, two unknown IDs would compare equal and pass as
    // the same library.
    if (built.buildId.empty() || loadedBuildId != built.buildId) {
        return "the XNNPACK library loaded (build ID " + std::string(loadedBuildId.empty() ? "unknown" : loadedBuildId)
            + ") is not the one built with (" + built.version + ", " + built.buildId + ")";
    }
    for (const std::string_view kind : nodeKinds) {
        if (std::find(std::begin(verifiedNodeKinds), std::end(verifiedNodeKinds), kind) == std::end(verifiedNodeKinds))
            return "the folding was not verified with XNNPACK's " + std::string(kind) + " nodes";
    }
    return std::nullopt;
}

} // namespace platform::ml::xnnpack
