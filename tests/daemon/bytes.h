// Test bytes: reproducible random contents, and a file's contents read back whole.
#pragma once

#include <fstream>
#include <iterator>
#include <random>
#include <string>

inline std::string bytes_of(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char &c : out)
        c = static_cast<char>(gen());
    return out;
}

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
