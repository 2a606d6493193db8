// The co-simulation API's look-ups in the functional caches and its exchange of coherency
// transactions and responses with the system's shared coherency unit.
#include "cosim/api/CosimRuntimeApi.h"
#include "log/Logger.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/cache/Cache.h"
#include "sys/scu/SharedCoherencyUnit.h"

namespace kestro::cosim::CosimRuntimeApi {
namespace {

// Two numberings meet here. The side index selects a cache of the core, with 0 for instructions
// and 1 for data. A CacheKind of 1 means data in CacheRawLookup, while a query kind of 2 means
// instructions in CacheLookup.
constexpr uint32_t kInstructionSide = 0;
constexpr uint32_t kDataSide = 1;
constexpr uint32_t kDataCacheKind = 1;
constexpr uint32_t kInstructionQuery = 2;

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. For
// example, low 0x80000000 and high 1 give 0x180000000.
uint64_t Wide(uint32_t low, uint32_t high) {
    return uint64_t{high} << 32 | low;
}

} // namespace

void Scu::CacheRawLookup(cpuContext__* cpu, CacheKind kind, uint64_t address, uint64_t* tag, uint32_t* data) {
    sys::cpu::Cache* cache =
        Handles::Cache(cpu, kind == kDataCacheKind ? kDataSide : kInstructionSide, "CacheRawLookup");
    // If any of the three is missing, tag and data stay as the caller left them, and the void
    // return gives no other sign.
    if (cache != nullptr && Handles::Buffer(tag, "CacheRawLookup") &&
        Handles::Buffer(data, "CacheRawLookup")) {
        cache->DebugRaw(address, tag, data);
    }
}

uint32_t Scu::CacheLookup(cpuContext__* cpu, CacheQuery* query, CacheQueryOutcome* outcome) {
    if (!Handles::Buffer(query, "CacheLookup") || !Handles::Buffer(outcome, "CacheLookup")) {
        return 0;
    }
    // Query kinds other than 2 go to the data cache, and the kind itself is passed on to the cache
    // unchanged.
    sys::cpu::Cache* cache =
        Handles::Cache(cpu, query->kind == kInstructionQuery ? kInstructionSide : kDataSide, "CacheLookup");
    if (cache == nullptr) {
        return 0;
    }
    sys::cpu::Cache::QueryOutcome found;
    cache->Lookup({query->kind, Wide(query->address_low, query->address_high)}, &found);
    *outcome = CacheQueryOutcome{found.status,
                                 found.set,
                                 found.way,
                                 static_cast<uint32_t>(found.tag),
                                 static_cast<uint32_t>(found.tag >> 32),
                                 found.result};
    // The same value is stored in the outcome. The early exits return 0 without touching the
    // outcome.
    return found.result;
}

uint32_t Scu::ScuHandleCoherencyTransaction(simContext__* sim, CacheCoherencyTransaction* transaction) {
    sys::scu::SharedCoherencyUnit* unit = Handles::CoherencyUnit(sim, "ScuHandleCoherencyTransaction");
    if (unit == nullptr || !Handles::Buffer(transaction, "ScuHandleCoherencyTransaction")) {
        return 0;
    }
    // Both numbers come from outside the simulator, so they are bounded before the unit acts on
    // them. The two limits themselves are accepted.
    if (transaction->kind > sys::scu::CoherencyTransaction::kSnoop ||
        transaction->command > sys::scu::kCommandUnnamed) {
        KLOG_ERROR("[COSIM] 'ScuHandleCoherencyTransaction': kind %u with command %u is no transaction.",
                   transaction->kind, transaction->command);
        return 0;
    }
    // The cache belongs to the core named as the transaction's source, and it is the data side,
    // since that is the side asked for here.
    sys::cpu::Cache* cache = Handles::Cache(transaction->source, kDataSide, "ScuHandleCoherencyTransaction");
    if (cache == nullptr) {
        return 0;
    }
    sys::scu::CoherencyTransaction t;
    t.kind = transaction->kind;
    t.unit = unit;
    t.cache = cache;
    t.address = Wide(transaction->address_low, transaction->address_high);
    t.command = transaction->command;
    // Set beforehand so that a handler that stores no response yields kNoResponse instead of an
    // undefined value.
    t.response = sys::scu::kNoResponse;
    unit->HandleCoherencyTransaction(&t);
    // The response is both stored and returned. The early exits return 0 and leave the stored
    // response as it was.
    transaction->response = t.response;
    return t.response;
}

void Scu::ScuPushResponseOnStack(simContext__* sim, CacheCoherencyResponse response, int size,
                                 uint8_t* data) {
    sys::scu::SharedCoherencyUnit* unit = Handles::CoherencyUnit(sim, "ScuPushResponseOnStack");
    if (unit == nullptr) {
        return;
    }
    // Checked before the cast to unsigned below, where a size of -1 would become 4294967295 bytes.
    if (size < 0) {
        KLOG_ERROR("[COSIM] 'ScuPushResponseOnStack': a line of %d bytes.", size);
        return;
    }
    // Null data is allowed and pushes a response without a line; its size is then forced to 0 so
    // that the unit is not told of bytes that do not exist.
    unit->PushToCoherencyResponseStack(response, data != nullptr ? static_cast<uint32_t>(size) : 0, data);
}

void Scu::ScuPopResponseFromStack(simContext__* sim) {
    if (sys::scu::SharedCoherencyUnit* unit = Handles::CoherencyUnit(sim, "ScuPopResponseFromStack")) {
        unit->PopFromCoherencyResponseStack();
    }
}

bool Scu::ScuIsEmptyResponseStack(simContext__* sim) {
    sys::scu::SharedCoherencyUnit* unit = Handles::CoherencyUnit(sim, "ScuIsEmptyResponseStack");
    // Without a unit the answer is false, the same as for a stack that still holds responses.
    return unit != nullptr && unit->IsEmptyCoherencyResponseStack();
}

} // namespace kestro::cosim::CosimRuntimeApi
