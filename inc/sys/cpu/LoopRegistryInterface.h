#ifndef KESTRO_SYS_CPU_LOOPREGISTRYINTERFACE_H
#define KESTRO_SYS_CPU_LOOPREGISTRYINTERFACE_H

#include <cstdint>

namespace kestro::sys::cpu {

// The registry of zero-overhead loops that the translator keeps; the core tells it about every
// loop end a program sets up.
class LoopRegistryInterface {
public:
    // The loop start recorded when none is known.
    static constexpr uint32_t kUnknownLoopStart = 1;

    virtual ~LoopRegistryInterface() = default;
    // Whether the registry maps this loop end; read without the registry's mutex.
    virtual bool HasLoopEnd(uint32_t lp_end) const = 0;
    // Records a loop; takes the registry's mutex.
    virtual void Add(uint32_t lp_end, uint32_t lp_start) = 0;
    // Called at a write of the loop end: whether translations may hold code that runs past it
    // without its check. Only the first write of a loop end that no compiled check holds
    // answers true; the loop end is then learnt, and the registry gives it to every later
    // translation.
    virtual bool LearnLoopEnd(uint32_t lp_end) = 0;
    // The registry's part of a write of the loop end: a loop end it does not map is recorded
    // with no start known, and, with `learn` (fast mode), the loop end is learnt. True when
    // LearnLoopEnd answers true.
    virtual bool NoteLoopEndWrite(uint32_t lp_end, bool learn) {
        if (!HasLoopEnd(lp_end)) {
            Add(lp_end, kUnknownLoopStart);
        }
        return learn && LearnLoopEnd(lp_end);
    }
    // Forgets every loop end and loop start (a hard reset); takes the registry's mutex.
    virtual void Clear() = 0;
};

} // namespace kestro::sys::cpu

#endif
