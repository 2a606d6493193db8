/*
 * Puts a host-facing layer over one Kestro_zorn_intf: it loads settings and programs, raises
 * interrupts, accesses memory and runs the core in slices. The usual order is init or init_ex,
 * prepare_for_simulation, download, then repeated simulate calls. Requests such as reset and
 * restart_from_halted only set flags, which the next simulate call carries out. Methods that need
 * a core fetch it through Core() and return a neutral result while none has been built. The object
 * owns the inner interface and releases both in destroy.
 */
#include "api/zorn/KestroZornEx.h"

#include <sched.h>

#include <atomic>
#include <cstring>

#include "api/zorn/KestroZornIntf.h"
#include "api/zorn/ipts/IptObjects.h"
#include "arch/TcfConfiguration.h"
#include "ipt/IPTManager.h"
#include "log/Logger.h"
#include "sc/ScCallbacks.h"
#include "sys/System.h"
#include "sys/connect/Connect.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "sys/cpu/map/MemoryMapInterface.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "util/Arguments.h"
#include "util/Number.h"
#include "util/Os.h"
#include "util/Property.h"

namespace kestro::zornint {

using arch::conf::IsaOptions;
using sys::cpu::Processor;

namespace {

enum DownloadFormat : int {
    kFormatElf = 0,
    kFormatHex = 1,
    kFormatBinary = 2,
};

enum InterruptKind : int {
    kInterruptCore = 1,
    kInterruptInterconnect = 2,
};

constexpr int kPendingActionEvent = 0;

// A block must stay inside the 32-bit address space, and its length is the int result.
bool FitsTheCore(unsigned address, unsigned length) {
    // The subtraction cannot overflow, whereas address + length could wrap and look small. At
    // address 0xFFFFFFF0 it leaves 0xF, so 15 bytes pass and 16 are refused.
    return length <= 0xFFFFFFFFu - address && length <= 0x7FFFFFFFu;
}

// The value of a property text: 0 when absent.
uint32_t Number(const char* value) {
    return value != nullptr ? util::strtoul(value) : 0;
}

} // namespace

KESTRO_ZORN_EX_impl::KESTRO_ZORN_EX_impl(Kestro_zorn_intf* zorn)
    : zorn_(zorn), logger_(log::Logger::GetInstance()) {}

// Covers a deletion that did not go through destroy, which has already cleared zorn_ by the time
// it gets here.
KESTRO_ZORN_EX_impl::~KESTRO_ZORN_EX_impl() {
    if (zorn_ != nullptr)
        zorn_->destroy();
}

Processor* KESTRO_ZORN_EX_impl::Core() const {
    return zorn_ != nullptr ? zorn_->core() : nullptr;
}

// Stops the core first, then releases the handed-out objects and last the inner interface. The
// object deletes itself at the end, so the caller must not touch it afterwards.
void KESTRO_ZORN_EX_impl::destroy() {
    if (Processor* core = Core())
        core->SimulationStopped();
    simulating_ = 0;
    if (ipts_ != nullptr) {
        for (KESTRO_IPT_entry& entry : ipt_entries_) {
            // Entries with an id outside 1 to 15 are not destroyed here, but their pointers are
            // cleared like the others.
            if (entry.id >= 1 && entry.id <= 15 && entry.ipt != nullptr)
                entry.ipt->destroy();
            entry.ipt = nullptr;
        }
        ipts_ = nullptr;
    }
    if (zorn_ != nullptr)
        zorn_->destroy();
    zorn_ = nullptr;
    context_.system = nullptr;
    // The entry points hand the object out; destroy is its release.
    delete this;
}

ZORN* KESTRO_ZORN_EX_impl::get_zorn() {
    return zorn_;
}

// The result is a set of bits: bit 0 says the property was handled, and bit 1 carries the answer
// of a query. Names not recognised here go on to the inner interface.
int KESTRO_ZORN_EX_impl::process_property(const char* name, const char* value) {
    if (name == nullptr || zorn_ == nullptr)
        return 0;
    const uint32_t number = Number(value);
    if (strcmp(name, "version") == 0) {
        const std::string stars(74, '*');
        util::Os::Print("%s\n%s: %s\n%s\n", stars.c_str(), id(), zorn_->id(), stars.c_str());
        return 1;
    }
    // 3 is handled plus yes, 1 is handled plus no. Without SystemC mode or without callbacks the
    // answer is no.
    if (strcmp(name, "query_at_suspension_point") == 0)
        return sc_mode_ && callbacks_ != nullptr && callbacks_->query_at_suspension_point() != 0 ? 3 : 1;
    if (strcmp(name, "kestro_sc_mode") == 0) {
        // The mode is fixed once the system exists; a later change is accepted and has no effect.
        if (zorn_->system() == nullptr)
            sc_mode_ = number != 0;
        return 1;
    }
    if (strcmp(name, "kestro_reinitialize_iccm_on_reset") == 0) {
        reinit_iccm_on_reset_ = number != 0;
        return 1;
    }
    if (strcmp(name, "kestro_reinitialize_dccm_on_reset") == 0) {
        reinit_dccm_on_reset_ = number != 0;
        return 1;
    }
    if (strcmp(name, "kestro_yield_at_quantum_boundary") == 0) {
        yield_at_quantum_ = number != 0;
        return 1;
    }
    return zorn_->process_property(name, value);
}

// Kept here for the calls this class makes itself and passed on for those made by the simulator.
// Null withdraws the callbacks.
void KESTRO_ZORN_EX_impl::receive_callbacks(KESTRO_SC_callbacks* callbacks) {
    callbacks_ = callbacks;
    if (zorn_ != nullptr)
        zorn_->SetSCCallbacks(callbacks);
}

KESTRO_IPT_list* KESTRO_ZORN_EX_impl::available_ipts() {
    if (ipts_ == nullptr) {
        // Built once: a host that asks again gets the same objects and records.
        if (ipt_objects_.empty()) {
            std::vector<IptEntry> built = BuildIpts(this);
            uint32_t count = 0;
            for (IptEntry& entry : built) {
                // The entry array has room for kMaxIpts records, so further objects are not
                // listed.
                if (count == kMaxIpts)
                    break;
                ipt_entries_[count] = {entry.id, entry.object->ipt()};
                ipt_objects_.push_back(std::move(entry.object));
                ++count;
            }
        }
        uint32_t listed = 0;
        // Only entries with an object are listed, packed without gaps, because readers stop at the
        // first null pointer.
        for (KESTRO_IPT_entry& entry : ipt_entries_) {
            if (entry.ipt != nullptr)
                ipt_entry_list_[listed++] = &entry;
        }
        // Ends the list. The pointer array therefore needs one slot more than the number of listed
        // entries.
        ipt_entry_list_[listed] = nullptr;
        ipt_list_.version = 1;
        ipt_list_.entries = ipt_entry_list_;
        ipts_ = &ipt_list_;
    }
    return ipts_;
}

void KESTRO_ZORN_EX_impl::ApplyFileProperty(const char* name, const char* value) {
    // An empty value in a file is passed on as no value at all. Only bit 0 of the result matters
    // here, since a query may return 3.
    const int result = process_property(name, value != nullptr && value[0] != '\0' ? value : nullptr);
    if ((result & 1) == 0)
        util::Os::Print("%s: WARNING: Unhandled property: %s\n", id(), name);
}

int KESTRO_ZORN_EX_impl::init(int skip, const char* properties_file) {
    return init_ex(skip, properties_file, nullptr);
}

// Applies the tools configuration file first and the properties file second, so for a setting that
// simply replaces its value the properties file wins. A file that cannot be read gives a warning,
// and the result is 1 on every path.
int KESTRO_ZORN_EX_impl::init_ex(int skip, const char* properties_file, const char* tcf_file) {
    if (zorn_ == nullptr)
        return 1;
    // Done before the skip test, so the mode and the callbacks reach the inner interface even when
    // the files are skipped. They must be there before the system is built.
    if (sc_mode_) {
        zorn_->process_property("kestro_sc_mode", "1");
        zorn_->SetSCCallbacks(callbacks_);
    }
    if (skip != 0)
        return 1;
    if (tcf_file != nullptr && tcf_file[0] != '\0') {
        arch::TcfConfiguration tcf;
        if (tcf.Parse(tcf_file)) {
            util::Os::Print("%s: Initializing from tools configuration file %s\n", id(), tcf_file);
            for (const util::Property& property : tcf.properties)
                ApplyFileProperty(property.name.c_str(), property.value.c_str());
        } else {
            util::Os::Print("%s: WARNING: Could not initialize from tools configuration file %s: %s\n", id(),
                            tcf_file, tcf.error);
        }
    }
    if (properties_file != nullptr && properties_file[0] != '\0') {
        std::vector<util::Property> properties;
        if (util::parse_prop_file(properties_file, &properties)) {
            util::Os::Print("%s: Initializing from properties file %s\n", id(), properties_file);
            for (const util::Property& property : properties)
                ApplyFileProperty(property.name.c_str(), property.value.c_str());
        } else {
            util::Os::Print("%s: WARNING: Could not initialize from properties file %s\n", id(),
                            properties_file);
        }
    }
    if (sc_mode_ && callbacks_ != nullptr)
        callbacks_->initialized();
    return 1;
}

// With wait_only 0 this call builds or resets the system itself; otherwise it waits until somebody
// else has. Returns 0 when the build fails or the SystemC mode does not match.
int KESTRO_ZORN_EX_impl::prepare_for_simulation(int wait_only) {
    if (zorn_ == nullptr)
        return 0;
    if (wait_only == 0) {
        if (zorn_->prepare_for_new_program(1) == 0)
            return 0;
        // There is no separate download phase to wait for, so the state that
        // prepare_for_new_program opened is closed at once.
        zorn_->process_property("download_complete", "1");
    }
    // Another party builds the system when the argument is non-zero.
    while (!zorn_->IsInitialized())
        sched_yield();
    zorn_->GetContext(&context_);
    // SystemC mode was asked for here but the built system runs without it. The callbacks are
    // withdrawn, so that nothing calls into the host afterwards.
    if (sc_mode_ && context_.sc_mode == 0) {
        receive_callbacks(nullptr);
        return 0;
    }
    // Forgets the counters of an earlier preparation. If the context offers none,
    // get_number_of_executed_instructions falls back to those of the core.
    counters_ = nullptr;
    if (ioc::Context* core_context = zorn_->core_context()) {
        ioc::ContextItemInterface* item = core_context->get_item(ioc::ContextItemId::kPerformanceCounters);
        // The type is checked before the static_cast, which would accept an item of any kind.
        if (item != nullptr && item->get_type() == ioc::ContextItemInterface::kTypePerformanceCounters)
            counters_ = static_cast<sys::cpu::pct::PerformanceCounters*>(item);
    }
    // simulate sets the period for each slice, so a value from a property must not remain.
    zorn_->sim_options()->sim_period = 0;
    return 1;
}

// argv[0] is the file to load, and the whole vector becomes the program's arguments. The loaders
// return 0 for success, while this method returns 1.
int KESTRO_ZORN_EX_impl::download(int argc, char** argv, unsigned offset, int format) {
    sys::System* system = zorn_ != nullptr ? zorn_->system() : nullptr;
    Processor* core = Core();
    if (system == nullptr || core == nullptr) {
        util::Os::Print("Download failed: simulator not initialized\n");
        return 0;
    }
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr) {
        util::Os::Print("Download failed: no file name specified\n");
        return 0;
    }
    if (offset != 0)
        util::Os::Print("Download offset not supported, defaulting to offset 0\n");
    const char* path = argv[0];
    int result = 0;
    switch (format) {
    case kFormatElf:
        result = system->LoadElfBinary(zorn_->system_core_index(), path);
        break;
    case kFormatHex:
        result = system->LoadHexBinary(path);
        break;
    case kFormatBinary:
        result = system->LoadImgBinary(path);
        break;
    default:
        util::Os::Print("Unknown or unsupported object format\n");
        // Sends an unknown format through the same failure path as a loader error.
        result = -1;
        break;
    }
    if (result != 0) {
        util::Os::Print("Download of \"%s\" failed\n", path);
        return 0;
    }
    // A null entry ends the arguments: the stack set-up reads every text it is given.
    int count = 0;
    while (count < argc && argv[count] != nullptr)
        ++count;
    // The arguments are set before the stack is built, because the stack set-up is given the
    // core's own copy of the pointer.
    core->SetArguments(new util::Arguments(count, argv));
    system->SetupSimulatedStack(*core->arguments());
    return 1;
}

// Raises a line of the core's interrupt unit or of the interconnect, chosen by kind. Returns 1
// only when the unit exists and takes the request; an unknown kind gives 0.
int KESTRO_ZORN_EX_impl::assert_interrupt(int kind, unsigned line) {
    Processor* core = Core();
    if (core == nullptr)
        return 0;
    KLOG_DEBUG(3, "[ZORNEXINT] Assert interrupt %d, module %d", static_cast<int>(line), kind);
    if (kind == kInterruptCore) {
        sys::cpu::irq::InterruptInterface* interrupts = core->units().interrupts;
        // The test for an external line comes first, so an internal interrupt number is refused
        // without being asserted.
        return interrupts != nullptr && interrupts->IsExternalInterrupt(line) &&
                       interrupts->AssertInterrupt(line)
                   ? 1
                   : 0;
    }
    if (kind == kInterruptInterconnect) {
        // The system needs no null test here: core and system are bound together, and the core was
        // found above.
        sys::connect::Connect* link = zorn_->system()->interconnect();
        return link != nullptr && link->AssertExternalInterrupt(line) ? 1 : 0;
    }
    return 0;
}

// The counterpart of assert_interrupt, with the same kinds, checks and results.
int KESTRO_ZORN_EX_impl::rescind_interrupt(int kind, unsigned line) {
    Processor* core = Core();
    if (core == nullptr)
        return 0;
    KLOG_DEBUG(3, "[ZORNEXINT] Rescind interrupt %d, module %d", static_cast<int>(line), kind);
    if (kind == kInterruptCore) {
        sys::cpu::irq::InterruptInterface* interrupts = core->units().interrupts;
        return interrupts != nullptr && interrupts->IsExternalInterrupt(line) &&
                       interrupts->RescindInterrupt(line)
                   ? 1
                   : 0;
    }
    if (kind == kInterruptInterconnect) {
        sys::connect::Connect* link = zorn_->system()->interconnect();
        return link != nullptr && link->RescindExternalInterrupt(line) ? 1 : 0;
    }
    return 0;
}

// Only records the request; simulate performs the reset on its next call. The posted stop asks a
// slice that is still running to return.
void KESTRO_ZORN_EX_impl::reset() {
    if (Processor* core = Core()) {
        reset_pending_ = 1;
        // The reset replaces a restart requested earlier.
        restart_pending_ = 0;
        core->PostPendingActions(sys::cpu::kPendingStop);
    }
}

// Takes effect in the next simulate call, before its test for a halted core.
void KESTRO_ZORN_EX_impl::restart_from_halted() {
    if (Core() != nullptr)
        restart_pending_ = 1;
}

// Adds the interpreted, native and other instruction counts. simulate takes the difference of two
// such totals to get the length of a slice.
uint64_t KESTRO_ZORN_EX_impl::get_number_of_executed_instructions() {
    Processor* core = Core();
    if (core == nullptr)
        return 0;
    const sys::cpu::pct::PerformanceCounters* counters =
        counters_ != nullptr ? counters_ : core->performance_counters();
    if (counters == nullptr)
        return 0;
    const uint64_t* c = counters->counters();
    return c[sys::cpu::pct::PerformanceCounters::kInterpretedInstructions] +
           c[sys::cpu::pct::PerformanceCounters::kNativeInstructions] +
           c[sys::cpu::pct::PerformanceCounters::kOtherInstructions];
}

void KESTRO_ZORN_EX_impl::set_simulation_loop_interrupt() {
    if (Processor* core = Core())
        core->PostPendingActions(sys::cpu::kPendingStop);
}

sys::cpu::ExtensionRegisterImpl* KESTRO_ZORN_EX_impl::get_extension_registrar() {
    return zorn_ != nullptr ? zorn_->GetExtensionRegistrar() : nullptr;
}

// The family is a setting of the inner interface; until a core exists a fixed name is returned
// instead.
const char* KESTRO_ZORN_EX_impl::get_isa_name() {
    if (Core() == nullptr)
        return "ZORN";
    return zorn_->isa_options().FamilyName();
}

void KESTRO_ZORN_EX_impl::set_pending_action(int kind) {
    Processor* core = Core();
    if (core == nullptr)
        return;
    if (kind == kPendingActionEvent)
        core->PostPendingActions(sys::cpu::kPendingDebugReturn);
    else
        util::Os::Print("Unknown or unsupported PendingActionType\n");
}

// Returns the full length or 0, so a block that fails part of the way is reported as not read. A
// length of 0 also gives 0.
int KESTRO_ZORN_EX_impl::read_mem(unsigned address, void* buffer, unsigned length, unsigned) {
    Processor* core = Core();
    if (core == nullptr || buffer == nullptr || !FitsTheCore(address, length))
        return 0;
    return core->ReadBlock(address, length, static_cast<uint8_t*>(buffer), 0) ? static_cast<int>(length) : 0;
}

int KESTRO_ZORN_EX_impl::write_mem(unsigned address, void* buffer, unsigned length, unsigned) {
    Processor* core = Core();
    if (core == nullptr || buffer == nullptr || !FitsTheCore(address, length))
        return 0;
    return core->WriteBlock(address, length, static_cast<const uint8_t*>(buffer), 0)
               ? static_cast<int>(length)
               : 0;
}

// Reaches the handlers only in SystemC mode and only while some event handler is active.
void KESTRO_ZORN_EX_impl::RaiseScHaltEvent(Processor* core) {
    if (!sc_mode_)
        return;
    ipt::IPTManager* manager = core->ipt_manager();
    if (manager != nullptr && (manager->active_kinds() & ipt::IPTManager::kEventActive) != 0)
        manager->notify_event_ipt_handlers(ipt::kEventIPTCoreHaltedSystemC);
}

// Runs one slice and returns 1 when the core is halted, otherwise 0. A pending reset is handled
// first, then a restart, and only then are instructions run. The number run goes to executed when
// that is not null, and is 0 on the early returns.
int KESTRO_ZORN_EX_impl::simulate(int period, uint32_t* executed, int flag) {
    if (executed != nullptr)
        *executed = 0;
    Processor* core = Core();
    sys::System* system = zorn_ != nullptr ? zorn_->system() : nullptr;
    if (core == nullptr || system == nullptr) {
        // Yields here too, so a host that polls before the system exists does not keep the
        // processor from other threads.
        if (yield_at_quantum_)
            sched_yield();
        return 0;
    }
    const uint32_t index = zorn_->system_core_index();
    // A reset takes up the whole call: it returns the state after the reset and runs no
    // instruction.
    if (reset_pending_) {
        // Remembered so that the halt event is raised only if the reset itself brings the core to
        // a halt.
        const bool was_halted = core->state().H != 0;
        if (sys::cpu::map::MemoryMapInterface* map = core->units().memory_map) {
            sys::cpu::map::MemoryMapInterface::Action action;
            if (reinit_iccm_on_reset_) {
                action.kind = sys::cpu::map::MemoryMapInterface::kActionRecreateIccm;
                map->DoAction(action);
            }
            if (reinit_dccm_on_reset_) {
                action.kind = sys::cpu::map::MemoryMapInterface::kActionRecreateDccm;
                map->DoAction(action);
            }
        }
        core->Reset();
        const bool halted = core->state().H != 0;
        if (!was_halted && halted)
            RaiseScHaltEvent(core);
        reset_pending_ = 0;
        KLOG_DEBUG(4, "[ZORNEXINT] simulate: reset core %d", static_cast<int>(index));
        return halted ? 1 : 0;
    }
    // Unlike a reset, a restart goes on into the slice. It must come before the halt test below,
    // which would otherwise return at once.
    if (restart_pending_) {
        core->RestartFromHalted();
        restart_pending_ = 0;
        KLOG_DEBUG(4, "[ZORNEXINT] simulate: restart core %d", static_cast<int>(index));
    }
    if (core->state().H != 0)
        return 1;
    KLOG_DEBUG(4, "[ZORNEXINT] simulate: core %d, period: %d", static_cast<int>(index), period);
    const uint64_t start = get_number_of_executed_instructions();
    simulating_ = 1;
    // Drops a stop posted before this slice, for example by reset or
    // set_simulation_loop_interrupt, so that only a stop posted during the run applies to it.
    sys::cpu::ClearPendingAction(&core->state(), sys::cpu::kPendingStop);
    sys::cpu::irq::InterruptInterface* interrupts = core->units().interrupts;
    // An interrupt that became ready between two slices is posted again, so this one notices it.
    if (interrupts != nullptr && interrupts->WillInterruptBeTaken())
        core->PostPendingActions(sys::cpu::kPendingInterrupt);
    if (zorn_->IsStepping()) {
        system->Step(index);
        core->SimulationStopped();
    } else {
        arch::conf::SimOptions* sim = zorn_->sim_options();
        // A period of 0 or less, or a forced step, runs one instruction.
        if (period <= 0 || flag != 0) {
            sim->sim_period = 1;
            sim->force_interpreter = flag != 0;
        } else {
            sim->sim_period = static_cast<uint32_t>(period);
        }
        system->Simulate(index);
    }
    simulating_ = 0;
    const uint32_t count = static_cast<uint32_t>(get_number_of_executed_instructions() - start);
    if (executed != nullptr)
        *executed = count;
    const bool halted = core->state().H != 0;
    if (yield_at_quantum_)
        sched_yield();
    // The core was not halted when the slice began, so a halt seen here is new and is reported
    // once.
    if (halted)
        RaiseScHaltEvent(core);
    KLOG_DEBUG(4, "[ZORNEXINT] simulate done: core %d, instr: %d", static_cast<int>(index),
               static_cast<int>(count));
    return halted ? 1 : 0;
}

} // namespace kestro::zornint

namespace {
// The ids get_KESTRO_ZORN_EX_interface hands out; separate from those of get_ZORN_interface.
std::atomic<uint64_t> next_ex_id{0};
} // namespace

extern "C" KESTRO_ZORN_EX* get_KESTRO_ZORN_EX_interface_ex(int id) {
    // The id goes through uint32_t before it is widened, so -1 becomes 0xFFFFFFFF and is not
    // sign-extended to 64 bits.
    auto* zorn = static_cast<kestro::zornint::Kestro_zorn_intf*>(
        get_ZORN_interface_ex(static_cast<uint64_t>(static_cast<uint32_t>(id))));
    return new kestro::zornint::KESTRO_ZORN_EX_impl(zorn);
}

extern "C" KESTRO_ZORN_EX* get_KESTRO_ZORN_EX_interface() {
    // Each call takes the next number, starting at 0, and the atomic counter keeps two threads
    // from getting the same one.
    auto* zorn =
        static_cast<kestro::zornint::Kestro_zorn_intf*>(get_ZORN_interface_ex(next_ex_id.fetch_add(1)));
    return new kestro::zornint::KESTRO_ZORN_EX_impl(zorn);
}
