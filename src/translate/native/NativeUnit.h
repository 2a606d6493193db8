#ifndef KESTRO_SRC_TRANSLATE_NATIVE_NATIVEUNIT_H
#define KESTRO_SRC_TRANSLATE_NATIVE_NATIVEUNIT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ExecutableCode.h"

namespace kestro::translate {
struct DirectUnit;
struct DirectOperation;
} // namespace kestro::translate

namespace kestro::translate::native {

// Whether the operation has a machine-code form here; a unit with one that has none is refused.
bool HasNativeForm(const DirectOperation& operation);

// A function of a unit's code (void (State*), as the unit's entry) that enters the block at
// `pc` without looking at the PC, `offset` bytes into the code.
struct UnitEntry {
    uint32_t pc;
    uint32_t offset;
};

// The first tier's machine code made here rather than by the in-process compiler: the unit's
// entry function (void (State*)) as the direct module's IR has it, block by block and operation
// by operation, State kept in memory. False, with the reason in `error`, for a unit with an
// operation that has no form here; the unit then goes to the compiler as before. `entries`, where
// given, receives the block entries (see EmitNativeUnit).
bool AssembleNativeUnit(const DirectUnit& unit, std::vector<uint8_t>* bytes, std::string* error,
                        std::vector<UnitEntry>* entries = nullptr);

// The unit's code in executable pages of its own; null with the reason in `error`.
std::unique_ptr<ExecutableCode> EmitNativeUnit(const DirectUnit& unit, std::string* error);

// The same in pages taken from `pages`, which must outlive the code; with `entries`, the
// functions entering each block of a unit of several blocks by itself (none for one block,
// where the unit's entry is already that).
std::unique_ptr<ExecutableCode> EmitNativeUnit(const DirectUnit& unit, CodePages& pages, std::string* error,
                                               std::vector<UnitEntry>* entries = nullptr);

} // namespace kestro::translate::native

#endif
