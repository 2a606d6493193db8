#ifndef KESTRO_SYS_CPU_EXT_UIXEXTENSION_H
#define KESTRO_SYS_CPU_EXT_UIXEXTENSION_H

#include <cstdint>

namespace kestro::sys::cpu {

struct State;

// The byte and pixel operations of the user-interface extension. Each takes two source words
// and writes one result word; none fails, logs or touches a flag. Byte lane i is bits 8i to
// 8i + 7 of a word.
class UIXExtension {
public:
    using Operation = void (UIXExtension::*)(uint32_t* result, uint32_t a, uint32_t b);
    static constexpr uint32_t kOperationCount = 11;
    // The extension sub-opcode of slot 0; slots follow the sub-opcodes.
    static constexpr uint32_t kFirstSubOpcode = 21;

    UIXExtension();
    void Init(State* state) { state_ = state; }

    // The table slot of an extension sub-opcode (21-31).
    static uint32_t MapCallback(uint32_t sub_opcode);
    void Execute(uint32_t slot, uint32_t* result, uint32_t a, uint32_t b) {
        (this->*table_[slot])(result, a, b);
    }

    // Control lanes of b: bit position p (bits 0-4) and width code w (bits 5-7).
    void PackFourBytes(uint32_t* result, uint32_t a, uint32_t b);
    void UnPackFourBytes(uint32_t* result, uint32_t a, uint32_t b);
    void PackFourBytesWithByteExtension(uint32_t* result, uint32_t a, uint32_t b);
    void AverageFourBytes(uint32_t* result, uint32_t a, uint32_t b);
    void AddAndSaturate(uint32_t* result, uint32_t a, uint32_t b);
    void MultiplyFourBytes(uint32_t* result, uint32_t a, uint32_t b);
    void ExtractFromWord(uint32_t* result, uint32_t a, uint32_t b);
    void InstructionAddress(uint32_t* result, uint32_t a, uint32_t b);
    void AlphaComponent(uint32_t* result, uint32_t a, uint32_t b);
    void ExtractAnyLengthFromWord(uint32_t* result, uint32_t a, uint32_t b);
    void ClampValue(uint32_t* result, uint32_t a, uint32_t b);

private:
    State* state_ = nullptr;
    Operation table_[kOperationCount];
};

} // namespace kestro::sys::cpu

#endif
