/*
 * Runs shell commands for audio tests and, through pactl, probes for a sound server and loads a
 * null sink whose module number is kept so that it can be unloaded later.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bdtest {

inline std::string runCommand(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[256];
        while (fgets(chunk, sizeof chunk, pipe))
            output += chunk;
        pclose(pipe);
    }
    // Command output normally ends in a newline, which would break the number when it is pasted
    // into the unload command.
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return output;
}

inline bool soundServerAvailable()
{
    return std::system("pactl info >/dev/null 2>&1") == 0;
}

// An extra null sink for the life of the object: a device to switch to and to unplug.
struct ExtraSink {
    explicit ExtraSink(const std::string& name, const std::string& arguments = {})
        : name(name)
    {
        module = runCommand("pactl load-module module-null-sink sink_name=" + name
            + " sink_properties=device.description=" + name + " " + arguments);
    }
    ~ExtraSink() { unplug(); }
    void unplug()
    {
        // Empty means that nothing was loaded or that unplug() already ran, so the destructor is
        // harmless after an explicit unplug.
        if (!module.empty())
            runCommand("pactl unload-module " + module);
        module.clear();
    }
    std::string name;
    std::string module;
};

} // namespace bdtest
