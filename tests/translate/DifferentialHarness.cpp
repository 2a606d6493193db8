/*
 * Emits a work unit's C text or reads kept module texts from disk, builds a text into a shared
 * object, and checks its native function against the interpreter. Build compiles, loads and looks
 * up the entry; a LockstepRunner then moves two cores forward together, one of them entering that
 * function at its address. After a native run the interpreter catches up by instruction count, and
 * CompareCores turns any difference in state or memory into text. The two cores must start from
 * equal state, and a NativeModule must outlive the runner's use of its entry pointer.
 */
#include "DifferentialHarness.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "sys/cpu/PageCache.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/mem/Memory.h"
#include "translate/Compiler.h"
#include "translate/StateLayoutProbe.h"
#include "translate/TranslationWorkUnit.h"
#include "util/CodeBuffer.h"

namespace kestro::translate::testing {

namespace {

using sys::cpu::State;
using sys::cpu::pct::PerformanceCounters;

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return out.good();
}

// A file that cannot be opened gives an empty string, so a missing compiler log only leaves the
// diagnostics blank.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The host compiler with the module's flags; false with its diagnostics in `error`.
bool RunModuleCompiler(const std::string& source, const std::string& object, const std::string& log,
                       std::string* error) {
    // Signed overflow must wrap and memory may be reached through differing types, hence -fwrapv
    // and -fno-strict-aliasing; -shared and -fPIC give an object that dlopen accepts.
    const CompilerRun run = RunCompiler({"cc", "-O1", "-fwrapv", "-fno-strict-aliasing", "-shared", "-fPIC",
                                         "-Wno-unused-label", "-o", object, source},
                                        log);
    // Three outcomes are told apart: a finished compile, one the compiler rejected, and a compiler
    // that never ran. Only the second has a log worth reading, and its first 4000 characters are
    // kept.
    if (run == CompilerRun::kDone) {
        return true;
    }
    *error = run == CompilerRun::kFailed ? "the module does not compile:\n" + ReadText(log).substr(0, 4000)
                                         : std::string("the host C compiler cannot be run");
    return false;
}

// The state fields that translated code and the interpreter must leave alike.
constexpr struct {
    // Printed in front of a difference. FLAG spells the field's own name, so FLAG(Z) yields "Z"
    // with its offset, and a report line starts with "Z:".
    const char* name;
    size_t offset;
} kFlags[] = {
#define FLAG(f)                                                                                              \
    { #f, offsetof(State, f) }
    FLAG(Z),  FLAG(N),  FLAG(C),  FLAG(V),  FLAG(U),  FLAG(D),  FLAG(AE), FLAG(L),  FLAG(ES),
    FLAG(US), FLAG(IE), FLAG(E),  FLAG(E1), FLAG(E2), FLAG(H),  FLAG(A1), FLAG(A2), FLAG(AD),
    FLAG(SC), FLAG(DZ), FLAG(RB), FLAG(X0), FLAG(X1), FLAG(X2), FLAG(X3),
#undef FLAG
};

constexpr uint32_t kRegLimm = 62;

// Pages of shared memory are looked at in this many bytes.
constexpr uint64_t kAddressSpace = 1ull << 32;
// A full scan walks the whole address space, so it is repeated only at every 500th check; between
// scans the write caches supply the newer pages.
constexpr uint64_t kChecksPerPageRefresh = 500;

} // namespace

// The text is taken whatever Compile answers, so callers must look at `translated` before they
// build it. The entry is named after the first block in the unit's order, or address 0 for a unit
// without blocks: a block at 0x1000 gives "L_0x00001000". Build later looks up exactly this name.
EmittedModule EmitModule(const TranslationWorkUnit& unit, const arch::conf::SimOptions& options,
                         uint32_t capacity) {
    EmittedModule module;
    util::CodeBuffer buffer(capacity);
    module.translated = Compiler::Compile(unit, options, &buffer);
    module.text = buffer.text();
    char entry[32];
    const uint32_t first = unit.blocks().empty() ? 0 : (*unit.blocks().begin())->virtual_address();
    snprintf(entry, sizeof(entry), "L_0x%08x", first);
    module.entry = entry;
    return module;
}

std::vector<KeptModule> ReadKeptModules(const std::string& folder) {
    std::vector<std::string> paths;
    // Paths in `where` whose bare names pass `keep`. A folder that cannot be opened counts as
    // empty, so stray plain files named like a page folder do no harm.
    auto list = [](const std::string& where, auto keep) {
        std::vector<std::string> names;
        if (DIR* dir = opendir(where.c_str())) {
            while (const dirent* item = readdir(dir)) {
                if (keep(std::string(item->d_name))) {
                    names.push_back(where + "/" + item->d_name);
                }
            }
            closedir(dir);
        }
        return names;
    };
    auto ends_with = [](const std::string& name, const std::string& end) {
        return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    for (const std::string& page :
         list(folder, [](const std::string& name) { return name.rfind("P0x", 0) == 0; })) {
        for (const std::string& path : list(page, [&](const std::string& name) {
                 return name.rfind('T', 0) == 0 && ends_with(name, ".c");
             })) {
            paths.push_back(path);
        }
    }
    // readdir promises no order; sorting makes repeated runs visit the modules in the same
    // sequence.
    std::sort(paths.begin(), paths.end());
    std::vector<KeptModule> modules;
    for (const std::string& path : paths) {
        KeptModule kept;
        kept.path = path;
        kept.module.text = ReadText(path);
        // No Compile call ran here to answer this: a text found on disk is taken as translated.
        kept.module.translated = true;
        std::istringstream lines(kept.module.text);
        std::string line;
        while (std::getline(lines, line)) {
            unsigned address = 0;
            char rest = 0;
            // Both conversions must succeed and the last character must be the brace, so a
            // prototype ending in ';' is passed over. If a text defines several such functions,
            // the last one becomes the entry.
            if (sscanf(line.c_str(), "void L_0x%8x(State* s) %c", &address, &rest) == 2 && rest == '{') {
                char entry[32];
                snprintf(entry, sizeof(entry), "L_0x%08x", address);
                kept.module.entry = entry;
            } else if (sscanf(line.c_str(), "BLK_0x%8x%c", &address, &rest) == 2 && rest == ':') {
                // Only a label at the very start of a line counts: "BLK_0x00001000:" adds 0x1000,
                // while an indented label or a goto that names it does not match.
                kept.blocks.push_back(address);
            }
        }
        modules.push_back(std::move(kept));
    }
    return modules;
}

std::unique_ptr<NativeModule> NativeModule::Build(const EmittedModule& emitted, std::string* error) {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char folder[] = "/tmp/kestro-diff-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        *error = "no folder for the module";
        return nullptr;
    }
    // The object takes over the folder before anything can fail, so each early return below
    // removes the files through the destructor. The constructor is private, which rules out
    // make_unique.
    std::unique_ptr<NativeModule> module(new NativeModule());
    module->folder_ = folder;
    const std::string source = module->folder_ + "/module.c";
    const std::string object = module->folder_ + "/module.so";
    if (!WriteText(source, emitted.text)) {
        *error = "the module cannot be written";
        return nullptr;
    }
    if (!RunModuleCompiler(source, object, module->folder_ + "/cc.log", error)) {
        return nullptr;
    }
    // RTLD_NOW makes an unresolved runtime function fail here, with a message, and not in the
    // middle of a run. RTLD_LOCAL keeps the module's symbols out of later lookups, as several
    // modules may define the same names.
    module->handle_ = dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->handle_ == nullptr) {
        *error = std::string("the module cannot be loaded: ") + dlerror();
        return nullptr;
    }
    module->entry_ = reinterpret_cast<NativeFunction>(dlsym(module->handle_, emitted.entry.c_str()));
    if (module->entry_ == nullptr) {
        *error = "the module has no function " + emitted.entry;
        return nullptr;
    }
    return module;
}

// After dlclose the pointer from entry() is dead. The files go before the folder because rmdir
// removes only an empty one; unlink's failure on a file that was never written is ignored.
NativeModule::~NativeModule() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
    if (!folder_.empty()) {
        for (const char* name : {"/module.c", "/module.so", "/cc.log"}) {
            unlink((folder_ + name).c_str());
        }
        rmdir(folder_.c_str());
    }
}

// Adds one line for each differing word and, for memory, one line for each differing page. The
// first core is reported as "interpreter" and the second as "native", so the order of the
// arguments matters.
std::string CompareCores(sys::cpu::Processor& expected, sys::mem::Memory& expected_memory,
                         sys::cpu::Processor& actual, sys::mem::Memory& actual_memory,
                         const std::vector<uint64_t>& pages) {
    const State& e = expected.state();
    const State& a = actual.state();
    std::ostringstream out;
    char line[160];
    auto word = [&](const char* what, uint64_t want, uint64_t got) {
        if (want != got) {
            snprintf(line, sizeof(line), "%s: interpreter 0x%llx, native 0x%llx\n", what,
                     static_cast<unsigned long long>(want), static_cast<unsigned long long>(got));
            out << line;
        }
    };
    word("pc", e.pc, a.pc);
    for (uint32_t i = 0; i < 64; ++i) {
        // r62 names the long immediate: its word is only where discarded results land.
        if (i == kRegLimm) {
            continue;
        }
        snprintf(line, sizeof(line), "r%u", i);
        // `word` formats into `line`, so the name must be copied out first: snprintf may not read
        // from the buffer it writes.
        const std::string name = line;
        word(name.c_str(), e.R[i], a.R[i]);
    }
    for (const auto& flag : kFlags) {
        // Each flag is read as the single byte at its offset.
        word(flag.name, reinterpret_cast<const uint8_t*>(&e)[flag.offset],
             reinterpret_cast<const uint8_t*>(&a)[flag.offset]);
    }
    word("lp_start", e.lp_start, a.lp_start);
    word("lp_end", e.lp_end, a.lp_end);
    for (uint32_t i = 0; i < 0x936; ++i) {
        // Compared before formatting, so that a name is built only for a register that differs,
        // not for all 0x936.
        if (e.auxs[i] != a.auxs[i]) {
            snprintf(line, sizeof(line), "aux 0x%x", i);
            const std::string name = line;
            word(name.c_str(), e.auxs[i], a.auxs[i]);
        }
    }
    const uint32_t page_size = expected_memory.block_size();
    // Each side has its own buffer because a page can be unmade in both memories, and both fills
    // are then needed at once.
    std::vector<uint8_t> expected_fill(page_size);
    std::vector<uint8_t> actual_fill(page_size);
    // A page never made holds its fill, which the other side may have made and kept.
    auto bytes = [&](sys::mem::Memory& memory, uint64_t page, std::vector<uint8_t>& fill) -> const uint8_t* {
        if (!memory.IsUnmade(page)) {
            return memory.GetBlockDataRawPtr(page);
        }
        return memory.ReadUnmade(page, page_size, fill.data()) ? fill.data() : nullptr;
    };
    for (uint64_t page : pages) {
        const uint8_t* want = bytes(expected_memory, page, expected_fill);
        const uint8_t* got = bytes(actual_memory, page, actual_fill);
        if (want == nullptr || got == nullptr || std::memcmp(want, got, page_size) == 0) {
            continue;
        }
        for (uint32_t i = 0; i < page_size; ++i) {
            if (want[i] != got[i]) {
                snprintf(line, sizeof(line), "memory 0x%llx: interpreter 0x%02x, native 0x%02x\n",
                         static_cast<unsigned long long>(page + i), want[i], got[i]);
                out << line;
                // The first differing byte is enough to name the page; listing the rest could
                // flood the report.
                break;
            }
        }
    }
    return out.str();
}

LockstepRunner::LockstepRunner(sys::cpu::Processor& interpreted, sys::mem::Memory& interpreted_memory,
                               sys::cpu::Processor& native, sys::mem::Memory& native_memory)
    : interpreted_(interpreted), interpreted_memory_(interpreted_memory), native_(native),
      native_memory_(native_memory) {}

// A page made in either memory is listed, so a store that only one side performed is still
// compared. The counter has 64 bits because the end, 2^32, does not fit in 32.
void LockstepRunner::RefreshPages() {
    pages_.clear();
    const uint64_t page_size = interpreted_memory_.block_size();
    for (uint64_t page = 0; page < kAddressSpace; page += page_size) {
        if (!interpreted_memory_.IsUnmade(page) || !native_memory_.IsUnmade(page)) {
            pages_.push_back(page);
        }
    }
}

std::vector<uint64_t> LockstepRunner::PagesToCompare() {
    // Pages made since the last scan were written through a core's write cache, which names them.
    std::set<uint64_t> pages(pages_.begin(), pages_.end());
    // Rounds a frame down to its memory block, which relies on a power-of-two block size: with
    // 0x1000 bytes, 0x4400 becomes 0x4000. Widening before the inversion keeps the upper address
    // bits set.
    const uint64_t page_mask = ~static_cast<uint64_t>(interpreted_memory_.block_size() - 1);
    for (sys::cpu::Processor* core : {&interpreted_, &native_}) {
        const sys::cpu::PageCache& cache = core->page_cache();
        const sys::cpu::PTCEntry* table = cache.GetTable(sys::cpu::kPageCacheWrite);
        for (uint32_t i = 0; table != nullptr && i < cache.GetEntryCount(); ++i) {
            if (sys::cpu::PageCache::IsValid(table[i])) {
                pages.insert(table[i].frame_ & page_mask);
            }
        }
    }
    // The set has dropped duplicates and sorted the pages, so memory differences are reported in
    // ascending address order.
    return std::vector<uint64_t>(pages.begin(), pages.end());
}

// Each turn of the loop is one step, whether it interprets a single instruction or checks a whole
// native run. The first mismatch ends the loop and leaves both cores as they were when compared.
LockstepRunner::Outcome LockstepRunner::Run(uint64_t max_steps, uint32_t checks_per_entry) {
    Outcome outcome;
    State& a = interpreted_.state();
    State& b = native_.state();
    // A budget runs to its end only on a running core.
    for (sys::cpu::Processor* core : {&interpreted_, &native_}) {
        if (core->state().H == 0) {
            core->SetRunning(true);
        }
    }
    RefreshPages();
    while (outcome.steps < max_steps && outcome.mismatches == 0) {
        // Both must have halted; if only one has, the loop goes on so that the difference can
        // still show.
        if (a.H != 0 && b.H != 0) {
            outcome.halted = true;
            break;
        }
        ++outcome.steps;
        auto it = entries_.find(b.pc);
        // The entry test comes first, so `checked` gains no zero counts for addresses without
        // native code. Once an address has used up its checks, it is interpreted on both sides
        // like any other.
        const bool check = it != entries_.end() && b.D == 0 && b.ES == 0 && b.H == 0 &&
                           outcome.checked[b.pc] < checks_per_entry;
        if (!check) {
            interpreted_.RunInInterpreter(1);
            native_.RunInInterpreter(1);
            continue;
        }
        const uint32_t entry = b.pc;
        ++outcome.checked[entry];
        ++outcome.checks;
        // Both counters are read before the run, since only their growth is compared and not their
        // totals.
        const uint64_t native_before = b.pct[PerformanceCounters::kNativeInstructions];
        const uint64_t interpreted_before = a.pct[PerformanceCounters::kInterpretedInstructions];
        // Set anew for each entry: native code counts it down, and the untouched-budget test below
        // compares against this value.
        b.iterations = budget_;
        EnterNative(it->second, &b);
        // As the run loop does after native code, which marks an instruction it left to the
        // interpreter with bit 0 of the PC.
        b.pc &= ~1u;
        // CompareCores includes r63, so it must follow the new PC, rounded down to a word: 0x100e
        // gives 0x100c.
        b.R[63] = b.pc & ~3u;
        if (sys::cpu::LoadPendingActions(&b) != 0 && native_.HandlePendingActions()) {
            native_.SetRunning(false);
        }
        const uint64_t executed = b.pct[PerformanceCounters::kNativeInstructions] - native_before;
        // Back where it was entered with the budget untouched, native code ran nothing (its first
        // access missed the page cache): the run loop runs that instruction before it enters
        // native code again, and so do both sides here.
        if (b.pc == entry && b.iterations == budget_ && executed == 0 && b.H == 0) {
            interpreted_.RunInInterpreter(1);
            native_.RunInInterpreter(1);
            continue;
        }
        // The interpreter may end a run early (at a page it makes, say): it runs on until it
        // has counted what native code did.
        for (uint64_t ran = 0; ran < executed && a.H == 0;) {
            // Progress is measured by the counter, not by the number asked for. If native code ran
            // 3 and the first call counts 1, the next asks for 2; a call that counts nothing ends
            // the loop, which could otherwise spin forever.
            const uint64_t before = a.pct[PerformanceCounters::kInterpretedInstructions];
            interpreted_.RunInInterpreter(static_cast<uint32_t>(executed - ran));
            const uint64_t now = a.pct[PerformanceCounters::kInterpretedInstructions];
            if (now == before) {
                break;
            }
            ran += now - before;
        }
        // An instruction that left native code through an exception was not counted; the
        // interpreter raises it with one more step, which it does not count either.
        if (a.pc != b.pc && a.H == 0) {
            interpreted_.RunInInterpreter(1);
        }
        // Done before the comparison, so that this check already uses the fresh list.
        if (outcome.checks % kChecksPerPageRefresh == 0) {
            RefreshPages();
        }
        std::string difference =
            CompareCores(interpreted_, interpreted_memory_, native_, native_memory_, PagesToCompare());
        // Spans the catch-up loop and the extra step, so an extra step that does get counted
        // appears as a difference in instructions.
        const uint64_t counted = a.pct[PerformanceCounters::kInterpretedInstructions] - interpreted_before;
        if (counted != executed) {
            char line[96];
            snprintf(line, sizeof(line), "instructions: interpreter %llu, native %llu\n",
                     static_cast<unsigned long long>(counted), static_cast<unsigned long long>(executed));
            difference += line;
        }
        if (!difference.empty()) {
            ++outcome.mismatches;
            char head[96];
            snprintf(head, sizeof(head), "after the native run from 0x%08x (%llu instructions):\n", entry,
                     static_cast<unsigned long long>(executed));
            outcome.first_mismatch = head + difference;
        }
    }
    return outcome;
}

} // namespace kestro::translate::testing
