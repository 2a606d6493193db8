/*
 * Plays the host's side of the SystemC callbacks, so that a test can check which calls the
 * simulator makes and in what order. The memory callbacks all pass through Access, which logs the
 * call, fills or keeps the bytes and returns the preset answer. A test sets the answer and fill
 * before the calls and inspects the log and the written bytes afterwards. The log grows until the
 * test clears it.
 */
#ifndef KESTRO_TESTS_SUPPORT_SCHOST_H
#define KESTRO_TESTS_SUPPORT_SCHOST_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sc/ScCallbacks.h"

namespace kestro::test {

// A SystemC host that records every call it receives as one line of text. Its memory
// callbacks answer `answer`; reads and fetches fill the bytes with `fill`.
class ScHost final : public KESTRO_SC_callbacks {
public:
    int version() override { return 1; }
    int read(uint32_t low, uint32_t high, uint8_t* data, uint32_t size) override {
        return Access("read", low, high, data, size, true);
    }
    int write(uint32_t low, uint32_t high, uint8_t* data, uint32_t size) override {
        return Access("write", low, high, data, size, false);
    }
    int debug_read(uint32_t low, uint32_t high, uint8_t* data, uint32_t size) override {
        return Access("debug_read", low, high, data, size, true);
    }
    int debug_write(uint32_t low, uint32_t high, uint8_t* data, uint32_t size) override {
        return Access("debug_write", low, high, data, size, false);
    }
    int exchange_read(uint32_t low, uint32_t high, uint8_t* data, uint32_t size) override {
        return Access("exchange_read", low, high, data, size, true);
    }
    int exchange_write(uint32_t low, uint32_t high, uint8_t* data, uint32_t size) override {
        return Access("exchange_write", low, high, data, size, false);
    }
    void initialized() override { calls.push_back("initialized"); }
    // Leaves no entry in `calls`, and neither does version, so expected texts must not list them.
    int query_at_suspension_point() override { return 0; }
    int fetch(uint32_t low, uint32_t high, uint8_t* data, uint32_t size) override {
        return Access("fetch", low, high, data, size, true);
    }
    int debug_fetch(uint32_t low, uint32_t high, uint8_t* data, uint32_t size) override {
        return Access("debug_fetch", low, high, data, size, true);
    }
    void reset() override { calls.push_back("reset"); }
    // Port and value are logged in decimal: set_port(3, 16) gives "port 3=16".
    void set_port(uint32_t port, uint32_t value) override {
        calls.push_back("port " + std::to_string(port) + "=" + std::to_string(value));
    }

    // The calls so far joined by "; ".
    std::string Calls() const {
        std::string text;
        for (const std::string& call : calls)
            text += (text.empty() ? "" : "; ") + call;
        return text;
    }

    std::vector<std::string> calls;
    // Changing this alters only the result: the access is still logged and its bytes are still
    // filled or kept.
    int answer = 1;
    uint8_t fill = 0;
    // The bytes of the last write.
    std::vector<uint8_t> written;

private:
    // The high address half is printed first and the size in decimal: read(0x1000, 0, data, 4)
    // logs "read 0x0:00001000 4".
    int Access(const char* name, uint32_t low, uint32_t high, uint8_t* data, uint32_t size, bool read) {
        char line[96];
        // The longest possible line, an exchange_write with full-width numbers, has 45 characters,
        // so none is cut.
        snprintf(line, sizeof(line), "%s 0x%x:%08x %u", name, high, low, size);
        calls.push_back(line);
        // `data` must span `size` bytes either way. Written bytes are copied, so they outlive the
        // caller's buffer, and each write or debug write replaces the previous ones.
        if (read)
            memset(data, fill, size);
        else
            written.assign(data, data + size);
        return answer;
    }
};

} // namespace kestro::test

#endif
