/*
 * Passes target accesses on to the SystemC callbacks of the host. Configure must run first, as it
 * fetches the callbacks for a system or a core. Fetch, Read and Write then each hand their own
 * route to Forward, which picks one callback of the route by the transaction's flags and turns its
 * answer into the device's result.
 */
#include "mem/mmap/IODeviceSC.h"

#include "log/Logger.h"
#include "mem/mmap/SystemCHostsInterface.h"
#include "sc/ScCallbacks.h"

namespace kestro::mem::mmap {

namespace {

// Transaction flags: a debugger's access, tested first, and an atomic exchange's access.
constexpr uint32_t kDebuggerAccess = 0x2;
constexpr uint32_t kExchange = 0x1;

using C = KESTRO_SC_callbacks;
// The entries stand in the order debugger, exchange, plain. Pointers to members let one Forward
// serve all three kinds of access.
constexpr IODeviceSC::Route kReadRoute = {&C::debug_read, &C::exchange_read, &C::read};
constexpr IODeviceSC::Route kWriteRoute = {&C::debug_write, &C::exchange_write, &C::write};
// A fetch has no exchange form, so both slots name the same callback and the flag makes no
// difference.
constexpr IODeviceSC::Route kFetchRoute = {&C::debug_fetch, &C::fetch, &C::fetch};

} // namespace

const std::string IODeviceSC::kDevId = "sc_bridge";

IODeviceSC::IODeviceSC(SystemCHostsInterface* hosts) : hosts_(hosts) {}

void IODeviceSC::Configure(simContext__* system) {
    system_ = system;
    if (hosts_ == nullptr)
        return;
    KLOG(log::kLevelDebug0, "Configuring System level IODeviceSC for System %d",
         static_cast<int>(hosts_->GetSystemId()));
    // Null stands for no particular core; System::GetSCCallbacks then answers with those of core
    // 0.
    callbacks_ = hosts_->GetSCCallbacks(nullptr);
}

void IODeviceSC::Configure(cpuContext__* core) {
    if (hosts_ == nullptr)
        return;
    // Only the core's handle is given here, so the system's comes from the hosts.
    system_ = hosts_->GetSystemHandle();
    KLOG(log::kLevelDebug0, "Configuring CPU level IODeviceSC for System %d, CPU %d",
         static_cast<int>(hosts_->GetSystemId()), static_cast<int>(hosts_->GetCoreNumber(core)));
    callbacks_ = hosts_->GetSCCallbacks(core);
}

int IODeviceSC::ProcessProperty(const char* name, const char* value) {
    return ProcessRangeProperty(name, value, &begin_, &end_);
}

uint32_t IODeviceSC::Forward(const Route& route, Transaction<DefaultTransaction>& transaction) {
    // Never registered without callbacks, so no access should arrive; refuse one that does.
    if (callbacks_ == nullptr)
        return 1;
    // The callbacks take the address as two halves: 0x123456789 becomes low 0x23456789 and high
    // 0x1.
    const auto low = static_cast<uint32_t>(transaction.address);
    const auto high = static_cast<uint32_t>(transaction.address >> 32);
    if ((transaction.flags & kDebuggerAccess) != 0) {
        // A debugger's access succeeds whatever the host answers.
        (callbacks_->*route.debugger)(low, high, transaction.data, transaction.size);
        return 0;
    }
    const Callback callback = (transaction.flags & kExchange) != 0 ? route.exchange : route.plain;
    // The two conventions are opposite: a callback answers nonzero for success, a device returns 0
    // for it.
    return (callbacks_->*callback)(low, high, transaction.data, transaction.size) != 0 ? 0 : 1;
}

uint32_t IODeviceSC::Fetch(Transaction<DefaultTransaction>& transaction) {
    return Forward(kFetchRoute, transaction);
}

uint32_t IODeviceSC::Read(Transaction<DefaultTransaction>& transaction) {
    return Forward(kReadRoute, transaction);
}

uint32_t IODeviceSC::Write(Transaction<DefaultTransaction>& transaction) {
    return Forward(kWriteRoute, transaction);
}

uint32_t IODeviceSC::Write(Transaction<TransformTransaction>& transaction) {
    Transaction<DefaultTransaction> plain;
    plain.address = transaction.address;
    plain.size = transaction.size;
    plain.data = transaction.data;
    return Write(plain);
}

} // namespace kestro::mem::mmap
