/*
 * Replaces a file in one step by writing a uniquely named sibling and renaming it, and makes
 * private temporary folders.
 */
#include "_ZVKAtomicFile.h"

#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool _ZVKAtomicFile::write(const std::string& path, std::string_view bytes)
{
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    // mkstemp() creates the file readable by its owner only; this opens reading to others.
    bool written = ::fchmod(fd, 0644) == 0;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        written = n > 0;
        done += written ? std::size_t(n) : 0;
    }
    // fsync() comes before the rename, and "&& written" stands last so that both calls run even
    // after a failed write.
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string _ZVKAtomicFile::makeTemporaryFolder(const std::string& prefix)
{
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / (prefix + "XXXXXX")).string();
    if (error || !::mkdtemp(pattern.data()))
        return {};
    return pattern;
}
