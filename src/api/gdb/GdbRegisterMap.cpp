// The register maps of the GDB server: the built-in one and the one a target-description file
// gives.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <tinyxml2.h>

#include "api/gdb/GdbConnection.h"

namespace kestro::gdb {

namespace {

constexpr uint32_t kBuiltInCoreRegisters = 64;
constexpr uint32_t kDescriptionCoreRegisters = 34;
// After the core registers, in this order: PC, the loop start and end, STATUS32, the
// semaphore, the identity, the interrupt-vector base, the two interrupt-priority registers and
// the exception registers.
constexpr uint32_t kBuiltInAuxRegisters[] = {
    0x6,   0x2,   0x3,   0xA,   0xB,   0xC,   0x43,  0x200, 0x201, 0x400, 0x401, 0x402,
    0x403, 0x404, 0x40A, 0x40B, 0x40C, 0x40D, 0x412, 0x413, 0x414, 0x415, 0x416,
};

std::string Message(const char* format, const char* path) {
    const int size = std::snprintf(nullptr, 0, format, path);
    std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, path);
    return text;
}

// The largest auxiliary number of a file: the debugger interface numbers auxiliary registers
// from 64 on in an int, so a larger one would name no register at all.
constexpr uint64_t kLargestAuxNumber = INT32_MAX - 64;

// A register number of the file: hexadecimal digits only, an auxiliary number the debugger
// interface can address.
bool ReadNumber(const char* text, uint32_t* number) {
    if (text == nullptr || std::strspn(text, "0123456789abcdefABCDEF") != std::strlen(text) ||
        text[0] == '\0')
        return false;
    errno = 0;
    const unsigned long long value = std::strtoull(text, nullptr, 16);
    if (errno != 0 || value > kLargestAuxNumber)
        return false;
    *number = static_cast<uint32_t>(value);
    return true;
}

} // namespace

void BuildBuiltInMap(RegisterMap* map) {
    map->regs.clear();
    map->use_gdb68 = false;
    for (uint32_t i = 0; i < kBuiltInCoreRegisters; ++i)
        map->regs.push_back({false, false, i});
    for (uint32_t number : kBuiltInAuxRegisters)
        map->regs.push_back({false, true, number});
}

bool LoadTargetDescription(const char* path, RegisterMap* map, std::string* error) {
    map->regs.clear();
    map->use_gdb68 = true;
    for (uint32_t i = 0; i < kDescriptionCoreRegisters; ++i)
        map->regs.push_back({false, false, i});
    tinyxml2::XMLDocument document;
    if (document.LoadFile(path) != tinyxml2::XML_SUCCESS) {
        *error = Message("\n%s could not be opened or does not contain valid XML!", path);
        return false;
    }
    const std::string invalid = Message("\n%s does not contain valid XML!", path);
    const tinyxml2::XMLElement* root = document.FirstChildElement();
    const tinyxml2::XMLElement* feature = root != nullptr ? root->FirstChildElement("feature") : nullptr;
    if (feature == nullptr) {
        *error = invalid;
        return false;
    }
    for (const tinyxml2::XMLElement* reg = feature->FirstChildElement(); reg != nullptr;
         reg = reg->NextSiblingElement()) {
        const char* number_text = reg->Attribute("number");
        uint32_t number = 0;
        // A number that is no hexadecimal number would name some other register.
        if (number_text == nullptr || !ReadNumber(number_text, &number)) {
            *error = invalid;
            return false;
        }
        const char* name = reg->Attribute("name");
        if (name != nullptr && std::strcmp(name, "unused") == 0)
            continue;
        map->regs.push_back({std::strcmp(reg->Name(), "bcr") == 0, true, number});
    }
    return true;
}

} // namespace kestro::gdb
