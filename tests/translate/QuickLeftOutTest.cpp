// The blocks that a module's quick code leaves to the interpreter: the core's thread asks about
// them without the module's mutex (when a unit that joined earlier modules gets its code) while
// a worker may be installing the full code, which holds those blocks too. Run under the thread
// sanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "arch/conf/SimOptions.h"
#include "translate/TranslationModule.h"

namespace kestro::translate::quick_left_out_test {
namespace {

void Entry(sys::cpu::State*) {}

TEST(QuickLeftOutTest, TheCoreAsksWhileTheFullCodeArrives) {
    arch::conf::SimOptions options;
    options.default_jit = true;
    TranslationModule module(0, options, 0x2000);
    constexpr uint64_t kQuickOnly = 0x2010, kNeverHeld = 0x2020, kHeld = 0x2030;
    // What the worker does when it loads the quick code.
    {
        concurrent::ScopedLock lock(module.mutex());
        module.LeaveOut(kNeverHeld);
        for (uint64_t block = 0x2100; block < 0x2180; block += 4) {
            module.LeaveOutOfQuickCode(block);
        }
        module.LeaveOutOfQuickCode(kQuickOnly);
        module.set_entry_point(&Entry);
    }
    std::atomic<bool> asked{false};
    std::atomic<bool> saw_held{false};
    std::atomic<bool> mixed{false};
    std::thread core([&] {
        while (module.entry_point() == nullptr) {
        }
        for (;;) {
            const bool quick_only = module.IsLeftOut(kQuickOnly);
            mixed.store(mixed.load() || !module.IsLeftOut(kNeverHeld) || module.IsLeftOut(kHeld));
            asked.store(true);
            if (!quick_only) {
                saw_held.store(true);
                return;
            }
        }
    });
    while (!asked.load()) {
        std::this_thread::yield();
    }
    // The full code is in.
    {
        concurrent::ScopedLock lock(module.mutex());
        module.EndQuickLeftOut();
    }
    core.join();
    EXPECT_TRUE(saw_held.load());
    EXPECT_FALSE(mixed.load()) << "a block the module never held, or one it always held, changed";
    EXPECT_FALSE(module.IsLeftOut(0x2100));
    EXPECT_TRUE(module.IsLeftOut(kNeverHeld));
}

} // namespace
} // namespace kestro::translate::quick_left_out_test
