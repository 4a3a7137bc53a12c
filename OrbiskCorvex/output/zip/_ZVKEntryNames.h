#pragma once

#include <string>
#include <string_view>

// Names of the files inside a document or an archive: documents are flat, so a name is one
// path component that cannot reach outside the folder it is opened in.
class _ZVKEntryNames {
public:
    // Not empty, at most 255 bytes of valid UTF-8, no "/", no backslash, no NUL or other control
    // character, neither "." nor "..".
    static bool isSafeEntryName(std::string_view name);
    // The name's NFC form, under which two names count as the same file.
    static std::string normalized(std::string_view name);
};
