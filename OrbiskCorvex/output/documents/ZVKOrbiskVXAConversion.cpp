/*
 * Turns an archive into a document object and a document back into an archive, handing the work to
 * ZVKOrbiskParser and ZVKZipUtility. Both directions check their input first, then start the work
 * with wrapped callbacks that reduce its errors to two codes, 2 for a cancelled run and 1 for the
 * rest. When unpacking without a destination, the temporary copy's ownership passes from the
 * completion callback to the document.
 */
#include "ZVKOrbiskVXAConversion.h"

#include "OrbiskCorvex/output/documents/ZVKOrbiskParser.h"
#include "OrbiskCorvex/output/zip/ZVKZipUtility.h"
#include "OrbiskCorvex/output/zip/_ZVKEntryNames.h"
#include "platform/core/AtomicFile.h"

#include <filesystem>

const char kZVKOrbiskVXAConversionErrorDomain[] = "ZVKOrbiskVXAConversionErrorDomain";

namespace fs = std::filesystem;

ZVKErrorRef ZVKOrbiskVXAConversion::errorWithCode(std::int64_t code)
{
    return std::make_shared<ZVKError>(kZVKOrbiskVXAConversionErrorDomain, code);
}

// Unusable input, or a folder that cannot be made, is reported through completion before this
// returns, and no parser is started. An empty completion is allowed.
void ZVKOrbiskVXAConversion::orbiskWithVXAFilePath(const std::string& path, const std::optional<std::string>& destPath,
    ProgressBlock progress, OrbiskCompletion completion, ShouldCancelBlock shouldCancel)
{
    if (path.empty()) {
        if (completion)
            completion(nullptr, errorWithCode(1));
        return;
    }
    // The parser unpacks into a fresh private folder of its own below the parent, which it removes
    // when the document is refused. Without a folder from the caller the copy is a temporary one:
    // it lies in a partial folder of the temporary folder, kept while the document object lives
    // and swept away once that is gone, or once the process died.
    std::string parent;
    // Shared because std::function needs a copyable callable; the completion's copy keeps the
    // folder in place while the parser works.
    std::shared_ptr<platform::PartialFolder> temporaryCopy;
    std::error_code error;
    if (!destPath || destPath->empty()) {
        const std::string temporary = fs::temp_directory_path(error).string();
        platform::sweepPartials(temporary);
        std::string stem = fs::path(path).stem().string();
        // The folder takes the archive's name when that is usable: "/in/lesson.vxa" gives
        // "lesson".
        auto made = platform::PartialFolder::create(
            (fs::path(temporary) / (_ZVKEntryNames::isSafeEntryName(stem) ? stem : "orbisk")).string());
        if (!error && made) {
            temporaryCopy = std::make_shared<platform::PartialFolder>(std::move(made.value()));
            parent = temporaryCopy->path();
        }
    } else {
        fs::create_directories(*destPath, error);
        // This check decides, not the result of create_directories(), so a folder that already
        // exists is accepted.
        if (fs::is_directory(*destPath, error))
            parent = *destPath;
    }
    if (parent.empty()) {
        if (completion)
            completion(nullptr, errorWithCode(1));
        return;
    }
    auto parser = ZVKOrbiskParser::create(path);
    // Weak, so that the progress callback does not itself keep the parser alive.
    std::weak_ptr<ZVKOrbiskParser> weakParser = parser;
    parser->startOrbiskParsingWithTemporaryFolder(
        parent,
        [progress, shouldCancel, weakParser](float value) {
            if (progress)
                progress(value);
            // shouldCancel is asked only when the parser reports progress, so a cancel request
            // waits for the next report.
            if (shouldCancel && shouldCancel()) {
                if (const auto running = weakParser.lock())
                    running->cancel();
            }
        },
        [completion, temporaryCopy](
            std::shared_ptr<ZVKOrbisk> orbisk, const std::optional<std::string>&, ZVKErrorRef error) mutable {
            if (orbisk) {
                if (temporaryCopy)
                    orbisk->_holdWhileAlive(std::shared_ptr<void>(temporaryCopy->keepWhileClaimed()));
                if (completion)
                    completion(std::move(orbisk), nullptr);
                return;
            }
            // A refused document's temporary copy goes with this run.
            temporaryCopy.reset();
            // Parser code 3 becomes 2, while another code or a missing error becomes 1.
            if (completion)
                completion(nullptr, errorWithCode(error && error->code() == 3 ? 2 : 1));
        });
}

void ZVKOrbiskVXAConversion::vxaFileWithOutputDirectory(const std::shared_ptr<ZVKOrbisk>& orbisk,
    const std::string& outputPath, ProgressBlock progress, ArchiveCompletion completion, ShouldCancelBlock shouldCancel)
{
    const auto files = orbisk && !outputPath.empty() ? orbisk->_resourcesPaths() : std::nullopt;
    if (!files) {
        if (completion)
            completion(std::nullopt, errorWithCode(1));
        return;
    }
    // The suffix is appended, never swapped: "/out/a.b" becomes "/out/a.b.vxa".
    const std::string archivePath = outputPath + ".vxa";
    std::weak_ptr<ZVKOrbisk> weakOrbisk = orbisk;
    ZVKZipUtility::zipResources(
        *files, archivePath, std::move(progress),
        [weakOrbisk, completion](const std::optional<std::string>& path, ZVKErrorRef error) {
            if (!weakOrbisk.lock())
                return;
            if (!error && path && !path->empty()) {
                if (completion)
                    completion(path, nullptr);
                return;
            }
            // The domain is compared as well as the code, since the same number in another domain
            // would not mean a cancel.
            if (completion)
                completion(std::nullopt,
                    errorWithCode(error && error->domain() == kZVKZipUtilityErrorDomain
                                && error->code() == ZVKZipUtility::Canceled
                            ? 2
                            : 1));
        },
        [shouldCancel] { return shouldCancel && shouldCancel(); });
}
