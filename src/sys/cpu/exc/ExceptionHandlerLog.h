#ifndef KESTRO_SRC_SYS_CPU_EXC_EXCEPTIONHANDLERLOG_H
#define KESTRO_SRC_SYS_CPU_EXC_EXCEPTIONHANDLERLOG_H

#include "log/Logger.h"
#include "sys/cpu/Processor.h"

namespace kestro::sys::cpu::exc {

// The core's logger, or the global one for a core built without a registry context.
inline log::Logger* LoggerOf(Processor* core) {
    return core->logger() != nullptr ? core->logger() : log::Logger::GetInstance();
}

// Auxiliary registers of the exception entry and return.
enum ExceptionRegister : uint32_t {
    kStatus32 = 0x00A,
    kStatus32L1 = 0x00B,
    kStatus32L2 = 0x00C,
    kUserSp = 0x00D,
    kVectorBase = 0x025,
    kIrqAct = 0x043,
    kRtcControl = 0x103,
    kEret = 0x400,
    kErbta = 0x401,
    kErstatus = 0x402,
    kEcr = 0x403,
    kEfa = 0x404,
    kBta = 0x412,
    kBtaL1 = 0x413,
    kBtaL2 = 0x414,
    kVectorReturn = 0x547,
};

inline constexpr uint32_t kIlink1 = 29;
inline constexpr uint32_t kIlink2 = 30;
inline constexpr uint32_t kPcl = 63;
inline constexpr uint8_t kExceptionContext = 0;

} // namespace kestro::sys::cpu::exc

#endif
