#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Distinct texts of `length` bytes (a multiple of 8, at least 16) that all share one value of
// std::hash<std::string>, as a document made to flood an unkeyed hash index holds them. Only bytes
// that `allowed` accepts appear.
std::vector<std::string> collidingIds(std::size_t count, std::size_t length, bool (*allowed)(unsigned char));

// A benchmark's ids of `length` bytes: distinct ("item" and a number), or distinct and all of one
// std::hash value (see collidingIds). Made once for each set of arguments.
const std::vector<std::string>& benchmarkIds(
    std::size_t count, bool colliding, std::size_t length, bool (*allowed)(unsigned char));

// Bytes an XML attribute carries through our writer and reader: no control characters.
bool xmlIdByte(unsigned char byte);
// Bytes a JSON text carries as they are: printable ASCII.
bool jsonIdByte(unsigned char byte);
