#ifndef KESTRO_TESTS_API_ZORN_ZORNTESTSUPPORT_H
#define KESTRO_TESTS_API_ZORN_ZORNTESTSUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/zorn/KestroZornIntf.h"
#include "log/Logger.h"

namespace kestro::zornint::test {

// Every test gets an instance id of its own, so no record is shared by accident.
inline uint64_t FreshId() {
    static uint64_t next = 0x7E570000;
    return next++;
}

// Restores the global log level that a test changes.
class ScopedLogLevel {
public:
    explicit ScopedLogLevel(int32_t level) : saved_(log::Logger::GetLogLevel()) {
        log::Logger::SetLogLevel(level);
    }
    ~ScopedLogLevel() { log::Logger::SetLogLevel(saved_); }

private:
    int32_t saved_;
};

inline std::string WriteTempFile(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    FILE* file = fopen(path.c_str(), "w");
    if (file != nullptr) {
        fputs(text.c_str(), file);
        fclose(file);
    }
    return path;
}

// Instruction words as the core fetches them from memory: the parcel of bits 31..16 first,
// each parcel little-endian.
inline std::vector<uint8_t> ProgramBytes(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) {
        for (uint32_t parcel : {w >> 16, w & 0xFFFFu}) {
            bytes.push_back(static_cast<uint8_t>(parcel));
            bytes.push_back(static_cast<uint8_t>(parcel >> 8));
        }
    }
    return bytes;
}

// The shared target programs, or an empty text when the tree has none.
inline std::string SharedProgs() {
#ifdef KESTRO_SHARED_PROGS
    std::ifstream probe(std::string(KESTRO_SHARED_PROGS) + "/README.md");
    if (probe.good())
        return KESTRO_SHARED_PROGS;
#endif
    return std::string();
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace kestro::zornint::test

#endif
