#include "translate/StateCache.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestro::translate {

namespace {

constexpr uint32_t kRegisters = 64;
constexpr std::string_view kTrySuffix = "try_";

bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where the word that goes on at `at` ends.
size_t WordEnd(std::string_view text, size_t at) {
    while (at < text.size() && IsWordChar(text[at])) {
        ++at;
    }
    return at;
}

// Words that take parentheses without being calls.
bool IsKeyword(std::string_view word) {
    for (std::string_view keyword : {"if", "while", "for", "switch", "return", "sizeof", "__typeof__",
                                     "typeof", "__attribute__", "_Generic", "__alignof__"}) {
        if (word == keyword) {
            return true;
        }
    }
    return false;
}

// The State fields kept in locals besides the registers, and their locals.
struct Field {
    std::string_view state;
    std::string_view local;
};
constexpr Field kFields[] = {{"s->Z", "Z_"}, {"s->N", "N_"}, {"s->C", "C_"},
                             {"s->V", "V_"}, {"s->D", "D_"}, {"s->pc", "PC_"}};
constexpr size_t kDelayField = 4;
// A register lives in a local when the function names it at least once per this many
// calls that see State. Measured with 4, 2 and 1 on CoreMark: 1 gave the least compile work and
// the fastest code (a page-cache miss writes back and reads again every local).
constexpr uint32_t kUsesPerCall = 1;

size_t SkipSpaces(std::string_view text, size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) {
        ++at;
    }
    return at;
}

size_t SkipLiteralFrom(std::string_view text, size_t at) {
    const char c = text[at];
    const char next = at + 1 < text.size() ? text[at + 1] : 0;
    if (c == '/' && next == '/') {
        const size_t end = text.find('\n', at);
        return end == std::string_view::npos ? text.size() : end;
    }
    if (c == '/' && next == '*') {
        const size_t end = text.find("*/", at + 2);
        return end == std::string_view::npos ? text.size() : end + 2;
    }
    if (c == '"' || c == '\'') {
        size_t end = at + 1;
        while (end < text.size() && text[end] != text[at]) {
            end += text[end] == '\\' ? 2 : 1;
        }
        return end < text.size() ? end + 1 : text.size();
    }
    return at;
}

// The end of the comment, string or character literal that starts at `at`, or `at` itself.
inline size_t SkipLiteral(std::string_view text, size_t at) {
    // Asked of nearly every character of a module, and most start none of them.
    const char c = text[at];
    return c != '/' && c != '"' && c != '\'' ? at : SkipLiteralFrom(text, at);
}

// The position just after the bracket that closes the one at `open`, or npos.
size_t MatchingBracket(std::string_view text, size_t open, char opening, char closing) {
    int depth = 0;
    for (size_t at = open; at < text.size(); ++at) {
        const size_t skipped = SkipLiteral(text, at);
        if (skipped != at) {
            at = skipped - 1;
            continue;
        }
        if (text[at] == opening) {
            ++depth;
        } else if (text[at] == closing && --depth == 0) {
            return at + 1;
        }
    }
    return std::string_view::npos;
}

size_t MatchingParenthesis(std::string_view text, size_t open) {
    return MatchingBracket(text, open, '(', ')');
}

bool IsDecimal(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

// Whether the State reference at `at` has its address taken: a unary '&' before it, perhaps
// through parentheses.
bool AddressTaken(std::string_view text, size_t at) {
    while (at > 0 && (text[at - 1] == '(' || text[at - 1] == ' ' || text[at - 1] == '\t')) {
        --at;
    }
    if (at == 0 || text[at - 1] != '&' || (at >= 2 && text[at - 2] == '&')) {
        return false;
    }
    // A '&' after an operand is the binary and: after a name, a number, a subscript or a
    // parenthesis that is not a cast.
    size_t before = at - 1;
    while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t' || text[before - 1] == '\n')) {
        --before;
    }
    if (before == 0) {
        return true;
    }
    const char operand = text[before - 1];
    if (IsWordChar(operand) || operand == ']') {
        return false;
    }
    if (operand != ')') {
        return true;
    }
    // Back to the parenthesis that the one before the '&' closes: a cast names only types.
    int depth = 0;
    size_t open = before - 1;
    for (;;) {
        if (text[open] == ')') {
            ++depth;
        } else if (text[open] == '(' && --depth == 0) {
            break;
        }
        if (open == 0) {
            return true;
        }
        --open;
    }
    const std::string_view inside = text.substr(open + 1, before - 2 - open);
    if (inside.find('*') != std::string_view::npos) {
        return true;
    }
    bool any = false;
    bool only_types = true;
    for (size_t word = 0; word < inside.size();) {
        if (!IsWordChar(inside[word])) {
            only_types = only_types && (inside[word] == ' ' || inside[word] == '\t');
            ++word;
            continue;
        }
        const size_t end = WordEnd(inside, word);
        const std::string_view name = inside.substr(word, end - word);
        bool type = false;
        for (std::string_view known :
             {"uint8", "uint16", "uint32", "uint64", "sint8", "sint16", "sint32", "sint64", "int", "unsigned",
              "signed", "char", "short", "long", "vaddr_t", "paddr_t", "const", "volatile"}) {
            type = type || name == known;
        }
        only_types = only_types && type;
        any = true;
        word = end;
    }
    return any && only_types;
}

// What a function keeps in locals, gathered while its text is rewritten.
struct Rewrite {
    // The offsets, in the function's text, of the leaving accesses whose miss now leaves.
    std::set<size_t> left;
    // What may live in a local; the rest stays in State.
    uint64_t cached_registers = ~uint64_t{0};
    bool cached_fields[sizeof(kFields) / sizeof(kFields[0])] = {true, true, true, true, true, true};
    std::set<uint32_t> registers;
    bool fields[sizeof(kFields) / sizeof(kFields[0])] = {};
    // Where the last call that reads the locals again on every way out of it returns false
    // ends in the text being rewritten: a return reached only through that failure finds the
    // locals and State equal.
    const char* reloaded_on_failure = nullptr;
    // That call is tested as "if (!call(...))"; else it is a statement of its own.
    bool tested = false;
    // The function keeps its instruction counts in locals (kCountsDeclaration).
    bool local_counts = false;
    // The start of the function's text and the sorted offsets in it of the accessor calls whose
    // miss leaves native code before the instruction.
    const char* function = nullptr;
    const std::vector<uint32_t>* leaving = nullptr;
    // Some leaving access goes to the function's one leaving tail (kLeaveLabel).
    bool shared_leave = false;
    // Some probe reads the read or the write page cache, through its local (kTables).
    bool tables[2] = {};
};

// The page caches that probes take, in the locals that hold their addresses: 0 loads, 1 stores.
constexpr Field kTables[] = {{"s->ptc_R", "ptcR_"}, {"s->ptc_W", "ptcW_"}};
// The load probes' page memo: the page of their last hit and that page's host address, so that
// the next load from the same page tests only its difference from it. The page cache changes
// only inside the calls that see State (a miss, an auxiliary write, an exception; other threads
// ask for changes through pending actions, which native code tests between blocks), so the memo
// forgets its page wherever the locals are read again: bit 32, which no address has. Stores keep
// the plain probe: in CoreMark a memo of their own took 1 % fewer host instructions in native
// code for 5 % more compile work.
constexpr std::string_view kMemoPage = "ptcR_page_";
constexpr std::string_view kMemoHost = "ptcR_host_";
constexpr std::string_view kNoPage = "0x100000000ULL";

// Where the rewritten text writes the locals back to State and reads them again; replaced by
// the statements once the whole function has been read.
constexpr std::string_view kSpill = "@SPILL@";
constexpr std::string_view kReload = "@RELOAD@";
// A return that writes the locals back first.
constexpr std::string_view kExit = "@EXIT@";
// The one place where the function writes its locals back and returns: every such return goes
// there, as they all write back the same locals.
constexpr std::string_view kExitLabel = "EXIT_";
// The one place where an access whose miss leaves writes the counts and the locals back, sets
// the pc of its instruction and counts the block's instructions before it: the access sets these
// two locals and goes there, so each access carries two assignments rather than its own copy.
constexpr std::string_view kLeaveLabel = "LEAVE_MISS_";
constexpr std::string_view kLeavePc = "m_leave_pc_";
constexpr std::string_view kLeaveCount = "m_leave_count_";

bool IsOwnName(std::string_view word) {
    for (const Field& field : kFields) {
        if (word == field.local) {
            return true;
        }
    }
    if (word == "m_r_" || word == "m_ok_" || word == "m_addr_" || word == "m_data_" || word == "m_pair_" ||
        word == kExitLabel || word == kLeaveLabel || word == kLeavePc || word == kLeaveCount) {
        return true;
    }
    return word.size() >= 3 && word.front() == 'R' && word.back() == '_' &&
           IsDecimal(word.substr(1, word.size() - 2));
}

// Register `number` as the rewritten text names it: its local, or State's word when it stays
// there.
std::string RegisterText(uint32_t number, Rewrite& rewrite) {
    if ((rewrite.cached_registers >> number & 1) == 0) {
        return "s->R[" + std::to_string(number) + "]";
    }
    rewrite.registers.insert(number);
    return "R" + std::to_string(number) + "_";
}

// A register pair named as a 64-bit word, "s->RPAIR[i]" from `at` with its index at `index`:
// read whole, it is the two registers' locals (the even one low). Anything else, a write or an
// address, leaves the function as it is.
size_t RewritePairRead(std::string_view text, size_t at, size_t index, Rewrite& rewrite, std::string& out) {
    const size_t close = text.find(']', index);
    if (index >= text.size() || text[index] != '[' || close == std::string_view::npos ||
        !IsDecimal(text.substr(index + 1, close - index - 1)) || AddressTaken(text, at) ||
        (at >= 2 && (text.compare(at - 2, 2, "++") == 0 || text.compare(at - 2, 2, "--") == 0))) {
        return std::string_view::npos;
    }
    const size_t next = SkipSpaces(text, close + 1);
    // The text may be a call's arguments, which end with the pair.
    const bool operand = next >= text.size() || text[next] == ')' || text[next] == ',' || text[next] == ';';
    const bool shifted = text.compare(next, 2, "<<") == 0 || text.compare(next, 2, ">>") == 0;
    if (!operand &&
        !(shifted && next + 2 < text.size() && std::isdigit(static_cast<unsigned char>(text[next + 2])))) {
        return std::string_view::npos;
    }
    const uint32_t pair = static_cast<uint32_t>(std::atoi(std::string(text.substr(index + 1)).c_str()));
    if (2 * pair + 1 >= kRegisters) {
        return std::string_view::npos;
    }
    out += "(((uint64)" + RegisterText(2 * pair + 1, rewrite) + " << 32) | " +
           RegisterText(2 * pair, rewrite) + ")";
    return close + 1;
}

// A reference to State at `at` (the "s" of "s->"): appends its rewritten text to `out` and
// returns where the reference ends, or npos when the function cannot keep its state in locals.
size_t RewriteStateReference(std::string_view text, size_t at, Rewrite& rewrite, std::string& out) {
    const size_t end = WordEnd(text, at + 3);
    const std::string_view field = text.substr(at + 3, end - at - 3);
    if (field == "RPAIR") {
        return RewritePairRead(text, at, end, rewrite, out);
    }
    if (field == "R") {
        const size_t close = text.find(']', end);
        if (end >= text.size() || text[end] != '[' || close == std::string_view::npos ||
            !IsDecimal(text.substr(end + 1, close - end - 1)) || AddressTaken(text, at)) {
            return std::string_view::npos;
        }
        const uint32_t number = static_cast<uint32_t>(std::atoi(std::string(text.substr(end + 1)).c_str()));
        if (number >= kRegisters) {
            return std::string_view::npos;
        }
        out += RegisterText(number, rewrite);
        return close + 1;
    }
    for (size_t i = 0; i < sizeof(kFields) / sizeof(kFields[0]); ++i) {
        if (text.substr(at, end - at) == kFields[i].state) {
            if (AddressTaken(text, at)) {
                return std::string_view::npos;
            }
            if (!rewrite.cached_fields[i]) {
                out += kFields[i].state;
                return end;
            }
            rewrite.fields[i] = true;
            out += kFields[i].local;
            return end;
        }
    }
    // A function reached through State is called with its own view of it.
    const size_t next = SkipSpaces(text, end);
    if (next < text.size() && text[next] == '(') {
        return std::string_view::npos;
    }
    out += text.substr(at, end - at);
    return end;
}

// The arguments of rewritten call text, split at the commas outside brackets and trimmed.
std::vector<std::string> SplitArguments(const std::string& text) {
    std::vector<std::string> arguments(1);
    int depth = 0;
    for (char c : text) {
        if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        }
        if (c == ',' && depth == 0) {
            arguments.emplace_back();
        } else {
            arguments.back() += c;
        }
    }
    for (std::string& argument : arguments) {
        const size_t first = argument.find_first_not_of(" \t\n");
        const size_t last = argument.find_last_not_of(" \t\n");
        argument = first == std::string::npos ? std::string() : argument.substr(first, last - first + 1);
    }
    return arguments;
}

bool RewriteText(const ModuleFunctions& functions, std::string_view text, Rewrite& rewrite, std::string& out);

// The call of `name` whose parenthesis opens at `open`: appends it, with the locals written back
// around it where it can see State, and returns where it ends; npos when the function cannot
// keep its state in locals.
// Whether the call whose name is `name` is one whose miss leaves before its instruction.
bool Leaves(const Rewrite& rewrite, std::string_view name) {
    if (rewrite.leaving == nullptr || rewrite.function == nullptr || name.data() < rewrite.function) {
        return false;
    }
    const auto at = static_cast<size_t>(name.data() - rewrite.function);
    return std::binary_search(rewrite.leaving->begin(), rewrite.leaving->end(), at);
}

// Reads "N" of "s->pct[1] += N;" at the start of `text` (after white space) into `count` and
// drops it from `text`; false, leaving both, when `text` does not start so.
bool ReadNativeCount(std::string_view& text, uint32_t& count) {
    constexpr std::string_view kCount = "s->pct[1] += ";
    std::string_view rest = text.substr(std::min(SkipSpaces(text, 0), text.size()));
    if (rest.substr(0, kCount.size()) != kCount) {
        return false;
    }
    const size_t end = WordEnd(rest, kCount.size());
    const std::string_view digits = rest.substr(kCount.size(), end - kCount.size());
    if (!IsDecimal(digits) || digits.size() > 9 || rest.substr(end, 1) != ";") {
        return false;
    }
    count = static_cast<uint32_t>(std::atoi(std::string(digits).c_str()));
    text = rest.substr(end + 1);
    return true;
}

// Whether the failure text of the access tested as "if (!access(...))" whose call ends at
// `close` only counts the block's earlier instructions and returns: ") { s->pct[1] += N; return;
// }", the count perhaps absent. `count` takes N (0 when absent). Such a failure is the same for
// every leaving access but for the pc and N, so they can share one tail.
bool FailureOnlyCountsAndReturns(std::string_view text, size_t close, uint32_t& count) {
    std::string_view rest = text.substr(close);
    auto expect = [&rest](std::string_view what) {
        rest.remove_prefix(std::min(SkipSpaces(rest, 0), rest.size()));
        if (rest.substr(0, what.size()) != what) {
            return false;
        }
        rest.remove_prefix(what.size());
        return true;
    };
    count = 0;
    if (!expect(")") || !expect("{")) {
        return false;
    }
    ReadNativeCount(rest, count);
    return expect("return") && expect(";") && expect("}");
}

size_t RewriteCall(const ModuleFunctions& functions, std::string_view text, std::string_view name,
                   size_t open, Rewrite& rewrite, std::string& out) {
    const size_t close = MatchingParenthesis(text, open);
    if (close == std::string_view::npos) {
        return std::string_view::npos;
    }
    std::string arguments;
    if (!RewriteText(functions, text.substr(open + 1, close - open - 2), rewrite, arguments)) {
        return std::string_view::npos;
    }
    rewrite.reloaded_on_failure = nullptr;
    const std::string call = std::string(name) + "(" + arguments + ")";
    const auto it = functions.find(name);
    if (name.substr(0, 10) == "__builtin_" || (it != functions.end() && !it->second.sees_state)) {
        out += call;
        return close;
    }
    if (it == functions.end()) {
        return std::string_view::npos;
    }
    const std::string spill(kSpill);
    const std::string reload(kReload);
    const std::string probe = std::string(name) + std::string(kTrySuffix);
    const size_t name_at = static_cast<size_t>(name.data() - text.data());
    const bool tested = name_at >= 5 && text.substr(name_at - 5, 5) == "if (!";
    uint32_t earlier = 0;
    const bool shared_leave =
        tested && Leaves(rewrite, name) && FailureOnlyCountsAndReturns(text, close, earlier);
    // A 64-bit load's probe writes a pair; it serves only a miss that leaves through the shared
    // tail, any other goes through the whole accessor.
    const bool pair = name.substr(0, 4) == "RU64";
    const bool probed = functions.find(probe) != functions.end() && (!pair || shared_leave);
    // A probed access reads the locals again only on a miss, so only its failure, tested as
    // "if (!access(...))", comes out of it with them read again; any other call that sees
    // State does so on every way out, when it is a statement of its own (a value it returns
    // may go into a local).
    size_t before = name_at;
    while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t' || text[before - 1] == '\n')) {
        --before;
    }
    const bool statement =
        before == 0 || text[before - 1] == ';' || text[before - 1] == '{' || text[before - 1] == '}';
    if (tested || (!probed && statement)) {
        rewrite.reloaded_on_failure = text.data() + close;
        rewrite.tested = tested;
    }
    if (!probed) {
        if (it->second.result == "void") {
            out += "({ " + spill + " " + call + "; " + reload + " })";
        } else {
            out += "({ " + spill + " " + it->second.result + " m_r_ = " + call + "; " + reload + " m_r_; })";
        }
        return close;
    }
    // A hit in the page cache changes no State but the destination's local; a miss takes the
    // whole accessor with State up to date.
    const std::vector<std::string> parts = SplitArguments(arguments);
    if (parts.size() != 4 || parts[0] != "s") {
        return std::string_view::npos;
    }
    std::string access;
    // What a hit does after the probe: a pair's two words go to their registers.
    std::string after_hit;
    const bool store = name.front() == 'W';
    rewrite.tables[store ? 1 : 0] = true;
    const std::string table = store ? std::string(kTables[1].local)
                                    : std::string(kTables[0].local) + ", &" + std::string(kMemoPage) + ", &" +
                                          std::string(kMemoHost);
    if (store) {
        access = "__auto_type m_data_ = (" + parts[3] + "); int m_ok_ = " + probe + "(" + table +
                 ", m_addr_, m_data_); ";
    } else {
        // A load names its destination register by number: its local takes the value.
        if (!IsDecimal(parts[3]) || std::atoi(parts[3].c_str()) >= static_cast<int>(kRegisters)) {
            return std::string_view::npos;
        }
        const auto number = static_cast<uint32_t>(std::atoi(parts[3].c_str()));
        if (pair) {
            // As State's pair view of the register and the next, from the even one.
            const uint32_t low = number & ~1U;
            access = "uint64 m_pair_; int m_ok_ = " + probe + "(" + table + ", m_addr_, &m_pair_); ";
            after_hit = RegisterText(low, rewrite) + " = (uint32)m_pair_; " + RegisterText(low + 1, rewrite) +
                        " = (uint32)(m_pair_ >> 32); ";
        } else {
            access =
                "int m_ok_ = " + probe + "(" + table + ", m_addr_, &" + RegisterText(number, rewrite) + "); ";
        }
    }
    const std::string miss = std::string(name) + "miss_";
    // The runtime behind a miss may read the counts (an exception, a device) or change the
    // budget. Where they are equal, State already holds them: a block that counts in State set
    // them so, and a call that may have changed the budget since has read them again.
    const std::string counts_out = rewrite.local_counts
                                       ? "if (left0 != left) { " + std::string(kCountsWriteBack) + " } "
                                       : std::string();
    const std::string counts_in = rewrite.local_counts ? " " + std::string(kCountsReload) : std::string();
    if (tested && Leaves(rewrite, name)) {
        rewrite.left.insert(static_cast<size_t>(name.data() - rewrite.function));
        // The runtime is not called: the interpreter makes the access, and the whole instruction,
        // from the pc of the call, with State up to date; the failure text leaves. Bit 0 of the
        // pc, which no instruction address has, tells the run loop that nothing of the
        // instruction ran: it runs it before native code is entered again, which at a block
        // start would make the same miss.
        if (shared_leave) {
            // The shared tail does what the failure text would, so the test after the access
            // never sees a failure.
            rewrite.shared_leave = true;
            out += "({ uint32 m_addr_ = (" + parts[2] + "); " + access +
                   "if (__builtin_expect(!m_ok_, 0)) { " + std::string(kLeavePc) + " = " + parts[1] + "; " +
                   std::string(kLeaveCount) + " = " + std::to_string(earlier) + "; goto " +
                   std::string(kLeaveLabel) + "; } " + after_hit + "1; })";
            return close;
        }
        out += "({ uint32 m_addr_ = (" + parts[2] + "); " + access + "if (!m_ok_) { " + counts_out + spill +
               " s->pc = (" + parts[1] + ") | 1; } m_ok_; })";
        return close;
    }
    out += "({ uint32 m_addr_ = (" + parts[2] + "); " + access + "if (!m_ok_) { " + counts_out + spill +
           " m_ok_ = " + (functions.count(miss) != 0 ? miss : std::string(name)) + "(s, " + parts[1] +
           ", m_addr_, " + (name.front() == 'W' ? "m_data_" : parts[3]) + "); " + reload + counts_in +
           " } m_ok_; })";
    return close;
}

// Whether the return at `at` follows the failure of the last call that read the locals again
// with nothing between them but the closing of the test and the count of instructions done: the
// way out after a failed access or runtime call. The locals then hold what State holds.
bool ReachedOnlyThroughAFailedCall(std::string_view text, size_t at, const Rewrite& rewrite) {
    const char* from = rewrite.reloaded_on_failure;
    if (from == nullptr || from < text.data() || from > text.data() + at) {
        return false;
    }
    constexpr std::string_view kCount = "s->pct[";
    std::string_view between(from, static_cast<size_t>(text.data() + at - from));
    // The test's closing parenthesis, or the statement's semicolon, then perhaps a brace.
    between.remove_prefix(std::min(SkipSpaces(between, 0), between.size()));
    if (between.empty() || between.front() != (rewrite.tested ? ')' : ';')) {
        return false;
    }
    between.remove_prefix(1);
    between.remove_prefix(std::min(SkipSpaces(between, 0), between.size()));
    if (!between.empty() && between.front() == '{') {
        between.remove_prefix(1);
    }
    while (!between.empty()) {
        const char c = between.front();
        if (c == ' ' || c == '\t' || c == '\n') {
            between.remove_prefix(1);
            continue;
        }
        // "s->pct[N] += M;"
        if (between.substr(0, kCount.size()) != kCount) {
            return false;
        }
        size_t end = WordEnd(between, kCount.size());
        if (end == kCount.size() || !IsDecimal(between.substr(kCount.size(), end - kCount.size())) ||
            between.substr(end, 5) != "] += ") {
            return false;
        }
        const size_t count = end + 5;
        end = WordEnd(between, count);
        if (end == count || !IsDecimal(between.substr(count, end - count)) || between.substr(end, 1) != ";") {
            return false;
        }
        between.remove_prefix(end + 1);
    }
    return true;
}

bool RewriteText(const ModuleFunctions& functions, std::string_view text, Rewrite& rewrite,
                 std::string& out) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t skipped = SkipLiteral(text, at);
        if (skipped != at) {
            out += text.substr(at, skipped - at);
            at = skipped;
            continue;
        }
        if (text[at] == '@') {
            return false;
        }
        if (!IsWordChar(text[at])) {
            out += text[at++];
            continue;
        }
        const size_t end = WordEnd(text, at);
        const std::string_view word = text.substr(at, end - at);
        if (std::isdigit(static_cast<unsigned char>(word.front())) != 0) {
            out += word;
            at = end;
            continue;
        }
        if (IsOwnName(word)) {
            return false;
        }
        if (word == "s" && text.compare(end, 2, "->") == 0) {
            at = RewriteStateReference(text, at, rewrite, out);
            if (at == std::string_view::npos) {
                return false;
            }
            continue;
        }
        const size_t next = SkipSpaces(text, end);
        if (word == "return") {
            if (next >= text.size() || text[next] != ';') {
                return false;
            }
            out += ReachedOnlyThroughAFailedCall(text, at, rewrite) ? "return;" : kExit;
            at = next + 1;
            continue;
        }
        if (next < text.size() && text[next] == '(' && !IsKeyword(word)) {
            const bool member =
                at > 0 && (text[at - 1] == '.' || (at > 1 && text.compare(at - 2, 2, "->") == 0));
            if (member) {
                return false;
            }
            at = RewriteCall(functions, text, word, next, rewrite, out);
            if (at == std::string_view::npos) {
                return false;
            }
            continue;
        }
        out += word;
        at = end;
    }
    return true;
}

void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// One top-level item of a module, from its first character to just after its last. A `static`
// function prototype or definition of the shape the code generator writes names its function.
struct Item {
    size_t begin = 0;
    size_t end = 0;
    std::string_view function;
    bool definition = false;
};

// Where the `__attribute__((...))` groups and the spaces from `at` end.
size_t SkipAttributes(std::string_view text, size_t at) {
    constexpr std::string_view kAttribute = "__attribute__";
    for (;;) {
        at = SkipSpaces(text, at);
        const size_t after = at + kAttribute.size();
        if (text.compare(at, kAttribute.size(), kAttribute) != 0 ||
            (after < text.size() && IsWordChar(text[after]))) {
            return at;
        }
        const size_t open = SkipSpaces(text, after);
        if (open >= text.size() || text[open] != '(') {
            return at;
        }
        const size_t close = MatchingParenthesis(text, open);
        if (close == std::string_view::npos) {
            return text.size();
        }
        at = close;
    }
}

// Reads the `static` function prototype or definition at `at`: "static", words, '*' and
// attributes, the name, its parameters, attributes, then ';' or a body. False for any other
// shape, which the caller keeps as it is.
bool ReadStaticFunction(std::string_view text, size_t at, Item& item) {
    constexpr std::string_view kStatic = "static";
    size_t next = at + kStatic.size();
    if (text.compare(at, kStatic.size(), kStatic) != 0 || next >= text.size() ||
        (text[next] != ' ' && text[next] != '\t' && text[next] != '\n')) {
        return false;
    }
    std::string_view name;
    for (;;) {
        next = SkipAttributes(text, next);
        if (next >= text.size()) {
            return false;
        }
        if (text[next] == '(') {
            break;
        }
        if (text[next] == '*') {
            name = {};
            ++next;
            continue;
        }
        if (!IsWordChar(text[next]) || std::isdigit(static_cast<unsigned char>(text[next])) != 0) {
            return false;
        }
        const size_t end = WordEnd(text, next);
        name = text.substr(next, end - next);
        if (IsKeyword(name)) {
            return false;
        }
        next = end;
    }
    const size_t close = MatchingParenthesis(text, next);
    if (name.empty() || close == std::string_view::npos) {
        return false;
    }
    next = SkipAttributes(text, close);
    if (next < text.size() && text[next] == ';') {
        item.end = next + 1;
    } else if (next < text.size() && text[next] == '{') {
        item.end = MatchingBracket(text, next, '{', '}');
        if (item.end == std::string_view::npos) {
            return false;
        }
        item.definition = true;
    } else {
        return false;
    }
    item.begin = at;
    item.function = name;
    return true;
}

// Where any other item from `at` ends: after a ';' outside brackets, or after the body of a
// function definition (a brace that follows a parenthesis).
size_t OtherItemEnd(std::string_view text, size_t at) {
    int depth = 0;
    bool body = false;
    char last = 0;
    for (size_t next = at; next < text.size(); ++next) {
        const size_t skipped = SkipLiteral(text, next);
        if (skipped != next) {
            last = text[skipped - 1];
            next = skipped - 1;
            continue;
        }
        const char c = text[next];
        if (c == '(' || c == '[' || c == '{') {
            body = body || (c == '{' && depth == 0 && last == ')');
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            depth = depth > 0 ? depth - 1 : 0;
            if (c == '}' && depth == 0 && body) {
                return next + 1;
            }
        } else if (c == ';' && depth == 0) {
            return next + 1;
        }
        if (c != ' ' && c != '\t' && c != '\n') {
            last = c;
        }
    }
    return text.size();
}

// Calls `visit` with every word of `text` outside comments and literals that may name a function.
template <typename Visit> void ForEachWord(std::string_view text, Visit visit) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t skipped = SkipLiteral(text, at);
        if (skipped != at) {
            at = skipped;
            continue;
        }
        if (!IsWordChar(text[at])) {
            ++at;
            continue;
        }
        const size_t end = WordEnd(text, at);
        if (std::isdigit(static_cast<unsigned char>(text[at])) == 0) {
            visit(text.substr(at, end - at));
        }
        at = end;
    }
}

// Which registers and flags are worth a local: each costs a read after every call that sees
// State, and a write before it once changed, which a register named seldom among many calls
// does not pay back. The pc and the delay flag always are: every way out names them.
void ChooseCachedState(const ModuleFunctions& functions, std::string_view body, Rewrite& rewrite) {
    uint32_t registers[kRegisters] = {};
    uint32_t fields[sizeof(kFields) / sizeof(kFields[0])] = {};
    uint32_t calls = 0;
    size_t at = 0;
    while (at < body.size()) {
        const size_t skipped = SkipLiteral(body, at);
        if (skipped != at) {
            at = skipped;
            continue;
        }
        if (!IsWordChar(body[at])) {
            ++at;
            continue;
        }
        const size_t end = WordEnd(body, at);
        const std::string_view word = body.substr(at, end - at);
        if (word == "s" && body.compare(end, 2, "->") == 0) {
            const size_t field_end = WordEnd(body, end + 2);
            const std::string_view field = body.substr(end + 2, field_end - end - 2);
            const bool pair = field == "RPAIR";
            if ((field == "R" || pair) && field_end < body.size() && body[field_end] == '[') {
                const uint32_t number =
                    static_cast<uint32_t>(std::atoi(std::string(body.substr(field_end + 1, 3)).c_str()));
                if (pair && 2 * number + 1 < kRegisters) {
                    ++registers[2 * number];
                    ++registers[2 * number + 1];
                } else if (!pair && number < kRegisters) {
                    ++registers[number];
                }
            }
            for (size_t i = 0; i < sizeof(kFields) / sizeof(kFields[0]); ++i) {
                if (body.substr(at, field_end - at) == kFields[i].state) {
                    ++fields[i];
                }
            }
            at = field_end;
            continue;
        }
        const size_t next = SkipSpaces(body, end);
        if (next < body.size() && body[next] == '(') {
            const auto it = functions.find(word);
            calls += it != functions.end() && it->second.sees_state ? 1 : 0;
            // A load names its destination by number, last.
            const size_t close = MatchingParenthesis(body, next);
            if (it != functions.end() && word.front() == 'R' && close != std::string_view::npos &&
                functions.count(std::string(word) + std::string(kTrySuffix)) != 0) {
                const std::string_view arguments = body.substr(next + 1, close - next - 2);
                const size_t comma = arguments.rfind(',');
                const std::string_view last =
                    comma == std::string_view::npos ? arguments : arguments.substr(comma + 1);
                const size_t first = last.find_first_not_of(" \t");
                if (first != std::string_view::npos && IsDecimal(last.substr(first))) {
                    const uint32_t number =
                        static_cast<uint32_t>(std::atoi(std::string(last.substr(first)).c_str()));
                    registers[number < kRegisters ? number : 0] += number < kRegisters ? 1 : 0;
                }
            }
        }
        at = end;
    }
    auto worth = [calls](uint32_t uses) { return uses * kUsesPerCall >= calls; };
    for (uint32_t number = 0; number < kRegisters; ++number) {
        if (!worth(registers[number])) {
            rewrite.cached_registers &= ~(uint64_t{1} << number);
        }
    }
    // A flag in a local is written back at every way out, the budget's exits at each block end
    // among them, so it is live around every loop: the compiler works it out and holds it on each
    // pass, in a register the loop needs or on the stack. Its store to State is one instruction
    // that holds nothing. Measured on CoreMark, flags in State wherever a call sees State took
    // fewer host instructions, and less compile work, than a flag in a local per use per call.
    for (size_t i = 0; i < sizeof(kFields) / sizeof(kFields[0]); ++i) {
        const bool flag = i != kDelayField && kFields[i].local != "PC_";
        rewrite.cached_fields[i] = !flag || calls == 0;
    }
}

// The locals that the rewritten text `body` may change: assigned, incremented, decremented or
// with their address taken (an access that hits writes its destination through it). The
// reloads are not in it yet.
std::set<std::string_view> ChangedLocals(std::string_view body) {
    std::set<std::string_view> changed;
    size_t at = 0;
    while (at < body.size()) {
        const size_t skipped = SkipLiteral(body, at);
        if (skipped != at) {
            at = skipped;
            continue;
        }
        if (!IsWordChar(body[at])) {
            ++at;
            continue;
        }
        const size_t end = WordEnd(body, at);
        const std::string_view word = body.substr(at, end - at);
        const bool local = (at == 0 || !IsWordChar(body[at - 1])) && IsOwnName(word) && word != "m_r_" &&
                           word != "m_ok_" && word != "m_addr_" && word != "m_data_" && word != "m_pair_";
        if (local && changed.count(word) == 0) {
            const size_t next = SkipSpaces(body, end);
            const std::string_view after = body.substr(next, 3);
            const char c0 = after.size() > 0 ? after[0] : 0;
            const char c1 = after.size() > 1 ? after[1] : 0;
            const char c2 = after.size() > 2 ? after[2] : 0;
            bool writes = (c0 == '=' && c1 != '=') ||
                          (c1 == '=' && std::string_view("+-*/%&|^").find(c0) != std::string_view::npos) ||
                          (c0 == '+' && c1 == '+') || (c0 == '-' && c1 == '-') ||
                          ((c0 == '<' || c0 == '>') && c1 == c0 && c2 == '=');
            // Before it, through parentheses: "++", "--" or a unary '&'.
            size_t before = at;
            while (before > 0 &&
                   (body[before - 1] == '(' || body[before - 1] == ' ' || body[before - 1] == '\t')) {
                --before;
            }
            if (before >= 2 &&
                (body.compare(before - 2, 2, "++") == 0 || body.compare(before - 2, 2, "--") == 0)) {
                writes = true;
            }
            writes = writes || AddressTaken(body, at);
            if (writes) {
                changed.insert(word);
            }
        }
        at = end;
    }
    return changed;
}

} // namespace

ModuleFunctions ReadModuleFunctions(std::string_view prologue) {
    ModuleFunctions functions;
    size_t at = 0;
    while (at < prologue.size()) {
        const size_t skipped = SkipLiteral(prologue, at);
        if (skipped != at) {
            at = skipped;
            continue;
        }
        const bool starts_word = at == 0 || !IsWordChar(prologue[at - 1]);
        const bool is_extern = starts_word && prologue.compare(at, 7, "extern ") == 0;
        const bool is_static = starts_word && prologue.compare(at, 7, "static ") == 0;
        if (!is_extern && !is_static) {
            ++at;
            continue;
        }
        const size_t stop = prologue.find_first_of("(;={", at);
        if (stop == std::string_view::npos) {
            break;
        }
        if (prologue[stop] != '(') {
            at = stop + 1;
            continue;
        }
        size_t name_end = stop;
        while (name_end > at && prologue[name_end - 1] == ' ') {
            --name_end;
        }
        size_t name_begin = name_end;
        while (name_begin > at && IsWordChar(prologue[name_begin - 1])) {
            --name_begin;
        }
        const size_t close = MatchingParenthesis(prologue, stop);
        if (name_begin == name_end || close == std::string_view::npos) {
            at = stop + 1;
            continue;
        }
        std::string_view result = prologue.substr(at + 7, name_begin - at - 7);
        for (std::string_view qualifier : {"static ", "inline ", "extern "}) {
            while (result.substr(0, qualifier.size()) == qualifier) {
                result.remove_prefix(qualifier.size());
            }
        }
        while (!result.empty() && result.back() == ' ') {
            result.remove_suffix(1);
        }
        const std::string_view parameters = prologue.substr(stop, close - stop);
        ModuleFunction function;
        function.result = std::string(result);
        function.sees_state = is_extern || parameters.find("State") != std::string_view::npos ||
                              parameters.find("cpuContext") != std::string_view::npos;
        functions[std::string(prologue.substr(name_begin, name_end - name_begin))] = function;
        at = close;
    }
    return functions;
}

bool KeepStateInLocals(const ModuleFunctions& functions, std::string& function,
                       const std::vector<uint32_t>& leaving, bool* all_leave) {
    const size_t header_end = function.find("{\n");
    const size_t last = function.rfind('}');
    if (header_end == std::string::npos || last == std::string::npos || last < header_end) {
        return false;
    }
    const std::string_view text(function);
    Rewrite rewrite;
    rewrite.local_counts = text.find(kCountsDeclaration) != std::string_view::npos;
    std::vector<uint32_t> sorted(leaving);
    std::sort(sorted.begin(), sorted.end());
    rewrite.function = function.data();
    rewrite.leaving = &sorted;
    ChooseCachedState(functions, text.substr(header_end + 2, last - header_end - 2), rewrite);
    std::string body;
    if (!RewriteText(functions, text.substr(header_end + 2, last - header_end - 2), rewrite, body)) {
        return false;
    }
    if (all_leave != nullptr) {
        *all_leave = std::all_of(sorted.begin(), sorted.end(),
                                 [&](uint32_t at) { return rewrite.left.count(at) != 0; });
    }

    // A local that the function never changes holds what State holds from entry on, as every
    // call that may change State reads the locals again: only the changed ones are written back.
    const std::set<std::string_view> changed = ChangedLocals(body);
    std::string spill = "do {";
    std::string reload = "do {";
    std::string locals;
    for (uint32_t number : rewrite.registers) {
        const std::string local = "R" + std::to_string(number) + "_";
        const std::string state = "s->R[" + std::to_string(number) + "]";
        if (changed.count(local) != 0) {
            spill += " " + state + " = " + local + ";";
        }
        reload += " " + local + " = " + state + ";";
        locals += "\tuint32 " + local + " = " + state + ";\n";
    }
    for (size_t i = 0; i < sizeof(kFields) / sizeof(kFields[0]); ++i) {
        if (rewrite.fields[i]) {
            const std::string state(kFields[i].state);
            const std::string local(kFields[i].local);
            if (changed.count(local) != 0) {
                spill += " " + state + " = " + local + ";";
            }
            reload += " " + local + " = " + state + ";";
            // Native code is entered only with no delay slot open, so D starts clear: knowing it,
            // the compiler drops the tests of D that chained blocks make on entry.
            const std::string initial = i == kDelayField ? "0" : state;
            locals += "\t__typeof__(" + state + ") " + local + " = " + initial + ";\n";
        }
    }
    // Never changed here: read on entry and again wherever State may have changed.
    for (size_t i = 0; i < 2; ++i) {
        if (rewrite.tables[i]) {
            const std::string state(kTables[i].state);
            const std::string local(kTables[i].local);
            reload += " " + local + " = " + state + ";";
            locals += "\tPTCEntry* " + local + " = " + state + ";\n";
            if (i == 0) {
                reload += " " + std::string(kMemoPage) + " = " + std::string(kNoPage) + ";";
                locals += "\tuint64 " + std::string(kMemoPage) + " = " + std::string(kNoPage) + "; uint8* " +
                          std::string(kMemoHost) + " = 0;\n";
            }
        }
    }
    spill += " } while (0);";
    reload += " } while (0);";
    ReplaceAll(body, kSpill, spill);
    ReplaceAll(body, kReload, reload);
    const bool exits = body.find(kExit) != std::string::npos;
    ReplaceAll(body, kExit, "goto " + std::string(kExitLabel) + ";");

    if (rewrite.shared_leave) {
        locals += "\tuint32 " + std::string(kLeavePc) + ", " + std::string(kLeaveCount) + ";\n";
    }

    std::string out(text.substr(0, header_end + 2));
    out += locals;
    out += body;
    // The end of the function writes back too, so the shared exit is its last statement.
    if (exits) {
        out += std::string(kExitLabel) + ":\n";
    }
    out += "\t" + spill + "\n";
    if (rewrite.shared_leave) {
        // The counts first, as the leaving access wrote them before the locals.
        const std::string counts = rewrite.local_counts
                                       ? "if (left0 != left) { " + std::string(kCountsWriteBack) + " } "
                                       : std::string();
        out += "\treturn;\n" + std::string(kLeaveLabel) + ":\n\t" + counts + spill +
               " s->pc = " + std::string(kLeavePc) + " | 1; s->pct[1] += " + std::string(kLeaveCount) +
               ";\n\treturn;\n";
    }
    out += text.substr(last);
    function = std::move(out);
    return true;
}

namespace {

// An operand the code generator writes as a 32-bit unsigned value: a core register in its local
// or in State, one of the function's uint32 temporaries, or a literal of up to 32 bits (never
// negative).
bool IsUnsignedWord(std::string_view operand) {
    if (operand.size() > 2 && operand.front() == '(' && operand.back() == ')') {
        operand = operand.substr(1, operand.size() - 2);
    }
    for (std::string_view temporary : {"t1", "t2", "reg1", "maddr", "wdata0", "wdata1", "mask", "commit"}) {
        if (operand == temporary) {
            return true;
        }
    }
    if (operand.size() > 1 && operand.front() == 'R' && operand.back() == '_') {
        return IsDecimal(operand.substr(1, operand.size() - 2));
    }
    if (operand.size() > 5 && operand.substr(0, 5) == "s->R[" && operand.back() == ']') {
        return IsDecimal(operand.substr(5, operand.size() - 6));
    }
    if (operand.size() > 2 && operand.size() <= 10 && operand.substr(0, 2) == "0x") {
        return std::all_of(operand.begin() + 2, operand.end(),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    }
    return false;
}

// Reads one statement line "<tabs><flag> = <value>;\n" at `at` whose flag is `name`'s State field
// or its local and whose value is `value`; sets `value_at` to where the value starts and returns
// the line's end, or npos.
size_t ReadFlagLine(std::string_view text, size_t at, char name, std::string_view value, size_t& value_at) {
    while (at < text.size() && text[at] == '\t') {
        ++at;
    }
    const std::string state = std::string("s->") + name + " = ";
    const std::string local = std::string(1, name) + "_ = ";
    if (text.compare(at, state.size(), state) == 0) {
        at += state.size();
    } else if (text.compare(at, local.size(), local) == 0) {
        at += local.size();
    } else {
        return std::string_view::npos;
    }
    if (text.compare(at, value.size(), value) != 0 || text.compare(at + value.size(), 2, ";\n") != 0) {
        return std::string_view::npos;
    }
    value_at = at;
    return at + value.size() + 2;
}

// Whether the next mention of `name` from `at` on is in a condition ("if (" starts its line).
bool ConditionReadsNext(std::string_view text, size_t at, std::string_view name) {
    for (size_t use = text.find(name, at); use != std::string_view::npos; use = text.find(name, use + 1)) {
        const size_t end = use + name.size();
        if ((use > 0 && IsWordChar(text[use - 1])) || (end < text.size() && IsWordChar(text[end]))) {
            continue;
        }
        const size_t line = text.rfind('\n', use);
        size_t start = line == std::string_view::npos ? 0 : line + 1;
        while (start < use && text[start] == '\t') {
            ++start;
        }
        return text.compare(start, 4, "if (") == 0;
    }
    return false;
}

} // namespace

void FoldCompareFlags(std::string& function) {
    constexpr std::string_view kWide = "data64 = (uint64)";
    std::string out;
    size_t copied = 0;
    for (size_t at = function.find(kWide); at != std::string::npos; at = function.find(kWide, at + 1)) {
        const std::string_view text(function);
        const size_t line_end = text.find(";\n", at);
        const size_t minus = text.find(" - ", at);
        if (line_end == std::string_view::npos || minus == std::string_view::npos || minus > line_end) {
            continue;
        }
        const std::string_view x = text.substr(at + kWide.size(), minus - at - kWide.size());
        const std::string_view y = text.substr(minus + 3, line_end - minus - 3);
        if (!IsUnsignedWord(x) || !IsUnsignedWord(y)) {
            continue;
        }
        const std::string v =
            "(((data64)^(" + std::string(x) + "))&((data64)^~(" + std::string(y) + "))&(1U<<31))!=0";
        size_t z_at = 0;
        size_t n_at = 0;
        size_t v_at = 0;
        size_t c_at = 0;
        size_t next = ReadFlagLine(text, line_end + 2, 'Z', "(!(uint32)data64)", z_at);
        next =
            next == std::string_view::npos ? next : ReadFlagLine(text, next, 'N', "((sint32)data64<0)", n_at);
        next = next == std::string_view::npos ? next : ReadFlagLine(text, next, 'V', v, v_at);
        next =
            next == std::string_view::npos ? next : ReadFlagLine(text, next, 'C', "((data64>>32)!=0)", c_at);
        if (next == std::string_view::npos) {
            continue;
        }
        // The difference's signed overflow and borrow, as the host's own subtraction gives them:
        // the same values as the wide forms, which the optimiser does not see as flags. Where a
        // condition reads V next, V is N xor the signed less-than, so that the optimiser folds
        // the signed conditions (N != V and the like) into one comparison; elsewhere the
        // overflow alone is the cheaper value.
        const std::string xs(x);
        const std::string ys(y);
        out.append(text.substr(copied, v_at - copied));
        if (ConditionReadsNext(text, next, text.compare(v_at - 7, 7, "s->V = ") == 0 ? "s->V" : "V_")) {
            out += "(((sint32)data64<0) ^ ((sint32)(" + xs + ") < (sint32)(" + ys + ")))";
        } else {
            out += "({ sint32 cmp_v_; __builtin_sub_overflow((sint32)(" + xs + "), (sint32)(" + ys +
                   "), &cmp_v_); })";
        }
        out.append(text.substr(v_at + v.size(), c_at - v_at - v.size()));
        out += "((uint32)(" + xs + ") < (uint32)(" + ys + "))";
        copied = c_at + std::string_view("((data64>>32)!=0)").size();
        at = next - 1;
    }
    if (copied != 0) {
        out.append(std::string_view(function).substr(copied));
        function = std::move(out);
    }
}

std::string DropUnusedStaticFunctions(std::string_view module) {
    std::vector<Item> items;
    size_t at = 0;
    for (;;) {
        while (at < module.size() && std::isspace(static_cast<unsigned char>(module[at])) != 0) {
            ++at;
        }
        if (at >= module.size()) {
            break;
        }
        if (module.compare(at, 2, "//") == 0 || module.compare(at, 2, "/*") == 0) {
            at = SkipLiteral(module, at);
            continue;
        }
        Item item;
        if (!ReadStaticFunction(module, at, item)) {
            item = Item();
            item.begin = at;
            item.end = OtherItemEnd(module, at);
        }
        items.push_back(item);
        at = item.end;
    }

    // A prototype without a definition here is kept like any other declaration.
    std::unordered_set<std::string_view> defined;
    // The lengths of the defined names by their first letter: most words of a module are none
    // of them, and this tells so before a look-up.
    uint64_t lengths[128] = {};
    for (const Item& item : items) {
        if (item.definition) {
            defined.insert(item.function);
            lengths[item.function.front() & 127] |= uint64_t{1} << std::min<size_t>(item.function.size(), 63);
        }
    }
    std::unordered_map<std::string_view, std::vector<std::string_view>> calls;
    std::vector<std::string_view> pending;
    for (const Item& item : items) {
        const bool droppable = defined.count(item.function) != 0;
        ForEachWord(module.substr(item.begin, item.end - item.begin), [&](std::string_view word) {
            if ((lengths[word.front() & 127] >> std::min<size_t>(word.size(), 63) & 1) == 0 ||
                defined.count(word) == 0 || (droppable && word == item.function)) {
                return;
            }
            (droppable ? calls[item.function] : pending).push_back(word);
        });
    }
    std::unordered_set<std::string_view> used;
    while (!pending.empty()) {
        const std::string_view name = pending.back();
        pending.pop_back();
        if (used.insert(name).second) {
            const auto it = calls.find(name);
            if (it != calls.end()) {
                pending.insert(pending.end(), it->second.begin(), it->second.end());
            }
        }
    }

    std::string out;
    size_t copied = 0;
    for (const Item& item : items) {
        if (defined.count(item.function) == 0 || used.count(item.function) != 0) {
            continue;
        }
        out += module.substr(copied, item.begin - copied);
        // The rest of its last line goes with it.
        copied = item.end;
        while (copied < module.size() && (module[copied] == ' ' || module[copied] == '\t')) {
            ++copied;
        }
        if (copied < module.size() && module[copied] == '\n') {
            ++copied;
        }
    }
    out += module.substr(copied);
    return out;
}

} // namespace kestro::translate
