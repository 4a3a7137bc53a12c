#include "_ZVKFileMove.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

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

    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return failWith(error, "Cannot read " + from + ": " + std::strerror(errno));
    const fs::path destination(to);
    std::string partial = (destination.parent_path() / ("." + destination.filename().string() + "-XXXXXX")).string();
    const int out = ::mkostemp(partial.data(), O_CLOEXEC);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        return failWith(error, "Cannot write beside " + to + ": " + std::strerror(code));
    }
    struct stat status { };
    if (::fstat(in, &status) == 0)
        ::fchmod(out, status.st_mode & 07777);
    const bool copied = copyBytes(in, out) && ::fsync(out) == 0;
    const int code = errno;
    ::close(in);
    if (::close(out) != 0 || !copied) {
        ::unlink(partial.c_str());
        return failWith(error, "Cannot copy " + from + " to " + to + ": " + std::strerror(code));
    }
    if (::rename(partial.c_str(), to.c_str()) != 0) {
        const int renameCode = errno;
        ::unlink(partial.c_str());
        return failWith(error, "Cannot move " + from + " to " + to + ": " + std::strerror(renameCode));
    }
    ::unlink(from.c_str());
    return true;
}
