// Helper process for the tests of document writes killed midway: opens an archive through a
// temporary copy (in the folder after --temporary) and packs it again as <out>.vxa. With "slow
// unpack" or "slow pack" that step waits a little after each piece it writes, and says "writing"
// on standard output when it starts, so that the test can kill it in the middle.
#include "OrbiskCorvex/output/documents/ZVKOrbisk.h"
#include "OrbiskCorvex/output/documents/ZVKOrbiskVXAConversion.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace {

ZVKOrbiskVXAConversion::ProgressBlock slowly(bool slow)
{
    if (!slow)
        return nullptr;
    return [said = false](float) mutable {
        if (!said) {
            std::puts("writing");
            std::fflush(stdout);
            said = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6 || std::string(argv[1]) != "--temporary")
        return 2;
    ::setenv("TMPDIR", argv[2], 1);
    const std::string archive = argv[3];
    const std::string out = argv[4];
    const std::string slow = argv[5];

    std::promise<std::shared_ptr<ZVKOrbisk>> opened;
    ZVKOrbiskVXAConversion::orbiskWithVXAFilePath(
        archive, std::nullopt, slowly(slow == "slow unpack"),
        [&](std::shared_ptr<ZVKOrbisk> orbisk, ZVKErrorRef) { opened.set_value(std::move(orbisk)); }, nullptr);
    const auto orbisk = opened.get_future().get();
    if (!orbisk || !orbisk->generateInfoXMLForVXAFile())
        return 3;
    std::promise<bool> packed;
    ZVKOrbiskVXAConversion::vxaFileWithOutputDirectory(
        orbisk, out, slowly(slow == "slow pack"),
        [&](const std::optional<std::string>& path, ZVKErrorRef error) { packed.set_value(path && !error); }, nullptr);
    return packed.get_future().get() ? 0 : 4;
}
