// The factory of the memory timing models and the names their statistics use.
#include "sys/cpu/uarch/memory/MemoryModelInterface.h"

#include "Registration.h"

namespace kestro::uarch::mem {

const char* const hier_lvl_sym[3] = {"L3", "L2", "L1"};
const char* const mem_path_sym[3] = {"I-CACHE", "D-CACHE", "U-CACHE"};

MemoryModelInterface::Factory* MemoryModelInterface::GetFactory() {
    // The models live in a static library: registering them here links them in wherever a
    // model is asked for.
    static Factory* factory = [] {
        Factory* f = util::Singleton<Factory>::Instance();
        RegisterCacheModelL1(f);
        RegisterCacheModelL2(f);
        RegisterCacheModelL3(f);
        RegisterCCMModel(f);
        RegisterMainMemoryModel(f);
        return f;
    }();
    return factory;
}

} // namespace kestro::uarch::mem
