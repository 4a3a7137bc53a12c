/*
 * Turns a state number into its name through a table indexed by State, so both must keep the same
 * order.
 */
#include "ZVKFileSynchronizer.h"

std::optional<std::string> ZVKFileSynchronizer::synchronizingFileStateString(unsigned state)
{
    static constexpr const char* kNames[] = { "Unknown", "Failed", "Queued", "Uploading", "Uploaded" };
    if (state >= std::size(kNames))
        return std::nullopt;
    return std::string(kNames[state]);
}
