/*
 * Tries a plain rename first and copies only when that reports EXDEV, meaning the two paths lie on
 * different file systems. The copy is written to a PartialFile made for the destination and takes
 * its place at commit. The source is unlinked after a successful commit, so every earlier return
 * leaves it where it was.
 */
#include "_ZVKFileMove.h"

#include "platform/core/AtomicFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool failWith(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
    return false;
}

bool copyBytes(int in, int out)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may take fewer bytes than it was offered, so the rest of the block is offered
        // again from where it stopped.
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(out, buffer + written, std::size_t(got - written));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            written += put;
        }
    }
}

} // namespace

bool _ZVKFileMove::moveItem(const std::string& from, const std::string& to, std::string* error)
{
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    if (errno != EXDEV)
        return failWith(error, "Cannot move " + from + " to " + to + ": " + std::strerror(errno));

    // O_NOFOLLOW makes a symbolic link at the source fail here instead of having its target
    // copied.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return failWith(error, "Cannot read " + from + ": " + std::strerror(errno));
    auto partial = platform::PartialFile::create(to);
    if (!partial) {
        ::close(in);
        return failWith(error, partial.error());
    }
    struct stat status { };
    if (::fstat(in, &status) == 0)
        ::fchmod(partial.value().descriptor(), status.st_mode & 07777);
    const bool copied = copyBytes(in, partial.value().descriptor());
    // Saved before close, which may overwrite errno and with it the reason the copy failed.
    const int code = errno;
    ::close(in);
    if (!copied)
        return failWith(error, "Cannot copy " + from + " to " + to + ": " + std::strerror(code));
    if (const auto committed = partial.value().commit(); !committed)
        return failWith(error, committed.error());
    ::unlink(from.c_str());
    return true;
}
