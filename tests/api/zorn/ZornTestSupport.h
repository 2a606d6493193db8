#ifndef KESTRO_TESTS_API_ZORN_ZORNTESTSUPPORT_H
#define KESTRO_TESTS_API_ZORN_ZORNTESTSUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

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

} // namespace kestro::zornint::test

#endif
