#include "OnDemandLibraries.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <errno.h>

namespace platform {

namespace {

// As the dynamic loader ends a program whose library is missing.
[[noreturn]] void cannotLoad(const char* file, const std::string& why)
{
    std::fprintf(stderr, "%s: cannot load %s: %s\n", program_invocation_short_name, file, why.c_str());
    std::fflush(stderr);
    std::_Exit(127);
}

} // namespace

void fillOnDemandSlots(
    std::span<const char* const> libraries, std::span<const OnDemandFunction> functions, std::span<void*> slots)
{
    if (slots.size() != functions.size())
        std::abort(); // the slots and the list were built apart

    std::vector<void*> handles(libraries.size());
    for (std::size_t library = 0; library < libraries.size(); ++library) {
        // A library already loaded (by another set of slots, or a dependency) gives its handle.
        handles[library] = dlopen(libraries[library], RTLD_NOW | RTLD_LOCAL);
        if (!handles[library]) {
            const char* error = dlerror();
            cannotLoad(libraries[library], error ? error : "not found");
        }
    }
    for (std::size_t i = 0; i < functions.size(); ++i) {
        const OnDemandFunction& function = functions[i];
        void* address = dlsym(handles[function.library], function.name);
        if (!address)
            cannotLoad(libraries[function.library], std::string("it has no function ") + function.name);
        __atomic_store_n(&slots[i], address, __ATOMIC_RELEASE);
    }
}

} // namespace platform
