// An extension plug-in for the extension tests. It adds one instruction "vmix" (major 7,
// minor 5, dual operand: a := b * scale + c + r40), one single-operand instruction "vpeek"
// (major 7, a field 2: b := the last vmix result), the extension core registers r40 (kept in
// the register file), r41 (kept in the plug-in, which also sets it to every vmix result) and
// r42 (whose every access the plug-in refuses), the condition 0x10 "odd" (the last vmix result
// is odd), the auxiliary registers 0x700 to 0x70F (0x70F refuses with a privilege violation)
// and an MMU that maps the virtual page 0x80000 onto the physical page 0x10000. The property
// "scale" sets the factor; "fault" makes it misbehave in one of the ways a broken plug-in does;
// "group" protects it with that extension permission group; "mode" is the mode it reports (2:
// kernel only); "latency" and "flags" are vmix's latency and the plug-in's flags (bit 0: its
// instructions block); "sealed" adds the range 0x720 to 0x72F, which programs may neither read
// nor write.
#include <cstdlib>
#include <cstring>

#include "sys/cpu/ext/ExtensionInterfaces.h"

namespace {

enum Fault { kNone, kVersion, kEntries, kException, kMmuWithoutRecord };

Fault fault = kNone;
unsigned scale = 1;
unsigned last_result = 0;
unsigned aux[16] = {};
unsigned prepared = 0;
// The extension group that protects everything the plug-in declares, when "group" names one.
unsigned group = 0;
bool grouped = false;
unsigned mode = 0;
unsigned flags = 0;
// r41's value: the register lives here, not in the core's register file.
unsigned own_register = 0;
ZORN_kestroext_simulator_access* access = nullptr;

EiaInstructionDescriptor vmix{7, 1, 5, "vmix", nullptr, 1, 0, 0, 0};
EiaInstructionDescriptor vpeek{7, 2, 2, "vpeek", nullptr, 1, 0, 0, 0};
// A single-operand instruction without a name (major 7, a field 3) that does nothing.
EiaInstructionDescriptor vnameless{7, 2, 3, nullptr, nullptr, 1, 0, 0, 0};
EiaInstructionDescriptor bad_kind{7, 4, 6, "vbad", nullptr, 1, 0, 0, 0};
EiaInstructionDescriptor* instructions[] = {&vmix, &vpeek, &vnameless, nullptr};
EiaInstructionDescriptor* bad_instructions[] = {&bad_kind, &vmix, nullptr};

const unsigned char core_registers[] = {0xFF, 2, 40, 3, 41, 3, 42, 3, 0};
const unsigned char bad_core_registers[] = {20, 40, 40, 0};
const unsigned aux_ranges[] = {0x700, 0x70F, 0};
const unsigned sealed_aux_ranges[] = {1, 0, 2, 0x700, 0x70F, 3, 0x720, 0x72F, 0, 0};
bool sealed = false;
const unsigned bad_aux_ranges[] = {0x720, 0x710, 0x700, 0x70F, 0};
EiaNamedCondition odd{0x10, "odd", ".odd"};
EiaNamedCondition* named_conditions[] = {&odd, nullptr};
const unsigned char bad_conditions[] = {0x0F, 0x20, 0};

class Extension final : public ZORN_kestroext {
public:
    unsigned version() override { return fault == kVersion ? 9 : 4; }
    const char* name() override { return "kestro-test-extension"; }
    void release() override {}
    int set_property(const char* name, const char* value) override {
        if (strcmp(name, "scale") == 0 && value != nullptr) {
            scale = static_cast<unsigned>(strtoul(value, nullptr, 0));
            return 1;
        }
        if (strcmp(name, "group") == 0 && value != nullptr) {
            group = static_cast<unsigned>(strtoul(value, nullptr, 0));
            grouped = true;
            return 1;
        }
        if (strcmp(name, "sealed") == 0) {
            sealed = true;
            return 1;
        }
        if (strcmp(name, "mode") == 0 && value != nullptr) {
            mode = static_cast<unsigned>(strtoul(value, nullptr, 0));
            return 1;
        }
        if (strcmp(name, "latency") == 0 && value != nullptr) {
            vmix.latency = static_cast<unsigned>(strtoul(value, nullptr, 0));
            return 1;
        }
        if (strcmp(name, "flags") == 0 && value != nullptr) {
            flags = static_cast<unsigned>(strtoul(value, nullptr, 0));
            return 1;
        }
        if (strcmp(name, "fault") == 0 && value != nullptr) {
            fault = strcmp(value, "version") == 0     ? kVersion
                    : strcmp(value, "entries") == 0   ? kEntries
                    : strcmp(value, "exception") == 0 ? kException
                    : strcmp(value, "mmu") == 0       ? kMmuWithoutRecord
                                                      : kNone;
            return 1;
        }
        return 0;
    }
    // The first call of every load: what an earlier load set is forgotten.
    void set_simulator_access(ZORN_kestroext_simulator_access* a) override {
        access = a;
        fault = kNone;
        scale = 1;
        last_result = 0;
        grouped = false;
        mode = 0;
        flags = 0;
        sealed = false;
        vmix.latency = 1;
        own_register = 0;
    }
    void prepare_for_new_simulation() override { ++prepared; }
    EiaInstructionDescriptor** get_eia_instructions() override {
        return fault == kEntries ? bad_instructions : instructions;
    }
    unsigned execute(EiaInstructionDescriptor* instruction, EiaOperands32 operands) override {
        if (fault == kException) {
            // Kind 7 is no exception field: the simulator must shrug it off.
            access->set_exception(7, 1);
            access->set_exception(0, 0x42);
            return kEiaException;
        }
        if (instruction == &vnameless) {
            return 1;
        }
        if (instruction == &vpeek) {
            access->write_core_reg(operands.slots[0].value, last_result, 0);
            return 1;
        }
        unsigned r40 = 0;
        if (access->read_core_reg(40, &r40, 0) == 0) {
            return kEiaNotImplemented;
        }
        last_result = operands.slots[2].value * scale + operands.slots[3].value + r40;
        own_register = last_result;
        access->write_core_reg(operands.slots[0].value, last_result, 0);
        access->trace_add_inst_side_effect(" : vmix => 0x%08x", last_result);
        return 1;
    }
    const unsigned char* get_conditions() override { return fault == kEntries ? bad_conditions : nullptr; }
    int eval_condition(unsigned char number) override { return number == 0x10 && (last_result & 1) != 0; }
    const unsigned char* get_core_registers() override {
        return fault == kEntries ? bad_core_registers : core_registers;
    }
    // r40 lives in the register file: the plug-in has nothing to add. r41 lives here.
    int read_core_reg(unsigned reg, unsigned* value, unsigned char) override {
        if (reg == 41) {
            *value = own_register;
        }
        return reg == 42 ? 0 : 1;
    }
    int write_core_reg(unsigned reg, unsigned value, unsigned char) override {
        if (reg == 41) {
            own_register = value;
        }
        return reg == 42 ? 0 : 1;
    }
    const unsigned* get_aux_ranges() override {
        return fault == kEntries ? bad_aux_ranges : sealed ? sealed_aux_ranges : aux_ranges;
    }
    int read_aux_reg(unsigned reg, unsigned* value, unsigned char) override {
        if (reg == 0x70F) {
            return 2;
        }
        *value = aux[reg & 15];
        return 1;
    }
    int write_aux_reg(unsigned reg, unsigned value, unsigned char) override {
        if (reg == 0x70F) {
            return 2;
        }
        aux[reg & 15] = value;
        return 1;
    }
    const unsigned* get_interrupt_acks() override { return nullptr; }
    void acknowledge_interrupt(unsigned) override {}
    const unsigned* get_protection_group() override { return grouped ? &group : nullptr; }
    unsigned get_flags() override { return flags; }
    unsigned get_latency() override { return 1; }
    EiaNamedCondition** get_named_conditions() override { return named_conditions; }
    unsigned execute64(EiaInstructionDescriptor*, EiaOperands64) override { return kEiaNotImplemented; }
    unsigned get_mode() override { return mode != 0 ? mode : grouped ? 4 : 0; }
};

constexpr unsigned kVirtualPage = 0x80000;
constexpr unsigned kPhysicalPage = 0x10000;
constexpr unsigned kPageSize = 0x2000;
EiaMmuRange mmu_range_list[] = {{kVirtualPage, kVirtualPage + kPageSize - 1}};
EiaMmuRanges mmu_ranges{1, mmu_range_list};

class Mmu final : public ZORN_kestroext_mmu_api {
public:
    unsigned version() override { return 1; }
    const char* name() override { return "kestro-test-mmu"; }
    int set_property(const char* name, const char*) override {
        return strcmp(name, "scale") == 0 || strcmp(name, "fault") == 0;
    }
    void set_simulator_access(ZORN_kestroext_simulator_access*,
                              ZORN_kestroext_simulator_access_ex*) override {}
    void prepare_for_new_simulation() override {}
    EiaMmuRanges* get_address_ranges() override { return &mmu_ranges; }
    int translate(unsigned vaddr, unsigned* paddr, unsigned access_code) override {
        if (fault == kMmuWithoutRecord && access_code != 0) {
            return 0;
        }
        *paddr = vaddr - kVirtualPage + kPhysicalPage;
        return kEiaMmuTranslated;
    }
    int probe(unsigned vaddr, unsigned* paddr, unsigned access_code) override {
        return translate(vaddr, paddr, access_code);
    }
    int misaligned_exception_override() override { return 0; }
    int misaligned_access(unsigned, unsigned) override { return 0; }
};

Extension extension;
Mmu mmu;

} // namespace

extern "C" __attribute__((visibility("default"))) ZORN_kestroext* get_ZORN_kestroext_interface() {
    return &extension;
}

extern "C" __attribute__((visibility("default"))) ZORN_kestroext_mmu_api* get_ZORN_kestroext_mmu_interface() {
    return &mmu;
}

// For the tests: r41 as the plug-in keeps it.
extern "C" __attribute__((visibility("default"))) unsigned kestro_test_extension_own_register() {
    return own_register;
}

// For the tests: how often the extension was prepared for a new simulation.
extern "C" __attribute__((visibility("default"))) unsigned kestro_test_extension_prepared() {
    return prepared;
}
