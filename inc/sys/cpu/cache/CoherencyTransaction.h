#ifndef KESTRO_SYS_CPU_CACHE_COHERENCYTRANSACTION_H
#define KESTRO_SYS_CPU_CACHE_COHERENCYTRANSACTION_H

#include <cstdint>

namespace kestro::sys::cpu {
class Cache;
}

namespace kestro::sys::scu {

// The commands a coherent cache issues and a snoop carries. 6 is accepted by snoops but has no
// name; 7 means that no command was issued.
enum CoherencyCommand : uint32_t {
    kCommandNS = 0,
    kCommandRS = 1,
    kCommandRU = 2,
    kCommandCS = 3,
    kCommandCU = 4,
    kCommandMU = 5,
    kCommandUnnamed = 6,
    kCommandNone = 7,
};

// A snoop response code; a transaction starts with kNoResponse.
using CoherencyResponse = uint32_t;
inline constexpr CoherencyResponse kNoResponse = 16;

// The name of a command, "" for one without a name.
const char* CoherencyCommandToString(uint32_t command);

class CoherencyUnitInterface;

// One coherency transaction: a request made by a cache (the unit takes no action) or a snoop
// that the unit applies to the cache named here. The co-simulation interface fills it too.
struct CoherencyTransaction {
    enum Kind : uint32_t {
        kCacheRequest = 0,
        kSnoop = 1,
    };

    uint32_t kind = kCacheRequest;
    CoherencyUnitInterface* unit = nullptr;
    cpu::Cache* cache = nullptr;
    uint64_t address = 0;
    uint32_t command = kCommandNone;
    uint32_t response = kNoResponse;
    uint32_t response_flag = 0;
};

// What a cache needs of the system's shared coherency unit.
class CoherencyUnitInterface {
public:
    virtual ~CoherencyUnitInterface() = default;
    virtual void HandleCoherencyTransaction(CoherencyTransaction* transaction) = 0;
};

} // namespace kestro::sys::scu

#endif
