// A crypt plug-in for the encrypted-memory tests: code and data in [begin, end) are XORed with
// a key byte of their address (both directions are one operation), everything else passes
// unchanged. Properties: "key", "begin", "end", and the granules "code" and "data" in bits (0
// leaves the simulator's defaults). It counts its calls for the tests.
#include <cstdlib>
#include <cstring>

#include "sys/cpu/ext/ExtensionInterfaces.h"
#include "sys/cpu/ext/cryptplugin/XorCryptNames.h"

namespace {

struct Settings {
    unsigned key = 0x5A;
    unsigned begin = 0;
    unsigned end = 0xFFFFFFFF;
    unsigned code_bits = 0;
    unsigned data_bits = 0;
};

Settings settings;
unsigned calls[4] = {};

class XorCrypt final : public User_crypt {
public:
    unsigned version() override { return 3; }
    const char* name() override { return "kestro-test-xor-crypt"; }
    void release() override {}
    void crypt(unsigned address, void* buffer, unsigned length, unsigned direction) override {
        ++calls[direction & 3];
        auto* bytes = static_cast<unsigned char*>(buffer);
        for (unsigned i = 0; i < length; ++i) {
            const unsigned at = address + i;
            if (at >= settings.begin && at < settings.end) {
                bytes[i] ^= kestro::test::crypt::KeyAt(settings.key, at);
            }
        }
    }
    void set_callback(User_crypt_callback*) override {}
    // The plug-in handles data too.
    unsigned method() override { return 2; }
    int set_property(const char* name, const char* value) override {
        if (value == nullptr) {
            return 0;
        }
        const unsigned number = static_cast<unsigned>(strtoul(value, nullptr, 0));
        unsigned* field = strcmp(name, "key") == 0     ? &settings.key
                          : strcmp(name, "begin") == 0 ? &settings.begin
                          : strcmp(name, "end") == 0   ? &settings.end
                          : strcmp(name, "code") == 0  ? &settings.code_bits
                          : strcmp(name, "data") == 0  ? &settings.data_bits
                                                       : nullptr;
        if (field == nullptr) {
            return 0;
        }
        *field = number;
        return 1;
    }
    unsigned security_build() override { return 0; }
    // A width in the high byte holds for every later access.
    unsigned short granule(unsigned, unsigned flags) override {
        return static_cast<unsigned short>(((flags & 2) != 0 ? settings.data_bits : settings.code_bits) << 8);
    }
};

XorCrypt unit;

} // namespace

extern "C" __attribute__((visibility("default"))) User_crypt* get_User_crypt_interface() {
    return &unit;
}

// For the tests: how often the unit was called with a direction (0 to 3).
extern "C" __attribute__((visibility("default"))) unsigned kestro_test_crypt_calls(unsigned direction) {
    return calls[direction & 3];
}
