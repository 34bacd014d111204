#pragma once

#include <random>
#include <string>

// n bytes drawn from a fixed seed: the same on every run.
inline std::string random_bytes(std::size_t n, unsigned int seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}
