#include <gtest/gtest.h>

#include "ZornTestSupport.h"
#include "log/Logger.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"

namespace kestro::zornint::debug_level_test {
namespace {

using test::FreshId;

// A translated lp skips its writes of the loop registers only while nothing would see them,
// the log's "[AUX-W]" lines included: a debug level set through a property while the system
// exists must reach every core at once, and lowering it again gives the skip back.
TEST(DebugLevelProperty, ReachesTheCoresThatSkipLoopRegisterWrites) {
    const int32_t level = log::Logger::GetLogLevel();
    auto* zorn = static_cast<Kestro_zorn_intf*>(get_ZORN_interface_ex(FreshId()));
    ASSERT_NE(zorn->process_property("kestro_isa_heron10", "1"), 0);
    ASSERT_EQ(zorn->prepare_for_new_program(1), 1);
    sys::cpu::Processor* core = zorn->system()->core(0);
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->state().loop_writes_plain, 1) << "nothing watches the loop registers at the start";
    const struct {
        const char* property;
        const char* value;
        uint8_t plain;
    } rows[] = {
        {"gdebug", "3", 0},
        {"gdebug", "0", 1},
        {"kestro_debug", "4", 0},
        {"kestro_debug", "2", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.property) + "=" + row.value);
        ASSERT_NE(zorn->process_property(row.property, row.value), 0);
        EXPECT_EQ(core->state().loop_writes_plain, row.plain);
    }
    zorn->destroy();
    log::Logger::SetLogLevel(level);
}

} // namespace
} // namespace kestro::zornint::debug_level_test
