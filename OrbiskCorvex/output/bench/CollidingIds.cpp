#include "CollidingIds.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <tuple>

namespace {

// libstdc++'s std::hash<std::string> on 64-bit targets: a Murmur hash over 8-byte blocks. Each
// block's step is invertible, so after three chosen blocks a fourth can be solved that brings the
// state to a fixed value; the finishing steps then give every text the same hash.
constexpr std::uint64_t kMultiplier = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kSeed = 0xc70f6907ULL;
constexpr std::uint64_t kTargetState = 0x0123456789abcdefULL;

constexpr std::uint64_t inverseOf(std::uint64_t odd)
{
    std::uint64_t x = odd; // right in 3 bits; each Newton step doubles them
    for (int i = 0; i < 5; ++i)
        x *= 2 - odd * x;
    return x;
}
constexpr std::uint64_t kInverse = inverseOf(kMultiplier);
static_assert(kMultiplier * kInverse == 1);

std::uint64_t shiftMix(std::uint64_t v)
{
    return v ^ (v >> 47); // its own inverse: the shift is more than half the width
}

std::uint64_t step(std::uint64_t state, std::uint64_t block)
{
    return (state ^ (shiftMix(block * kMultiplier) * kMultiplier)) * kMultiplier;
}

// The block that takes `state` to the target state.
std::uint64_t solvedBlock(std::uint64_t state)
{
    const std::uint64_t mixed = state ^ (kTargetState * kInverse);
    return shiftMix(mixed * kInverse) * kInverse;
}

std::uint64_t load(const char* bytes)
{
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

} // namespace

bool xmlIdByte(unsigned char byte)
{
    return byte >= 0x20 && byte != 0x7f;
}

bool jsonIdByte(unsigned char byte)
{
    return byte >= 0x20 && byte < 0x7f;
}

std::vector<std::string> collidingIds(std::size_t count, std::size_t length, bool (*allowed)(unsigned char))
{
    std::string alphabet;
    bool fitting[256];
    for (int byte = 0; byte < 256; ++byte) {
        fitting[byte] = allowed((unsigned char)byte);
        if (fitting[byte])
            alphabet += char(byte);
    }
    const auto fits = [&](std::uint64_t block) {
        for (int at = 0; at < 8; ++at, block >>= 8)
            if (!fitting[block & 0xff])
                return false;
        return true;
    };
    const std::size_t blocks = length / 8;
    std::mt19937_64 random(count);
    std::vector<std::string> ids;
    ids.reserve(count);
    const std::uint64_t start = kSeed ^ (length * kMultiplier);
    std::uint64_t counter = 0;
    while (ids.size() < count) {
        // The first block counts, so the texts differ; the middle ones are drawn; the last is
        // solved, and the text kept when that block holds allowed bytes only.
        std::string id(length, alphabet[0]);
        for (std::uint64_t n = counter++, at = 0; at < 8; ++at, n /= alphabet.size())
            id[at] = alphabet[n % alphabet.size()];
        for (std::size_t at = 8; at + 8 < length; ++at)
            id[at] = alphabet[random() % alphabet.size()];
        std::uint64_t state = start;
        for (std::size_t block = 0; block + 1 < blocks; ++block)
            state = step(state, load(&id[block * 8]));
        const std::uint64_t last = solvedBlock(state);
        if (!fits(last))
            continue;
        std::memcpy(&id[length - 8], &last, sizeof last);
        ids.push_back(std::move(id));
    }
    // Another standard library hashes otherwise: the ids would collide in nothing.
    const std::hash<std::string> hash;
    for (const std::string& id : ids) {
        if (hash(id) != hash(ids.front())) {
            std::fprintf(stderr, "collidingIds: std::hash<std::string> is not the hash these ids are made for\n");
            std::abort();
        }
    }
    return ids;
}

const std::vector<std::string>& benchmarkIds(
    std::size_t count, bool colliding, std::size_t length, bool (*allowed)(unsigned char))
{
    static std::map<std::tuple<std::size_t, bool, std::size_t, bool (*)(unsigned char)>, std::vector<std::string>> made;
    auto& list = made[{ count, colliding, length, allowed }];
    if (list.empty() && colliding) {
        list = collidingIds(count, length, allowed);
    } else if (list.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            char id[64];
            std::snprintf(id, sizeof id, "item%0*zu", int(length - 4), i);
            list.emplace_back(id);
        }
    }
    return list;
}
