#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

// The hash of indexes keyed by texts from outside, such as a document's item ids and element
// names: SipHash-1-3 under a key drawn from the kernel once per process. Nobody can choose texts
// that share a hash without knowing the key, so such an index cannot be turned into a list (the
// standard library's string hash is unkeyed). Header-only: the library and each test program that
// builds parts of it draw a key of their own, which is as good.
struct KeyedHash {
    std::size_t operator()(std::string_view text) const { return bytes(text.data(), text.size()); }
    std::size_t operator()(const std::string& text) const { return bytes(text.data(), text.size()); }
    std::size_t operator()(const std::optional<std::string>& text) const
    {
        return text ? bytes(text->data(), text->size(), 1) : 0;
    }

    // A text with one word more taken in: a number, a time's bits, another hash.
    static std::uint64_t bytes(const void* data, std::size_t length, std::uint64_t extra = 0)
    {
        const auto& key = processKey();
        std::uint64_t v0 = key[0] ^ 0x736f6d6570736575ULL, v1 = key[1] ^ 0x646f72616e646f6dULL;
        std::uint64_t v2 = key[0] ^ 0x6c7967656e657261ULL, v3 = key[1] ^ 0x7465646279746573ULL;
        const auto rotate = [](std::uint64_t v, int by) { return (v << by) | (v >> (64 - by)); };
        const auto round = [&] {
            v0 += v1, v1 = rotate(v1, 13), v1 ^= v0, v0 = rotate(v0, 32);
            v2 += v3, v3 = rotate(v3, 16), v3 ^= v2;
            v0 += v3, v3 = rotate(v3, 21), v3 ^= v0;
            v2 += v1, v1 = rotate(v1, 17), v1 ^= v2, v2 = rotate(v2, 32);
        };
        const auto take = [&](std::uint64_t word) {
            v3 ^= word;
            round();
            v0 ^= word;
        };
        take(extra);
        const auto* at = static_cast<const unsigned char*>(data);
        std::size_t left = length;
        for (; left >= 8; at += 8, left -= 8) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            take(word);
        }
        std::uint64_t last = std::uint64_t(length + 8) << 56;
        for (std::size_t i = 0; i < left; ++i)
            last |= std::uint64_t(at[i]) << (8 * i);
        take(last);
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }

    // A float's bits, with both zeros alike: equal values give equal words.
    static std::uint64_t wordOf(float value)
    {
        value = value == 0 ? 0.0f : value;
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }
    static std::uint64_t wordOf(double value)
    {
        value = value == 0 ? 0.0 : value;
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }

private:
    static const std::array<std::uint64_t, 2>& processKey()
    {
        static const std::array<std::uint64_t, 2> key = [] {
            std::array<std::uint64_t, 2> drawn {};
            auto* bytes = reinterpret_cast<unsigned char*>(drawn.data());
            std::size_t got = 0;
            while (got < sizeof drawn) {
                const ssize_t n = ::getrandom(bytes + got, sizeof drawn - got, 0);
                if (n <= 0)
                    break;
                got += std::size_t(n);
            }
            if (got < sizeof drawn) {
                // No getrandom (an old kernel): the device, else what little a process can tell.
                const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::read(fd, bytes, sizeof drawn) != ssize_t(sizeof drawn)) {
                    drawn[0] ^= std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
                    drawn[1] ^= std::uint64_t(::getpid()) << 32 ^ reinterpret_cast<std::uintptr_t>(&drawn);
                }
                if (fd >= 0)
                    ::close(fd);
            }
            return drawn;
        }();
        return key;
    }
};
