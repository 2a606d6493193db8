#ifndef KESTRO_UTIL_FACTORY_H
#define KESTRO_UTIL_FACTORY_H

#include <map>

#include "util/Assertion.h"

namespace kestro::util {

// The one instance of each factory type, created on first use.
template <typename T> class Singleton {
public:
    static T* Instance() {
        static T instance_;
        return &instance_;
    }
};

// The fatal lines of a missing kind name this header and fixed lines, so that the text does
// not move when this file is edited.
inline constexpr const char* kFactoryHeader = "inc/util/Factory.h";
inline constexpr int kFactoryMissingKindLine = 55;
inline constexpr int kParametricFactoryMissingKindLine = 88;

// A map from a small integer kind to a creator. Implementations register at start; the first
// registration of a kind wins.
template <typename Interface, typename Kind, typename Creator = Interface* (*)()> class Factory {
public:
    bool Register(Kind kind, Creator creator) {
        return creators_.emplace(static_cast<int>(kind), creator).second;
    }

    bool IsRegistered(Kind kind) const { return creators_.count(static_cast<int>(kind)) != 0; }

    Interface* CreateObject(Kind kind) const {
        auto found = creators_.find(static_cast<int>(kind));
        if (found == creators_.end()) {
            Assertion{kFactoryHeader, kFactoryMissingKindLine}.Fail("%s", "UNREACHABLE CODE");
        }
        return found->second();
    }

private:
    std::map<int, Creator> creators_;
};

// The same with creators that take one parameter, usually the processor.
template <typename Interface, typename Kind, typename Param, typename Creator = Interface* (*)(Param*)>
class ParametricFactory {
public:
    bool Register(Kind kind, Creator creator) {
        return creators_.emplace(static_cast<int>(kind), creator).second;
    }

    bool IsRegistered(Kind kind) const { return creators_.count(static_cast<int>(kind)) != 0; }

    Interface* CreateObject(Kind kind, Param* param) const {
        auto found = creators_.find(static_cast<int>(kind));
        if (found == creators_.end()) {
            Assertion{kFactoryHeader, kParametricFactoryMissingKindLine}.Fail("%s", "UNREACHABLE CODE");
        }
        return found->second(param);
    }

private:
    std::map<int, Creator> creators_;
};

} // namespace kestro::util

#endif
