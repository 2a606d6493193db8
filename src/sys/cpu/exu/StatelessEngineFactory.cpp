/*
 * Gives the engine registration functions one shared factory, reached through a singleton.
 */
#include "sys/cpu/exu/StatelessExecutionEngineInterface.h"

namespace kestro::sys::cpu::exu {

StatelessExecutionEngineInterface::Factory* StatelessExecutionEngineInterface::GetFactory() {
    return util::Singleton<Factory>::Instance();
}

} // namespace kestro::sys::cpu::exu
