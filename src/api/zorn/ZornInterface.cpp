// The debugger-interface slots of Kestro_zorn_intf: execution, memory and register access,
// the debugger's callbacks, teardown, and the exported entry points.

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "api/zorn/KestroZornIntf.h"
#include "arch/Components.h"
#include "ioc/Context.h"
#include "ioc/Counter.h"
#include "log/Logger.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/cache/CacheInterface.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/xy/XyMemoryInterface.h"
#include "util/Allocation.h"
#include "util/File.h"
#include "util/Number.h"
#include "util/Os.h"
#include "util/Version.h"

namespace kestro::zornint {

using arch::conf::IsaOptions;

namespace {

// The debugger's access objects older than this lack the operations used here.
constexpr int kMinDebuggerAccessVersion = 13;
// From this version on a callback object yields an access object.
constexpr int kMinCallbackVersionWithAccess = 4;
// The register-bank and encryption state (AUX_00F on Heron, AUX_01F on Wren) holds a valid bank
// when this bit is set.
constexpr uint32_t kBankStateValid = 1u << 19;
// The same register's data-encryption bit, and the crypt unit's directions for data.
constexpr uint32_t kCryptEnabled = 1u << 31;
// The direction deciphers for a read and enciphers for a write; write_memory needs both, one
// before and one after the transfer.
constexpr unsigned kCryptDataRead = 2;
constexpr unsigned kCryptDataWrite = 3;
// Context bits of write_memory that say the debugger itself takes care of the I-cache.
constexpr int kContextKeepsICache = 0x2 | 0x4;

// The core's address space is 32 bits wide, and the result of a block access is its size as
// an int: a block that does not fit either is refused whole.
bool FitsTheCore(unsigned long address, unsigned long size) {
    // The address is tested first because the subtraction would wrap for a larger one. With
    // address 0x80000000 the room left is 0x7FFFFFFF, which is also the largest size the int
    // result can carry.
    return address <= 0xFFFFFFFFul && size <= 0xFFFFFFFFul - address && size <= 0x7FFFFFFFul;
}

// Looks up a timer by name and answers 0.0 when the context or the item is absent. The type is
// checked before the cast, since a name alone does not prove what kind of item it finds.
double ElapsedSeconds(ioc::Context* context, const char* name) {
    if (context == nullptr)
        return 0.0;
    ioc::ContextItemInterface* item = context->get_item(name);
    if (item == nullptr || item->get_type() != ioc::ContextItemInterface::kTypeCounterTimer)
        return 0.0;
    return static_cast<util::CounterTimer*>(item)->get_elapsed_seconds();
}

} // namespace

void Kestro_zorn_intf::InvalidateInstructionCache(sys::cpu::Processor* core) {
    // With the cache, everything decoded or translated from the old bytes goes too.
    core->Invalidate(0);
}

Kestro_zorn_intf* Kestro_zorn_intf::Create(uint64_t id) {
    // Set before the object is built, so that the level already holds for whatever is logged from
    // here on.
    if (const char* level = getenv("KESTRO_DEBUG"))
        log::Logger::SetLogLevel(static_cast<int32_t>(util::strtoul(level)));
    Kestro_zorn_intf* intf = new Kestro_zorn_intf(id);
    // The object comes from new, and this flag is what makes destroy delete it.
    intf->release_on_destroy_ = true;
    // Finding the module's file searches the symbols: only for the line that names it.
    if (log::Logger::level_ >= log::kLevelDebug0) {
        char* module = util::File::GetCurrentModuleName();
        KLOG_DEBUG(0, "[ZORNINT] whoami: %s", module != nullptr ? module : "unknown");
        util::Malloced::Delete(module);
    }
    KLOG_DEBUG(0, "[ZORNINT] %s", util::version::GetCopyrightMessage());
    return intf;
}

const char* Kestro_zorn_intf::id() {
    return util::version::GetCopyrightMessage();
}

// Takes the interface out of its shared item. The order matters: the time report still needs the
// core, the option records must be saved before the item is told, and the item deletes the system
// when its last instance leaves. torn_down_ turns a second call into nothing.
void Kestro_zorn_intf::Teardown() {
    if (torn_down_)
        return;
    torn_down_ = true;
    KLOG_DEBUG(0, "[ZORNINT] Destroy called");
    // Printed first because it reads core_ and core_context_, which are cleared below.
    if (item_->flags.print_simulation_time_on_exit)
        PrintSimulationTime();
    initialized_.store(false, std::memory_order_release);
    // Another interface of the id may still run the system, whose core built from this
    // interface reads these records.
    if (item_->instances.size() > 1) {
        // This interface is still in the list here, so a size of 2 means one other remains. Moving
        // the records into the item keeps them alive until RemoveInstance drops the last instance
        // and clears them.
        item_->retired_isa_options.push_back(std::move(isa_storage_));
        item_->retired_cpu_options.push_back(std::move(cpu_storage_));
    }
    // Forgotten before RemoveInstance, which may delete the system. The access methods test core_
    // and so answer 0 from now on.
    system_ = nullptr;
    core_ = nullptr;
    core_context_ = module_context_ = system_context_ = nullptr;
    item_->RemoveInstance(this);
    DestroyProfilingAids();
}

void Kestro_zorn_intf::destroy() {
    Teardown();
    // The object may be gone after this call, so neither this method nor the caller may touch it
    // afterwards.
    if (release_on_destroy_)
        delete this;
}

int Kestro_zorn_intf::is_simulator() {
    return item_->flags.sc_mode ? 0 : kIsSimulator;
}

int Kestro_zorn_intf::step() {
    if (core_ == nullptr)
        return 0;
    // In this mode nothing is executed here: the call only notes that a single step is wanted and
    // tells the core that simulation goes on.
    if (item_->flags.sc_mode) {
        // The SystemC host runs the core through the extended interface.
        stepping_ = true;
        core_->SimulationContinued();
        return 1;
    }
    core_->SimulationContinued();
    // The step runs between the continued and stopped notices. The result is 1 whatever the step
    // itself came to.
    system_->Step(system_core_index_);
    core_->SimulationStopped();
    return 1;
}

int Kestro_zorn_intf::run() {
    if (core_ == nullptr)
        return 0;
    if (item_->flags.sc_mode) {
        stepping_ = false;
        core_->SimulationContinued();
        return 1;
    }
    system_->Simulate(system_core_index_);
    return 1;
}

// Answers the full size or 0, with no partial count. A null buffer, a missing core or a block
// outside the 32-bit space is refused before the core is asked.
int Kestro_zorn_intf::read_memory(unsigned long address, void* buffer, unsigned long size, int context) {
    KLOG_DEBUG(2, "[ZORNINT] read_memory - addr:0x%08x siz:%d ctx:0x%08x", static_cast<uint32_t>(address),
               static_cast<int>(size), static_cast<uint32_t>(context));
    if (core_ == nullptr || buffer == nullptr || !FitsTheCore(address, size))
        return 0;
    if (!core_->ReadBlock(static_cast<uint32_t>(address), static_cast<uint32_t>(size),
                          static_cast<uint8_t*>(buffer)))
        return 0;
    // Memory holds ciphertext while data encryption is on: the debugger sees plaintext.
    if (User_crypt* unit = DebuggerCryptUnit(address, size))
        unit->crypt(static_cast<uint32_t>(address), buffer, static_cast<uint32_t>(size), kCryptDataRead);
    return static_cast<int>(size);
}

// Returns the unit only when data encryption is on at this moment and the block consists of whole
// aligned words; otherwise null, and the caller moves the bytes as they are. A block at 0x1002, or
// one of 6 bytes, therefore passes without the unit. The caller must have checked core_.
User_crypt* Kestro_zorn_intf::DebuggerCryptUnit(unsigned long address, unsigned long size) {
    const sys::cpu::ExtensionManager* extensions = core_->units().extensions;
    if (!isa_.traits().bank_state_register || extensions == nullptr || !extensions->SupportsCryption(2) ||
        extensions->GetCryptUnit() == nullptr || address % 4 != 0 || size % 4 != 0)
        return nullptr;
    // The family decides which auxiliary register holds the state: AUX_00F on Heron, AUX_01F on
    // the others that have such a register.
    const bool heron = isa_.family == IsaOptions::kFamilyHeron;
    uint32_t state = 0;
    if (!core_->AuxRegRead(heron ? sys::cpu::aux::AUX_00F : sys::cpu::aux::AUX_01F, &state, 0) ||
        (state & kCryptEnabled) == 0)
        return nullptr;
    return extensions->GetCryptUnit();
}

int Kestro_zorn_intf::write_memory(unsigned long address, void* buffer, unsigned long size, int context) {
    KLOG_DEBUG(2, "[ZORNINT] write_memory - addr:0x%08x siz:%d ctx:0x%08x", static_cast<uint32_t>(address),
               static_cast<int>(size), static_cast<uint32_t>(context));
    if (core_ == nullptr || buffer == nullptr || !FitsTheCore(address, size))
        return 0;
    // Enciphered for memory and deciphered back, so that the caller's buffer ends unchanged.
    User_crypt* unit = DebuggerCryptUnit(address, size);
    // The unit works in place on the caller's buffer, which must therefore be writable even though
    // this is a write to the core.
    if (unit != nullptr)
        unit->crypt(static_cast<uint32_t>(address), buffer, static_cast<uint32_t>(size), kCryptDataWrite);
    const bool written = core_->WriteBlock(static_cast<uint32_t>(address), static_cast<uint32_t>(size),
                                           static_cast<const uint8_t*>(buffer));
    // Done before the result is looked at, so that a failed write restores the buffer as well.
    if (unit != nullptr)
        unit->crypt(static_cast<uint32_t>(address), buffer, static_cast<uint32_t>(size), kCryptDataRead);
    if (!written)
        return 0;
    // All conditions must hold together: the option is on, a cache is modelled and in use, no
    // download is running, and the debugger has not taken the job. A context of 0x2 or 0x4 alone
    // is enough to skip the invalidation.
    if (invalidate_icache_on_write && sim_->cache_model && core_->state().H != 0 && !download_in_progress &&
        (context & kContextKeepsICache) == 0) {
        KLOG_DEBUG(2, "[ZORNINT] invalidating I-cache after memory write");
        InvalidateInstructionCache(core_);
    }
    return static_cast<int>(size);
}

// Answers the bank that is switched in, or -1 when the core has no banks or the state is not
// marked valid. On -1 the callers use the plain register file.
int Kestro_zorn_intf::ActiveRegisterBank() {
    const bool heron = isa_.family == IsaOptions::kFamilyHeron;
    if (!isa_.traits().bank_state_register || isa_.rgf_banked_regs == 0)
        return -1;
    uint32_t state = 0;
    if (!core_->AuxRegRead(heron ? sys::cpu::aux::AUX_00F : sys::cpu::aux::AUX_01F, &state, 0) ||
        (state & kBankStateValid) == 0)
        return -1;
    // Bits 16 to 18 hold the number: a state of 0x000A0000 has bit 19 set, and 0xA & 0x7 gives
    // bank 2.
    return static_cast<int>((state >> 16) & 0x7);
}

// An owner without a plug-in counts as none, so callers may call through owner->plugin without a
// test of their own.
sys::cpu::EiaExtension* Kestro_zorn_intf::CoreRegisterOwner(uint32_t reg) const {
    const sys::cpu::ExtensionManager* extensions = core_->units().extensions;
    if (extensions == nullptr || !extensions->IsExtensionCoreRegister(reg)) {
        return nullptr;
    }
    sys::cpu::EiaExtension* owner = extensions->GetCoreRegisterOwner(reg);
    return owner != nullptr && owner->plugin != nullptr ? owner : nullptr;
}

bool Kestro_zorn_intf::IsXyWindowRegister(uint32_t reg) const {
    // The last test lets the callers use xy_memory() directly once this is true.
    return isa_.xy_option && reg >= 32 && reg <= 55 && core_->xy_memory() != nullptr;
}

// The sources are tried in a fixed order: extension, XY window, active bank, register file.
// WriteCoreRegister must keep the same order, or a value written would not be the one read back.
bool Kestro_zorn_intf::ReadCoreRegister(uint32_t reg, uint32_t* value) {
    // A register an extension owns has its value there; an XY register's is the window's word.
    if (sys::cpu::EiaExtension* owner = CoreRegisterOwner(reg)) {
        // A plug-in that keeps the register in the register file leaves the value as it is.
        unsigned word = core_->state().R[reg];
        // Zero is the plug-in's refusal; it ends the access instead of falling through to the
        // other sources.
        if (owner->plugin->read_core_reg(reg, &word, 0) == 0) {
            return false;
        }
        *value = word;
        return true;
    }
    if (IsXyWindowRegister(reg)) {
        *value = core_->xy_memory()->DebugReadWinReg(reg);
        return true;
    }
    const int bank = ActiveRegisterBank();
    if (bank >= 0) {
        *value = core_->register_banks().read_reg(static_cast<uint32_t>(bank), reg);
        return true;
    }
    *value = core_->state().R[reg];
    return true;
}

bool Kestro_zorn_intf::WriteCoreRegister(uint32_t reg, uint32_t value) {
    if (sys::cpu::EiaExtension* owner = CoreRegisterOwner(reg)) {
        if (owner->plugin->write_core_reg(reg, value, 0) == 0) {
            return false;
        }
        // The register file gets a copy because ReadCoreRegister starts from it when a plug-in
        // leaves the word as it is.
        core_->state().R[reg] = value;
        return true;
    }
    if (IsXyWindowRegister(reg)) {
        core_->xy_memory()->DebugWriteWinReg(reg, value);
        return true;
    }
    const int bank = ActiveRegisterBank();
    if (bank >= 0) {
        core_->register_banks().write_reg(static_cast<uint32_t>(bank), reg, value);
        return true;
    }
    core_->state().R[reg] = value;
    return true;
}

// Numbers below 64 are core registers and the rest auxiliary ones, so 70 reads auxiliary register
// 6. The output is cleared before the other checks, and a refused call leaves 0 there.
int Kestro_zorn_intf::read_reg(int reg, unsigned long* value) {
    if (value != nullptr)
        *value = 0;
    if (reg < 0 || value == nullptr || core_ == nullptr)
        return 0;
    uint32_t word = 0;
    const bool ok = reg >= kFirstAuxRegister
                        ? core_->AuxRegRead(static_cast<uint32_t>(reg - kFirstAuxRegister), &word, 0)
                        : ReadCoreRegister(static_cast<uint32_t>(reg), &word);
    *value = word;
    return ok ? 1 : 0;
}

int Kestro_zorn_intf::write_reg(int reg, unsigned long value) {
    if (reg < 0 || core_ == nullptr)
        return 0;
    // Registers are 32 bits wide; higher bits of a wider unsigned long are dropped.
    const uint32_t word = static_cast<uint32_t>(value);
    const bool ok = reg >= kFirstAuxRegister
                        ? core_->AuxRegWrite(static_cast<uint32_t>(reg - kFirstAuxRegister), word, 0)
                        : WriteCoreRegister(static_cast<uint32_t>(reg), word);
    return ok ? 1 : 0;
}

namespace {

// An auxiliary number that the plain register numbering (auxiliary registers from 64 on, in an
// int) can express.
bool IsAuxNumber(int reg) {
    // The upper limit keeps the later addition of kFirstAuxRegister from overflowing an int.
    return reg >= 0 && reg <= INT_MAX - Kestro_zorn_intf::kFirstAuxRegister;
}

} // namespace

int Kestro_zorn_intf::read_banked_reg(int bank, int reg, unsigned long* value) {
    if (value == nullptr)
        return 0;
    *value = 0;
    switch (bank) {
    case kBankCoreRegisters:
        // The range is checked here because read_reg would take 64 for auxiliary register 0.
        return reg >= 0 && reg < kFirstAuxRegister ? read_reg(reg, value) : 0;
    case kBankAuxRegisters:
        return IsAuxNumber(reg) ? read_reg(reg + kFirstAuxRegister, value) : 0;
    case kBankCallGraph:
        *value = reinterpret_cast<unsigned long>(static_cast<RAM4*>(call_graph_.get()));
        // The value just stored is the graph's address as a RAM4 pointer, to be cast back to that
        // same type. Ownership stays with call_graph_, and without a graph the value is 0.
        return call_graph_ != nullptr ? 1 : 0;
    case kBankPseudoCounters:
        return ReadPseudoRegister(reg, value);
    default:
        return 0;
    }
}

int Kestro_zorn_intf::write_banked_reg(int bank, int reg, unsigned long* value) {
    if (value == nullptr)
        return 0;
    switch (bank) {
    case kBankCoreRegisters:
        return reg >= 0 && reg < kFirstAuxRegister ? write_reg(reg, *value) : 0;
    case kBankAuxRegisters:
        return IsAuxNumber(reg) ? write_reg(reg + kFirstAuxRegister, *value) : 0;
    case kBankCallGraph:
        if (call_graph_ == nullptr)
            return 0;
        // Any write to this bank empties the graph; the register number and the value are not
        // looked at.
        call_graph_->Clear();
        return 1;
    case kBankPseudoCounters:
        return WritePseudoRegister(reg, value);
    default:
        return 0;
    }
}

int Kestro_zorn_intf::memory_size() {
    KLOG_DEBUG(0, "[ZORNINT] memory_size() called, returning 0x%08x", static_cast<uint32_t>(memory_size_));
    return memory_size_;
}

int Kestro_zorn_intf::set_memory_size(unsigned size) {
    // Only the number is recorded for memory_size to return; no memory is set up here.
    memory_size_ = static_cast<int>(size);
    KLOG_DEBUG(0, "[ZORNINT] set_memory_size() called with 0x%08x", size);
    return 1;
}

int Kestro_zorn_intf::instruction_trace_count() {
    return static_cast<int>(history_.get_count());
}

void Kestro_zorn_intf::get_instruction_traces(unsigned* out) {
    // No length is passed along, so the caller's array must have room for what history_ writes.
    if (out != nullptr)
        history_.get_history(out);
}

void Kestro_zorn_intf::receive_callback(ZORN_callback* callback) {
    callback_ = callback;
    // Cleared first, so that every early return below leaves no access object from an earlier
    // callback.
    access_ = nullptr;
    KLOG_DEBUG(0, "[ZORNINT] Received callback: %s", callback != nullptr ? "yes" : "no");
    DebuggerAccess* access = nullptr;
    // Older callbacks are not even asked: version 3 is kept in callback_ but yields no access
    // object.
    if (callback != nullptr && callback->version() >= kMinCallbackVersionWithAccess)
        access = callback->get_debugger_access();
    KLOG_DEBUG(0, "[ZORNINT] Got debugger access: %s", access != nullptr ? "yes" : "no");
    if (access == nullptr)
        return;
    const int version = access->version();
    KLOG_DEBUG(0, "[ZORNINT] debugger access v%d", version);
    // An access object of version 12 is told why and dropped, while 13 is kept. Without one,
    // Version prints through util::Os.
    if (version < kMinDebuggerAccessVersion) {
        access->print("Error: Debugger access too old ( %d < %d)\n", version, kMinDebuggerAccessVersion);
        return;
    }
    access_ = access;
}

void Kestro_zorn_intf::GetContext(ZornExIntContext* context) {
    if (context == nullptr)
        return;
    context->system = system_;
    context->sc_mode = item_->flags.sc_mode;
    // An id of 0 can also belong to a real system, so a caller must test context->system and not
    // the id.
    context->system_id = system_ != nullptr ? system_->id() : 0;
    context->module_id = module_id;
    context->core_index = system_core_index_;
}

void Kestro_zorn_intf::SetSCCallbacks(KESTRO_SC_callbacks* callbacks) {
    // Kept in any case, but handed to the core's context only in SystemC mode and once core_arch_
    // exists.
    sc_callbacks_ = callbacks;
    if (core_arch_ != nullptr && item_->flags.sc_mode)
        core_arch_->sc_context.SetCallbacks(callbacks);
}

void Kestro_zorn_intf::Version() {
    const char* stars = "********************";
    if (access_ != nullptr)
        access_->print("%s\n%s\nREV: %s\n%s\n", stars, util::version::GetCopyrightMessage(),
                       util::version::GetRevision(), stars);
    else
        util::Os::Print("%s\n%s\nREV: %s\n%s\n", stars, util::version::GetCopyrightMessage(),
                        util::version::GetRevision(), stars);
}

void Kestro_zorn_intf::PrintSimulationTime() {
    unsigned long long instructions = 0;
    double seconds = 0.0;
    if (core_ != nullptr) {
        if (const sys::cpu::pct::PerformanceCounters* counters = core_->performance_counters())
            instructions = counters->counters()[0] + counters->counters()[1];
        // Time spent on the host link is taken off the execution time, so the rate covers
        // simulation alone.
        seconds = ElapsedSeconds(core_context_, ioc::ContextItemId::kExecutionTime) -
                  ElapsedSeconds(core_context_, ioc::ContextItemId::kHostlinkTime);
    }
    // Guarded against a division by zero. For 50000000 instructions in 2 seconds the result is
    // 50000000 * 1e-6 / 2 = 25 MIPS.
    const double mips =
        instructions != 0 && seconds > 0.0 ? static_cast<double>(instructions) * 1e-6 / seconds : 0.0;
    util::Os::PrintErr("==============\n");
    util::Os::PrintErr("Executed total of %llu instructions in %0.6f seconds (%0.2f MIPS)\n", instructions,
                       seconds, mips);
    util::Os::PrintErr("==============\n");
}

} // namespace kestro::zornint

namespace {
// The ids get_ZORN_interface hands out.
std::atomic<uint64_t> next_zorn_id{0};
} // namespace

extern "C" ZORN* get_ZORN_interface_ex(uint64_t id) {
    return kestro::zornint::Kestro_zorn_intf::Create(id);
}

extern "C" ZORN* get_ZORN_interface() {
    // With KESTRO_MULTICORE every interface becomes a core of the one system of id 0.
    const char* multicore = getenv("KESTRO_MULTICORE");
    if (multicore != nullptr && kestro::util::strtoul(multicore) != 0) {
        // Id 0 is taken by the shared system, so a later call made without the variable starts at
        // 1.
        next_zorn_id.store(1);
        return get_ZORN_interface_ex(0);
    }
    // The old value is returned and the counter raised in one atomic step, so concurrent callers
    // get different ids: 0, then 1, and so on.
    return get_ZORN_interface_ex(next_zorn_id.fetch_add(1));
}
