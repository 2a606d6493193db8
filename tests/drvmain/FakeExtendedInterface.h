/*
 * Stands in for the simulator in the driver's tests: a test sets the scripted results, lets the
 * driver call in, then reads the recorded calls, properties and passes. The two classes share one
 * state, held by the extended interface; the debugger interface inside it reaches that state
 * through a back pointer. A pass takes two steps, first the run_cycles property and then run(),
 * which files the size under "passes" and may mark the core halted for the next status read.
 */
#ifndef KESTRO_TESTS_DRVMAIN_FAKEEXTENDEDINTERFACE_H
#define KESTRO_TESTS_DRVMAIN_FAKEEXTENDEDINTERFACE_H

#include <cstdint>
#include <string>
#include <vector>

#include "api/zorn/KestroZornEx.h"

namespace kestro::drvmain::test {

// FakeExtendedInterface holds a FakeZorn by value, so FakeZorn has to be defined first. Its two
// methods that use the owner's fields are therefore defined at the end, where both types are
// complete.
class FakeExtendedInterface;

// The debugger interface behind the fake: run() records the pass size it was given and halts
// the core after a scripted number of runs.
class FakeZorn final : public ZORN {
public:
    explicit FakeZorn(FakeExtendedInterface* owner) : owner_(owner) {}
    int version() override { return 5; }
    const char* id() override { return "fake"; }
    int prepare_for_new_program(int) override { return 1; }
    int process_property(const char*, const char*) override { return 1; }
    int run() override;
    int read_memory(unsigned long, void*, unsigned long, int) override { return 0; }
    int write_memory(unsigned long, void*, unsigned long, int) override { return 0; }
    int read_reg(int, unsigned long*) override { return 0; }
    int write_reg(int, unsigned long) override { return 0; }
    int read_banked_reg(int bank, int reg, unsigned long* value) override;

private:
    // Not owned: it points to the object this one is a member of. Use the fake in place, since a
    // copy's zorn would still write to the original.
    FakeExtendedInterface* owner_;
};

// An extended interface that records what the driver asks of it. Properties are kept as
// "name=value" ("name=<null>" for a null value); names beginning with "unknown" are refused.
class FakeExtendedInterface final : public KESTRO_ZORN_EX {
public:
    FakeExtendedInterface() : zorn(this) {}

    int version() override { return 1; }
    const char* id() override { return "fake extended"; }
    // Only counts, as tests keep the fake on the stack and read it after the driver has gone.
    void destroy() override { ++destroyed; }
    ZORN* get_zorn() override { return &zorn; }
    // run_cycles is stored apart, latest value only, so pass sizes do not clutter the property
    // list that tests compare exactly. Anything else is appended before the name is judged, so
    // refused properties appear in "seen" too.
    int process_property(const char* name, const char* value) override {
        const std::string text = value != nullptr ? value : "<null>";
        if (std::string(name) == "run_cycles") {
            run_cycles = text;
            return 1;
        }
        if (!seen.empty())
            seen += ' ';
        seen += std::string(name) + '=' + text;
        return std::string(name).rfind("unknown", 0) == 0 ? 0 : 1;
    }
    void receive_callbacks(KESTRO_SC_callbacks*) override {}
    KESTRO_IPT_list* available_ipts() override { return nullptr; }
    int init(int skip, const char* properties_file) override {
        return init_ex(skip, properties_file, nullptr);
    }
    int simulate(int, uint32_t* executed, int) override {
        *executed = 0;
        return 0;
    }
    // Copies the words into strings, so they can be compared after the driver's argv is gone. The
    // call is recorded even when the scripted result is a failure.
    int download(int argc, char** argv, unsigned offset, int format) override {
        calls.push_back("download");
        for (int i = 0; i < argc; ++i)
            downloaded.push_back(argv[i]);
        download_offset = offset;
        download_format = format;
        return download_result;
    }
    int assert_interrupt(int, unsigned) override { return 0; }
    int rescind_interrupt(int, unsigned) override { return 0; }
    void reset() override {}
    void restart_from_halted() override {}
    uint64_t get_number_of_executed_instructions() override { return 0; }
    void set_simulation_loop_interrupt() override {}
    kestro::sys::cpu::ExtensionRegisterImpl* get_extension_registrar() override { return nullptr; }
    const char* get_isa_name() override { return "ZORN"; }
    void set_pending_action(int) override {}
    int read_mem(unsigned, void*, unsigned, unsigned) override { return 0; }
    int write_mem(unsigned, void*, unsigned, unsigned) override { return 0; }
    int init_ex(int skip, const char* properties_file, const char* tcf_file) override {
        calls.push_back(std::string("init_ex ") + std::to_string(skip) +
                        (properties_file == nullptr ? " null" : " file") +
                        (tcf_file == nullptr ? " null" : " file"));
        return init_result;
    }
    int prepare_for_simulation(int wait_only) override {
        calls.push_back("prepare_for_simulation " + std::to_string(wait_only));
        return prepare_result;
    }

    // The script.
    int init_result = 1;
    // For these results 1 means success and 0 failure.
    int prepare_result = 1;
    int download_result = 1;
    bool halted = false;
    // The core halts at the end of this run (counted from 1); 0: never.
    int halt_at_run = 0;
    bool status32_readable = true;

    // What the driver did.
    std::string seen;
    // Shows up in "passes" if the core is run before any size was set.
    std::string run_cycles = "unset";
    std::vector<std::string> calls;
    std::vector<std::string> downloaded;
    // Starts, like the format below, at a value the driver is not expected to pass, so a recorded
    // 0 proves that it came from the call.
    unsigned download_offset = ~0u;
    int download_format = -1;
    // The run_cycles text of each run, in order.
    std::vector<std::string> passes;
    int destroyed = 0;
    FakeZorn zorn;
};

// The pass is recorded before the count is compared, which makes halt_at_run count from 1: with 3,
// the third call brings the size to 3 and halts the core.
inline int FakeZorn::run() {
    owner_->passes.push_back(owner_->run_cycles);
    if (owner_->halt_at_run != 0 && static_cast<int>(owner_->passes.size()) >= owner_->halt_at_run)
        owner_->halted = true;
    return 1;
}

// Answers for a single register, 0x0A of bank 1, where bit 0 reports the halt. Any other register,
// or an unreadable status, returns 0 with the value cleared.
inline int FakeZorn::read_banked_reg(int bank, int reg, unsigned long* value) {
    *value = 0;
    if (bank != 1 || reg != 0x0A || !owner_->status32_readable)
        return 0;
    *value = owner_->halted ? 0x1 : 0x0;
    return 1;
}

} // namespace kestro::drvmain::test

#endif
