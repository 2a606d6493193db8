#ifndef KESTRO_API_ZORN_INSTRHISTORY_H
#define KESTRO_API_ZORN_INSTRHISTORY_H

#include <cstdint>

#include "sys/cpu/InstructionHistoryInterface.h"

namespace kestro::zornint {

// The ring of the most recently executed PCs that a debugger can read back. The interpreter
// pushes; the debugger interface clears, resizes and copies it out.
class Instr_history final : public sys::cpu::InstructionHistoryInterface {
public:
    explicit Instr_history(uint32_t capacity = 0);
    ~Instr_history() override;
    Instr_history(const Instr_history&) = delete;
    Instr_history& operator=(const Instr_history&) = delete;

    // Stores the PC, overwriting the oldest entry when full; returns the count (0 and nothing
    // stored while the capacity is 0).
    uint32_t push(uint32_t pc);
    // The core's push at every commit while the history switch is on.
    void Push(uint32_t pc) override { push(pc); }
    void Pop() override { pop(); }
    // Drops the newest entry.
    void pop();
    void clear() {
        index_ = 0;
        count_ = 0;
    }
    uint32_t get_count() const { return count_; }
    uint32_t get_size() const { return capacity_; }
    // Copies the entries, oldest first, into the first get_count() elements of `out`.
    void get_history(uint32_t* out) const;
    // Changes the capacity, keeping the newest entries. False, with nothing changed, when the
    // host cannot provide the memory.
    bool resize(uint32_t capacity);

private:
    uint32_t capacity_ = 0;
    uint32_t index_ = 0;
    uint32_t count_ = 0;
    uint32_t* pcs_ = nullptr;
};

} // namespace kestro::zornint

#endif
