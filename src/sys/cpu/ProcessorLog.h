#ifndef KESTRO_SRC_SYS_CPU_PROCESSORLOG_H
#define KESTRO_SRC_SYS_CPU_PROCESSORLOG_H

#include "log/Logger.h"

// Level-gated lines on the core's logger (a core built without a registry context writes to
// the global one). Used inside members of the core's classes, which keep its logger as logger_.
#define CORE_LOGGER() (logger_ != nullptr ? logger_ : ::kestro::log::Logger::GetInstance())
#define CORE_LOG(level, ...)                                                                                 \
    do {                                                                                                     \
        if (::kestro::log::Logger::level_ >= (level))                                                        \
            CORE_LOGGER()->LogMsgEvent<(level)>(__VA_ARGS__);                                                \
    } while (0)
// The translation-removal line, at debug level 0.
#define CORE_LOG_REMOVAL(what)                                                                               \
    do {                                                                                                     \
        if (::kestro::log::Logger::level_ >= ::kestro::log::kLevelDebug0)                                    \
            CORE_LOGGER()->LogJitRemoveTranslationsEvent("%s", what);                                        \
    } while (0)

#endif
