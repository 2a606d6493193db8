#ifndef KESTRO_SRC_COSIM_API_COSIMLOG_H
#define KESTRO_SRC_COSIM_API_COSIMLOG_H

#include "log/Logger.h"
#include "sys/cpu/Processor.h"

// The "[COSIM]" lines of the access calls go to the core's logger (the global one for a core
// without its own); the access lines are at debug level 3, the entries of interrupts and
// exceptions at debug level 2.
#define COSIM_LOG(core, level, ...)                                                                          \
    KLOG_TO((core)->logger() != nullptr ? (core)->logger() : ::kestro::log::Logger::GetInstance(), level,    \
            __VA_ARGS__)
#define COSIM_ACCESS_LEVEL ::kestro::log::kLevelDebug3
#define COSIM_ENTRY_LEVEL ::kestro::log::kLevelDebug2

#endif
