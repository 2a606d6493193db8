#ifndef KESTRO_SRC_SYS_CPU_EXC_EXCEPTIONHANDLERLOG_H
#define KESTRO_SRC_SYS_CPU_EXC_EXCEPTIONHANDLERLOG_H

#include "log/Logger.h"
#include "sys/cpu/Processor.h"

namespace kestro::sys::cpu::exc {

// The core's logger, or the global one for a core built without a registry context.
inline log::Logger* LoggerOf(Processor* core) {
    return core->logger() != nullptr ? core->logger() : log::Logger::GetInstance();
}

inline constexpr uint32_t kIlink1 = 29;
inline constexpr uint32_t kIlink2 = 30;
inline constexpr uint32_t kPcl = 63;
inline constexpr uint8_t kExceptionContext = 0;

} // namespace kestro::sys::cpu::exc

#endif
