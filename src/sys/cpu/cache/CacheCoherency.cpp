// The functional cache's coherent side: the query of a co-simulator, the snoops that the shared
// coherency unit applies, and the log lines of MOESI transitions.
#include "log/Logger.h"
#include "sys/cpu/cache/Cache.h"
#include "util/Assertion.h"

namespace kestro::sys::scu {

// The bound check keeps a larger command from indexing past the table. The result is never null,
// so the log line below can pass it straight to %s.
const char* CoherencyCommandToString(uint32_t command) {
    static constexpr const char* kNames[8] = {"NS", "RS", "RU", "CS", "CU", "MU", "", ""};
    return command < 8 ? kNames[command] : "";
}

} // namespace kestro::sys::scu

namespace kestro::sys::cpu {

namespace {

using moesi::State;

// What a snoop does to a line: its next state, and the response word and flag it sets (16 and
// 0 leave them as they were).
struct SnoopRule {
    // Written into the tag on each match, even when it equals the present state.
    State next;
    uint32_t response;
    uint32_t flag;
};

constexpr uint32_t kKeep = scu::kNoResponse;

// Rows by MOESI state (I, S, E, O, M), columns by command 1 RS to 6.
constexpr SnoopRule kSnoopTable[5][6] = {
    // RS                  RU                     CS                  CU                     MU 6
    {{moesi::kI, kKeep, 0},
     {moesi::kI, kKeep, 0},
     {moesi::kI, kKeep, 0},
     {moesi::kI, kKeep, 0},
     {moesi::kI, kKeep, 0},
     {moesi::kI, kKeep, 0}},
    {{moesi::kS, 1, 0},
     {moesi::kI, kKeep, 0},
     {moesi::kS, kKeep, 0},
     {moesi::kI, kKeep, 0},
     {moesi::kI, kKeep, 0},
     {moesi::kI, kKeep, 0}},
    {{moesi::kS, 3, 0},
     {moesi::kI, 2, 0},
     {moesi::kE, kKeep, 0},
     {moesi::kI, kKeep, 0},
     {moesi::kI, kKeep, 0},
     {moesi::kI, kKeep, 0}},
    {{moesi::kS, 7, 0},
     {moesi::kI, 6, 0},
     {moesi::kS, kKeep, 1},
     {moesi::kI, kKeep, 0},
     {moesi::kI, kKeep, 0},
     {moesi::kI, kKeep, 1}},
    {{moesi::kS, 7, 0},
     {moesi::kI, 6, 0},
     {moesi::kE, kKeep, 1},
     {moesi::kI, 6, 0},
     {moesi::kI, kKeep, 0},
     {moesi::kI, kKeep, 1}},
};

} // namespace

// Applies one snoop to the lines that match its address. The answer goes back through the
// transaction; when no way matches, its response and flag stay as the sender set them, so they
// need a sensible value beforehand. Only tag words change here, and no line data is moved.
void Cache::ApplySnoop(scu::CoherencyTransaction* t) {
    // The table's columns start at command 1, so NS has none and a command past the last column
    // would read outside the row.
    if (t->command == scu::kCommandNS || t->command > scu::kCommandUnnamed) {
        KESTRO_UNREACHABLE_MSG("ILLEGAL MOESI SNOOP ACTION");
    }
    CacheSet* set = SetAt(SetIndexOf(t->address));
    const uint64_t expected = ExpectedOf(t->address);
    // The index is signed so that the loop can end below zero. It doesn't stop at a match: should
    // several ways match, each is updated, and the lowest way's response is the one left in the
    // transaction.
    for (int w = static_cast<int>(config_.ways) - 1; w >= 0; --w) {
        const uint32_t way = static_cast<uint32_t>(w);
        const uint64_t tag = TagAt(set, way);
        if ((tag & config_.match_mask) != expected) {
            continue;
        }
        const State state = moesi::StateMachine::GetState(tag);
        // The state is a row index into the table, so an illegal one must be stopped before the
        // access.
        if (state == moesi::kIllegal) {
            KESTRO_UNREACHABLE_MSG("ILLEGAL MOESI STATE");
        }
        const SnoopRule& rule = kSnoopTable[state][t->command - 1];
        SetTagAt(set, way, moesi::StateMachine::SetState(tag, rule.next));
        if (rule.response != kKeep) {
            t->response = rule.response;
        }
        if (rule.flag != 0) {
            t->response_flag = rule.flag;
        }
    }
}

// Tells what an access would meet, hit, miss or no usable way, without loading a line. The tag
// reported is that of the line hit or, on a miss, of the way that would be replaced.
void Cache::Lookup(const Query& query, QueryOutcome* outcome) {
    const uint32_t set_index = SetIndexOf(query.address);
    CacheSet* set = SetAt(set_index);
    const uint64_t expected = ExpectedOf(query.address);
    int free_way = -1;
    const int hit = FindWay(set, expected, true, &free_way);
    outcome->set = set_index;
    // Set in advance, because the path without a usable way and the paths without a coherency unit
    // don't assign it again.
    outcome->result = scu::kCommandNone;
    if (hit >= 0) {
        const uint32_t way = static_cast<uint32_t>(hit);
        const uint64_t tag = TagAt(set, way);
        outcome->status = QueryOutcome::kHit;
        outcome->way = way;
        outcome->tag = tag;
        if (unit_ != nullptr) {
            transaction_->address = query.address;
            // The command is preset to none, so the cases below that send nothing still report
            // none through the transaction.
            transaction_->command = scu::kCommandNone;
            switch (moesi::StateMachine::GetState(tag)) {
            case moesi::kS:
            case moesi::kO:
                // In S and O other caches may hold copies, so a query of non-zero kind has to
                // announce itself with CU. In E and M this cache has the only copy and nothing is
                // sent.
                if (query.kind != 0) {
                    transaction_->command = scu::kCommandCU;
                    unit_->HandleCoherencyTransaction(transaction_.get());
                }
                break;
            case moesi::kE:
            case moesi::kM:
                break;
            case moesi::kI:
                // A line found by its tag must hold a state other than I.
                KESTRO_UNREACHABLE_MSG("ILLEGAL MOESI  CACHE ACTION");
            default:
                KESTRO_UNREACHABLE_MSG("ILLEGAL MOESI STATE");
            }
            // Read back from the transaction after the unit has had it, not taken from the command
            // that was sent.
            outcome->result = transaction_->command;
        }
        return;
    }
    const int chosen = ChooseVictim(set, free_way);
    // With no way to replace, the unit is not asked; way and tag are zeroed so that the caller
    // doesn't read old values.
    if (chosen < 0) {
        outcome->status = QueryOutcome::kNoWay;
        outcome->way = 0;
        outcome->tag = 0;
        return;
    }
    const uint32_t way = static_cast<uint32_t>(chosen);
    // This copy is what the restore at the end puts back, so it has to be taken before the state
    // is changed.
    const uint64_t tag = TagAt(set, way);
    outcome->status = QueryOutcome::kMiss;
    outcome->way = way;
    outcome->tag = tag;
    if (unit_ != nullptr) {
        // The query moves no data: the way shows I to the unit and then takes its old word back.
        SetTagAt(set, way, moesi::StateMachine::SetState(tag, moesi::kI));
        transaction_->address = query.address;
        // A non-zero kind asks for the line with RU, kind 0 with RS.
        transaction_->command = query.kind != 0 ? scu::kCommandRU : scu::kCommandRS;
        unit_->HandleCoherencyTransaction(transaction_.get());
        outcome->result = transaction_->command;
        // This must follow the unit's call and be reached on each path after the change to I, or
        // the query would leave a resident line marked I.
        SetTagAt(set, way, tag);
    }
}

void Cache::LogMOESITransition(LogCacheAction action, uint64_t address, uint32_t way, uint64_t tag,
                               moesi::CacheAction cache_action, moesi::State from, moesi::State to) {
    static constexpr const char* kLogActions[4] = {"HIT", "MISS", "PURGE", "FLUSH"};
    // Both indices are kept inside their tables: action & 3 turns 5 into 1, MISS, and a cache
    // action above kRemotePurge takes name 0. The casts match the argument types to the format,
    // since %llx needs unsigned long long.
    KLOG_TO(
        logger_, log::kLevelDebug0, "[CACHE] %s: MOESI-%s: %s->%s addr:0x%016llx s:%d w:%d tag:0x%016llx",
        kLogActions[action & 3],
        moesi::StateMachine::kActionNames[cache_action <= moesi::kRemotePurge ? uint32_t{cache_action} : 0u],
        moesi::StateMachine::StateName(from), moesi::StateMachine::StateName(to),
        static_cast<unsigned long long>(address), static_cast<int>(SetIndexOf(address)),
        static_cast<int>(way), static_cast<unsigned long long>(tag));
}

// The form for snoops: it names the transaction's command in place of a cache action and prints no
// set or way.
void Cache::LogMOESITransition(scu::CoherencyTransaction* t, uint64_t tag, moesi::State from,
                               moesi::State to) {
    KLOG_TO(logger_, log::kLevelDebug0, "[CACHE] SCU: MOESI-%s: %s->%s addr:0x%016llx tag:0x%016llx",
            scu::CoherencyCommandToString(t->command), moesi::StateMachine::StateName(from),
            moesi::StateMachine::StateName(to), static_cast<unsigned long long>(t->address),
            static_cast<unsigned long long>(tag));
}

} // namespace kestro::sys::cpu
