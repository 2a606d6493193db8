#ifndef KESTRO_SRC_TRANSLATE_STATECACHE_H
#define KESTRO_SRC_TRANSLATE_STATECACHE_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::translate {

// The functions a module's prologue declares or defines, by name: what a translated function
// may call, its result type and whether it can see the State at all.
struct ModuleFunction {
    std::string result;
    bool sees_state = true;
};

using ModuleFunctions = std::map<std::string, ModuleFunction, std::less<>>;

// A translated function may keep its instruction counts in two locals: `left`, the budget, and
// `left0`, the budget when the counts were last written to State. Its text declares them so, and
// writes them back and reads them again with these statements.
inline constexpr std::string_view kCountsDeclaration = "sint32 left = s->iterations; sint32 left0 = left;";
inline constexpr std::string_view kCountsWriteBack =
    "s->pct[1] += (uint32)(left0 - left); left0 = left; s->iterations = left;";
inline constexpr std::string_view kCountsReload = "left = left0 = s->iterations;";

// Reads the functions of a module's prologue: its `extern` and `static` prototypes and
// definitions.
ModuleFunctions ReadModuleFunctions(std::string_view prologue);

// The module without the `static` function definitions, and their separate prototypes, that
// nothing else in it names: neither the translated function, nor any other top-level item, nor
// a definition that stays. A name only in a comment or a literal keeps nothing; a definition of
// a shape this does not read stays, and whatever stays keeps its bytes. The text has no
// preprocessor directives.
std::string DropUnusedStaticFunctions(std::string_view module);

// Rewrites the text of one translated function, from "\nvoid L_..." to its closing brace, so that
// the state it names most (the core registers by constant number, the delay-slot flag, the pc and,
// where it calls nothing that sees State, the flags Z, N, C and V) lives in locals for the whole
// function: they are read from State on entry and read again after every call that can see
// State; those the function changes are written back before each such call, at the end and
// before every return but one that only the failure of such a call reaches (State is then as the
// call left it). The memory accessors whose names the prologue also defines with the suffix
// "try_" touch State only on a page-cache miss, so their calls write the locals back only then;
// the probes take the page cache from a local, read on entry and again with the others. The
// text needs no preprocessor: the calls are written out in place, as statement expressions.
// Returns false, leaving `function` as it is, when the text does something the rewrite cannot
// keep exact: takes the address of that state, names a register by a computed number or as a
// pair, or calls a function the prologue does not declare.
// In a function that keeps its instruction counts in locals, the miss of a probed accessor writes
// the counts back first, when they differ from State's, and reads them again after it.
// `leaving` holds the offsets in `function` of the names of accessor calls, tested as
// "if (!access(...))", whose miss leaves native code before the instruction instead: the locals
// are written back, the pc is set to the instruction's and the call answers 0 without calling
// the runtime, so that the instruction's failure text (the instructions before it counted, a
// return) hands it to the interpreter. The hit path then never meets a path where State may
// have changed. Where that failure text only counts and returns, the misses of a function share
// one tail that does the same, each access handing it its pc and count. `all_leave`, where given,
// tells whether every access of `leaving` now leaves so (none is left calling the accessor).
bool KeepStateInLocals(const ModuleFunctions& functions, std::string& function,
                       const std::vector<uint32_t>& leaving = {}, bool* all_leave = nullptr);

// Rewrites, in the text of one translated function, the overflow and carry of every comparison
// written in its wide form ("data64 = (uint64)a - b;" followed by its Z, N, V and C lines, the
// flags in State or in their locals) as the signed overflow and the borrow of the 32-bit
// subtraction, which the host's compiler takes from the flags of one subtraction. The values
// written are the same; any other text stays as it is.
void FoldCompareFlags(std::string& function);

} // namespace kestro::translate

#endif
