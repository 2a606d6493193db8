// The debugger aids that every preparation re-initialises: profiling counters, the instruction
// history, the pseudo counter registers and the call graph.

#include "api/zorn/KestroZornIntf.h"
#include "log/Logger.h"

namespace kestro::zornint {

void Kestro_zorn_intf::InitDebuggerAids() {
    KLOG_DEBUG(0, "[ZORNINT] Initialize profile counters");
    // The profiling counters are bound to the core's histograms here once they exist; the
    // choice of enabled counters follows.
    if (item_->flags.sc_mode || access_ != nullptr)
        ConfigureProfCounters();
    KLOG_DEBUG(0, "[ZORNINT] Initialize instruction history");
    history_.clear();
    KLOG_DEBUG(0, "[ZORNINT] Initialize pseudo regs");
    KLOG_DEBUG(0, "[ZORNINT] Initialize callgraph");
}

void Kestro_zorn_intf::ConfigureProfCounters() {
    if (system_ == nullptr || (!item_->flags.sc_mode && access_ == nullptr))
        return;
    KLOG_DEBUG(0, "[ZORNINT] Record profiling: %d", record_profiling ? 1 : 0);
}

} // namespace kestro::zornint
