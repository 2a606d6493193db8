/*
 * Puts a plug-in in front of a core's built-in memory unit: an address inside a range the plug-in
 * registered goes to the plug-in, the rest go to the wrapped unit. Configure must run first, since
 * it sets the core, the wrapped unit, the plug-in and the ranges that the other methods read. The
 * plug-in can translate an address, decline it, which hands it to the wrapped unit after all, or
 * refuse it. A refusal becomes an exception record in Translate and an encoded cause in Lookup.
 * Control and the auxiliary registers are left to the wrapped unit.
 */
#include "sys/cpu/mmu/ExtensionMemoryManagementUnit.h"

#include "arch/Components.h"
#include "arch/conf/IsaOptions.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/ext/ExtensionInterfaces.h"
#include "sys/cpu/ext/ExtensionManager.h"

namespace kestro::sys::cpu::mmu {

namespace {

// The plug-in's access codes by translation kind, and their names.
constexpr uint32_t mem_op_map[] = {0, 1, 2, 3};
constexpr const char* mep_op_str_tab[] = {"FETCH", "READ", "WRITE", "EXCH"};

// The mask keeps the index inside the four-entry table, whatever value the kind holds.
uint32_t AccessCode(const Translation& t) {
    return mem_op_map[t.kind & 3];
}

const char* AccessName(const Translation& t) {
    return mep_op_str_tab[t.kind & 3];
}

} // namespace

ExtensionMemoryManagementUnit::~ExtensionMemoryManagementUnit() {
    ranges_.clear();
}

void ExtensionMemoryManagementUnit::Configure(Processor* core) {
    KLOG_DEBUG(2, "[MMU-EXT] Configuring Memory Management Unit Extension");
    if (core == nullptr) {
        return;
    }
    if (core == core_) {
        // A core reset: the wrapped unit starts again too; the plug-in and its ranges stay.
        if (wrapped_ != nullptr) {
            wrapped_->Configure(core);
        }
        return;
    }
    // The old wrapped unit is destroyed while core_ still names the core it served, before the new
    // core is asked for its unit.
    wrapped_.reset();
    core_ = core;
    // wrapped_ owns the unit returned here and deletes it at the next change of core.
    wrapped_.reset(core->InstallMemoryUnit(this));
    const ExtensionManager* extensions = core->units().extensions;
    // The extension manager's interface has precedence; the ISA options serve when there is no
    // manager or it offers none. plugin_ may end up null, and then every translation goes to the
    // wrapped unit.
    plugin_ = extensions != nullptr && extensions->GetMmuApi() != nullptr
                  ? extensions->GetMmuApi()
                  : core->isa_options().extensions.GetExtensionMemoryManagementUnit();
    // Ranges of an earlier plug-in would send their addresses to the new one and could block its
    // registrations, so they go first.
    ClearAddressRanges();
    RegisterAddressRanges();
}

bool ExtensionMemoryManagementUnit::Control(uint32_t value) {
    return wrapped_ != nullptr && wrapped_->Control(value);
}

void ExtensionMemoryManagementUnit::ClearAddressRanges() {
    KLOG_DEBUG(2, "[MMU-EXT] Clearing extension address ranges.");
    ranges_.clear();
}

// A range that fails a check is logged and skipped while the others are still registered. The
// result is true even then, and also when there is no plug-in or no list.
bool ExtensionMemoryManagementUnit::RegisterAddressRanges() {
    KLOG_DEBUG(2, "[MMU-EXT] BEGIN registering extension address ranges.");
    const EiaMmuRanges* list = plugin_ != nullptr ? plugin_->get_address_ranges() : nullptr;
    // Without architecture data the page size falls back to 1 << 13, which is 8192 bytes.
    const uint32_t page_size = core_ != nullptr && core_->core_arch() != nullptr
                                   ? 1u << core_->core_arch()->page.page_size_log2
                                   : 1u << 13;
    if (list != nullptr && list->ranges != nullptr) {
        for (uint32_t i = 0; i < list->count; ++i) {
            const Range range{list->ranges[i].first, list->ranges[i].last};
            // Both ends belong to the range. Equal ends are turned down too, as they would cover a
            // single byte.
            if (range.first >= range.last) {
                KLOG_ERROR(
                    "[MMU-EXT] Registration of range [0x%08x,0x%08x] failed: range end is smaller than range "
                    "begin.",
                    range.first, range.last);
                continue;
            }
            // The range must start on a page boundary and span whole pages. With 0x2000-byte
            // pages, [0x4000,0x7FFF] has length 0x4000 and passes, while [0x4000,0x7000] has
            // length 0x3001 and fails.
            if (range.first % page_size != 0 || (range.last - range.first + 1) % page_size != 0) {
                KLOG_ERROR(
                    "[MMU-EXT] Registration of range [0x%08x,0x%08x] failed: range does not cover a page.",
                    range.first, range.last);
                continue;
            }
            // The earlier registration wins: the new range is dropped and the one already held
            // stays as it is.
            const auto existing = ranges_.find(range);
            if (existing != ranges_.end()) {
                KLOG_ERROR(
                    "[MMU-EXT] Registration of range [0x%08x,0x%08x] failed: range overlaps with existing "
                    "range [0x%08x,0x%08x].",
                    range.first, range.last, existing->first, existing->last);
                continue;
            }
            ranges_.insert(range);
            KLOG_INFO("[MMU-EXT] Registered range [0x%08x,0x%08x]", range.first, range.last);
        }
    }
    KLOG_DEBUG(2, "[MMU-EXT] END registering extension address ranges.");
    return true;
}

// Turns a refusal into the core's exception record. It only fills the record; entering the handler
// is left to the caller's side. A nonzero vector in the extension state means the plug-in
// described the fault itself.
void ExtensionMemoryManagementUnit::RecordFault(const Translation& t) {
    ExtensionState& state = core_->units().extensions->GetExtensionState();
    exc::Exception& exception = core_->exception();
    if (state.vector == 0) {
        // The plug-in refused without saying why: the access's protection violation, so that
        // the program enters a handler instead of the reset vector.
        static constexpr exc::ExceptionCauseEnum kCauses[] = {
            exc::ExceptionCauseEnum::FetchProtectionViolation, exc::ExceptionCauseEnum::LoadTLBfault,
            exc::ExceptionCauseEnum::StoreTLBfault, exc::ExceptionCauseEnum::ExTLBfault};
        exception.Vector(exc::ExceptionVectorEnum::ProtectionViolation)
            ->Cause(kCauses[t.kind & 3])
            ->Param(exc::ExceptionParamEnum::Zero);
        // A refused fetch leaves efa and eret as they were; only data accesses set them.
        if (t.kind != Translation::kFetch) {
            exception.efa = t.virtual_address;
            exception.eret = core_->state().pc;
        }
        return;
    }
    exception.vector_number = state.vector;
    exception.cause_number = state.cause;
    exception.param_number = state.param;
    if (t.kind != Translation::kFetch) {
        exception.efa = state.efa;
        // Bit 0 is cleared from the plug-in's return address, so 0x1001 is stored as 0x1000.
        exception.eret = state.eret & ~1u;
    }
}

uint32_t ExtensionMemoryManagementUnit::Translate(Translation* t) {
    KLOG_DEBUG(2, "[MMU-EXT] TX-%s vaddr:0x%08x", AccessName(*t), t->virtual_address);
    if (plugin_ == nullptr || !InRange(t->virtual_address)) {
        return wrapped_ != nullptr ? wrapped_->Translate(t) : kTranslationFailed;
    }
    unsigned paddr = 0;
    const int result = plugin_->translate(t->virtual_address, &paddr, AccessCode(*t));
    if (result == kEiaMmuTranslated) {
        t->physical_address = paddr;
        return kTranslationDone;
    }
    if (result == kEiaMmuNotHandled) {
        // Bit 1 of the wrapped unit's outcome is dropped on this route, whereas the direct forward
        // above passes the outcome on unchanged.
        const uint32_t outcome = wrapped_ != nullptr ? wrapped_->Translate(t) & ~2u : kTranslationFailed;
        KLOG_DEBUG(2, "[MMU-EXT] FWD-TX-%s vaddr:0x%08x paddr:0x%08x", AccessName(*t), t->virtual_address,
                   static_cast<uint32_t>(t->physical_address));
        return outcome;
    }
    // Any result other than translated or not handled counts as a refusal.
    RecordFault(*t);
    return kTranslationFailed;
}

// The second half is translated whatever the first gave, and its outcome is the return value. A
// failure of the first half shows in outcome[0].
uint32_t ExtensionMemoryManagementUnit::Translate(TranslationPair* pair) {
    pair->outcome[0] = Translate(&pair->first);
    pair->second.mode |= kTranslationFollowUp;
    pair->outcome[1] = Translate(&pair->second);
    return pair->outcome[1];
}

// Asks the same question as Translate without filling the core's exception record: 0 means
// allowed, anything else is the encoded cause. It calls the plug-in's probe, not its translate.
uint32_t ExtensionMemoryManagementUnit::Lookup(Translation* t) const {
    if (plugin_ == nullptr || !InRange(t->virtual_address)) {
        return wrapped_ != nullptr ? wrapped_->Lookup(t) : 0;
    }
    unsigned paddr = 0;
    const int result = plugin_->probe(t->virtual_address, &paddr, AccessCode(*t));
    if (result == kEiaMmuTranslated) {
        t->physical_address = paddr;
        return 0;
    }
    if (result == kEiaMmuNotHandled) {
        return wrapped_ != nullptr ? wrapped_->Lookup(t) : 0;
    }
    ExtensionState& state = core_->units().extensions->GetExtensionState();
    // Packs the three numbers into one word: vector 6, cause 2 and parameter 4 give 0x060204.
    uint32_t ecr = uint32_t{state.vector} << 16 | uint32_t{state.cause} << 8 | state.param;
    if (ecr == 0) {
        // A refusal must not read as allowed.
        ecr = core_->exception().GetEcrEncoding(exc::ExceptionVectorEnum::ProtectionViolation,
                                                exc::ExceptionCauseEnum::LoadTLBfault,
                                                exc::ExceptionParamEnum::Zero);
    }
    // The state is cleared only after it has been read into ecr. Left in place, the cause of this
    // probe could be taken for that of a later refusal.
    state.ClearException();
    return ecr;
}

bool ExtensionMemoryManagementUnit::aux_reg_write(uint32_t number, uint32_t value) {
    KLOG_INFO("[MMU-EXT] AUX_REG_WRITE");
    return wrapped_ != nullptr && wrapped_->aux_reg_write(number, value);
}

bool ExtensionMemoryManagementUnit::aux_reg_read(uint32_t number, uint32_t* value) {
    KLOG_INFO("[MMU-EXT] AUX_REG_READ");
    return wrapped_ != nullptr && wrapped_->aux_reg_read(number, value);
}

// The factory's core argument is ignored because the unit learns its core in Configure.
void RegisterExtensionMmu() {
    MemoryUnitInterface::GetFactory()->Register(
        MemoryUnitInterface::kExtensionMmu,
        [](Processor*) -> MemoryUnitInterface* { return new ExtensionMemoryManagementUnit(); });
}

} // namespace kestro::sys::cpu::mmu
