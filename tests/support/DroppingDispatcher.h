#ifndef KESTRO_TESTS_SUPPORT_DROPPINGDISPATCHER_H
#define KESTRO_TESTS_SUPPORT_DROPPINGDISPATCHER_H

#include <cstdint>
#include <valarray>

#include "translate/TranslationCoreInterface.h"
#include "translate/TranslationWorkUnit.h"

namespace kestro::test {

// Takes the hot pages' units and drops them: the core profiles as when a compiler is there.
class DroppingDispatcher : public translate::TranslationDispatchInterface {
public:
    bool DispatchCompilationUnits(uint32_t n,
                                  std::valarray<translate::TranslationWorkUnit*>& units) override {
        for (uint32_t i = 0; i < n; ++i) {
            delete units[i];
        }
        return true;
    }
    uint32_t GetQueueLength() const override { return 0; }
};

} // namespace kestro::test

#endif
