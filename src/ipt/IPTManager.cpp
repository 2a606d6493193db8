/*
 * Keeps the subscribers of the instrumentation points and calls them when a point fires. An
 * insertion refuses a second entry with the same object and function, sets the kind's bit in
 * `active_kinds_` and, where generated code has to carry the call, drops translations so that they
 * are made again. A firing copies the matching entries into a snapshot set and empties it while
 * calling, so callbacks may insert and remove subscribers meanwhile. The containers own the
 * entries and the snapshots merely alias them, which is why a removal erases the pointer from the
 * snapshot before it deletes the entry.
 */
#include "ipt/IPTManager.h"

#include "log/Logger.h"

namespace kestro::ipt {

// Holds what differs between the begin-instruction, end-instruction and basic-block points, so
// that one template body can serve the three.
struct IPTManager::NotificationKind {
    // Flag in `active_kinds_`, set while the kind has at least one subscriber; a clear flag makes
    // the next insertion flush the translations.
    uint32_t bit;
    const char* inserting;
    const char* exists;
    const char* activated;
    const char* removed_all;
    const char* removed_one;
};

using log::kLevelDebug0;
using log::kLevelWarn;

// clang-format off
const IPTManager::NotificationKind IPTManager::kBeginInstruction = {
    IPTManager::kBeginInstructionActive,
    "[IPT] Inserting HandleBeginInstructionExecutionIPT.",
    "[IPT] HandleBeginInstructionExecutionIPT already exists.",
    "[IPT] HandleBeginInstructionExecutionIPT activated - flushing translations.",
    "[IPT] Removed ALL HandleBeginInstructionExecutionIPTEntry subscribers.",
    "[IPT] Removed HandleBeginInstructionExecutionIPTEntry.",
};
const IPTManager::NotificationKind IPTManager::kEndInstruction = {
    IPTManager::kEndInstructionActive,
    "[IPT] Inserting HandleEndInstructionExecutionIPT.",
    "[IPT] HandleEndInstructionExecutionIPT already exists.",
    "[IPT] HandleEndInstructionExecutionIPT activated - flushing translations.",
    "[IPT] Removed ALL HandleEndInstructionExecutionIPTEntry subscribers.",
    "[IPT] Removed HandleEndInstructionExecutionIPTEntry.",
};
const IPTManager::NotificationKind IPTManager::kBeginBasicBlock = {
    IPTManager::kBeginBasicBlockActive,
    "[IPT] Inserting HandleBeginBasicBlockInstructionIPT.",
    "[IPT] HandleBeginBasicBlockIPTEntry already exists.",
    "[IPT] HandleBeginBasicBlockIPTEntry activated - flushing translations.",
    "[IPT] Removed ALL HandleBeginBasicBlockIPTEntry subscribers.",
    "[IPT] Removed HandleBeginBasicBlockInstructionIPT.",
};
// clang-format on

namespace {

ioc::ContextItemInterface* CreateManager(ioc::Context* context, const char* name) {
    return new IPTManager(context, name);
}

// The registry builds item type 6 through this creator; the registry itself knows nothing of
// this layer.
const bool registered =
    ioc::ContextItemInterfaceFactory::SetCreator(ioc::ContextItemInterface::kTypeIPTManager, CreateManager);

// The entries stored under `key`, in insertion order.
template <typename Map, typename Key> auto FindEntry(Map& map, Key key, auto obj, auto fn) {
    // One key can hold several subscribers, so its range is walked until both the object and the
    // function match. The same function with another object counts as a different subscriber.
    auto range = map.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second->obj == obj && it->second->fn == fn) {
            return it;
        }
    }
    // Callers test the result against the end of the map, so a miss must not return the end of the
    // key's range, which may be another key's entry.
    return map.end();
}

// Frees every entry stored under `key` and takes it out of a firing in progress.
template <typename Map, typename Key, typename Snapshot>
void EraseKey(Map& map, Key key, Snapshot& snapshot) {
    auto range = map.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        // The snapshot holds the same raw pointer; left there, a firing in progress would call
        // through a deleted entry.
        snapshot.erase(it->second);
        delete it->second;
    }
    map.erase(range.first, range.second);
}

// Takes the entries out of the snapshot one at a time, lowest identity first, so that a
// removal made by a callback (which also erases from the snapshot) is never called.
template <typename Entry, typename... Args>
void Drain(std::set<Entry*>& snapshot, IocContext__* context, IocContextItem__* self, Args... args) {
    // The first element is looked up afresh on each turn, because a callback may erase other
    // elements and an iterator kept across the call could be invalid. The set orders by pointer
    // value, so the call order is unrelated to the order of insertion.
    while (!snapshot.empty()) {
        Entry* entry = *snapshot.begin();
        // The entry leaves the snapshot before its call, and nothing reads it after the call. A
        // callback may therefore remove its own subscription, which deletes this entry.
        snapshot.erase(snapshot.begin());
        if (entry->fn != nullptr) {
            entry->fn(context, self, entry->obj, args...);
        }
    }
}

} // namespace

// The `(void)registered` line merely marks the constant as used; the registration itself runs when
// the static objects of this source file are initialised.
IPTManager::IPTManager(ioc::Context* context, const char* name)
    : context_(context), logger_(log::Logger::GetInstance()) {
    (void)registered;
    ioc::CopyItemName(name_, name);
}

// Deletes the entries through the owning containers. The snapshots are not walked, since they
// alias the same entries and a second delete would follow.
IPTManager::~IPTManager() {
    for (auto& [address, entry] : about_to_execute_) {
        delete entry;
    }
    for (auto& [kind, entry] : events_) {
        delete entry;
    }
    for (BeginInstructionEntry* entry : begin_instruction_.subscribers) {
        delete entry;
    }
    for (EndInstructionEntry* entry : end_instruction_.subscribers) {
        delete entry;
    }
    for (BeginBasicBlockEntry* entry : begin_basic_block_.subscribers) {
        delete entry;
    }
}

// Without a core there is nothing to flush, so subscribers can also be inserted and removed while
// `core_` is null.
void IPTManager::RemoveAllTranslations() {
    if (core_ != nullptr) {
        core_->RemoveAllTranslations();
    }
}

// --- The three notification kinds share one body each for insert, remove and fire.

template <typename Entry>
int IPTManager::InsertNotification(NotificationPoints<Entry>& points, const NotificationKind& kind,
                                   decltype(Entry::obj) obj, decltype(Entry::fn) fn) {
    KLOG_TO(logger_, kLevelDebug0, "%s", kind.inserting);
    // The set compares pointers, so it cannot recognise an equal object and function pair by
    // itself; hence the linear search.
    for (Entry* entry : points.subscribers) {
        if (entry->obj == obj && entry->fn == fn) {
            KLOG_TO(logger_, kLevelWarn, "%s", kind.exists);
            return 0;
        }
    }
    // The first subscriber of a kind pays for the flush. A second one finds the bit set, and the
    // code translated since then already makes the call.
    if ((active_kinds_ & kind.bit) == 0) {
        // Existing translations carry no calls for this kind.
        KLOG_TO(logger_, kLevelDebug0, "%s", kind.activated);
        RemoveAllTranslations();
    }
    // From here the set owns the entry, until a removal or the destructor deletes it.
    points.subscribers.insert(new Entry{obj, fn});
    active_kinds_ |= kind.bit;
    return 1;
}

// Removes the whole kind and returns 1 if it was active, otherwise 0 without a flush.
template <typename Entry>
int IPTManager::RemoveAllNotification(NotificationPoints<Entry>& points, const NotificationKind& kind) {
    const bool was_active = (active_kinds_ & kind.bit) != 0;
    for (Entry* entry : points.subscribers) {
        // Taken out before the delete, so that a callback may remove the whole kind in the middle
        // of a firing.
        points.snapshot.erase(entry);
        delete entry;
    }
    points.subscribers.clear();
    if (!was_active) {
        return 0;
    }
    KLOG_TO(logger_, kLevelDebug0, "%s", kind.removed_all);
    active_kinds_ &= ~kind.bit;
    // Translations made while the kind was active still call it.
    RemoveAllTranslations();
    return 1;
}

// Removes one object and function pair, returning 1 if it was found and 0 if not. Translations are
// flushed when the last subscriber goes: with A and B present, removing A keeps the bit and the
// code, and removing B then clears the bit and flushes.
template <typename Entry>
int IPTManager::RemoveNotification(NotificationPoints<Entry>& points, const NotificationKind& kind,
                                   decltype(Entry::obj) obj, decltype(Entry::fn) fn) {
    for (Entry* entry : points.subscribers) {
        if (entry->obj != obj || entry->fn != fn) {
            continue;
        }
        KLOG_TO(logger_, kLevelDebug0, "%s", kind.removed_one);
        points.snapshot.erase(entry);
        // This invalidates the iterator of the enclosing loop, which is sound because the function
        // returns before the loop could advance. Anyone who lets the loop go on must change this.
        points.subscribers.erase(entry);
        delete entry;
        if (points.subscribers.empty()) {
            active_kinds_ &= ~kind.bit;
            RemoveAllTranslations();
        }
        return 1;
    }
    return 0;
}

template <typename Entry, typename... Args>
void IPTManager::Notify(NotificationPoints<Entry>& points, Args... args) {
    // The copy fixes who is called: a subscriber that a callback inserts waits for the next
    // firing, while one that a callback removes drops out of the copy too.
    points.snapshot = points.subscribers;
    Drain(points.snapshot, context_handle(), self_handle(), args...);
}

// --- Insertions.

int IPTManager::insert_about_to_execute_instruction_ipt(uint32_t address,
                                                        HandleAboutToExecuteInstructionObj__* obj,
                                                        HandleAboutToExecuteInstructionFn fn) {
    KLOG_TO(logger_, kLevelDebug0, "[IPT] Inserting AboutToExecuteInstructionIPT for address: 0x%08x",
            address);
    if (FindEntry(about_to_execute_, address, obj, fn) != about_to_execute_.end()) {
        KLOG_TO(logger_, kLevelWarn, "[IPT] AboutToExecuteInstructionIPT for address: 0x%08x already exists.",
                address);
        return 0;
    }
    // The translation of this address was made without the call that fires the point.
    if (core_ != nullptr) {
        // One address is affected, so one translation goes instead of all of them. This also
        // happens when the address already has another subscriber.
        core_->RemoveTranslation(address);
    }
    about_to_execute_.emplace(address, new AboutToExecuteEntry{obj, fn});
    active_kinds_ |= kAboutToExecuteActive;
    return 1;
}

int IPTManager::insert_begin_instruction_execution_ipt(HandleBeginInstructionExecutionObj__* obj,
                                                       HandleBeginInstructionExecutionFn fn) {
    return InsertNotification(begin_instruction_, kBeginInstruction, obj, fn);
}

int IPTManager::insert_end_instruction_execution_ipt(HandleEndInstructionExecutionObj__* obj,
                                                     HandleEndInstructionExecutionFn fn) {
    return InsertNotification(end_instruction_, kEndInstruction, obj, fn);
}

int IPTManager::insert_begin_basic_block_instruction_execution_ipt(HandleBeginBasicBlockObj__* obj,
                                                                   HandleBeginBasicBlockFn fn) {
    return InsertNotification(begin_basic_block_, kBeginBasicBlock, obj, fn);
}

// A subscriber stored under `kEventIPTAll` is called for every event kind that fires, besides the
// subscribers of that kind itself.
int IPTManager::insert_event_ipt(EventIPTKind kind, HandleEventObj__* obj, HandleEventFn fn) {
    const int number = static_cast<int>(kind);
    KLOG_TO(logger_, kLevelDebug0, "[IPT] Inserting EventIPT subscriber for event: %d", number);
    if (FindEntry(events_, kind, obj, fn) != events_.end()) {
        KLOG_TO(logger_, kLevelWarn, "[IPT] EventIPT subscriber for event: %d already exists.", number);
        return 0;
    }
    // Event firers are not part of generated code, so no translation goes stale.
    events_.emplace(kind, new EventEntry{obj, fn});
    active_kinds_ |= kEventActive;
    KLOG_TO(logger_, kLevelDebug0, "[IPT] inserted EventIPT subscriber, total subscribers: %d",
            static_cast<int>(events_.size()));
    return 1;
}

// --- Removals.

int IPTManager::remove_about_to_execute_instruction_ipt(uint32_t address) {
    if (about_to_execute_.count(address) == 0) {
        return 0;
    }
    // Translations that still call the point find no subscriber and go on, so none is removed.
    EraseKey(about_to_execute_, address, about_to_execute_snapshot_);
    KLOG_TO(logger_, kLevelDebug0,
            "[IPT] Removed ALL AboutToExecuteInstructionIPT subscribers for address: 0x%08x", address);
    // The bit covers all addresses together, so it stays set as long as any other address still
    // has a subscriber.
    if (about_to_execute_.empty()) {
        active_kinds_ &= ~kAboutToExecuteActive;
    }
    return 1;
}

// The result tells whether the address had any subscriber at all, not whether this pair was among
// them.
int IPTManager::remove_about_to_execute_instruction_ipt(uint32_t address,
                                                        HandleAboutToExecuteInstructionObj__* obj,
                                                        HandleAboutToExecuteInstructionFn fn) {
    if (about_to_execute_.count(address) == 0) {
        return 0;
    }
    auto found = FindEntry(about_to_execute_, address, obj, fn);
    if (found != about_to_execute_.end()) {
        KLOG_TO(logger_, kLevelDebug0,
                "[IPT] Removed AboutToExecuteInstructionIPT subscriber for address: 0x%08x", address);
        // The order matters: the snapshot lets go of the pointer first, then the entry is deleted,
        // and the map node that still holds the pointer goes last.
        about_to_execute_snapshot_.erase(found->second);
        delete found->second;
        about_to_execute_.erase(found);
    }
    if (about_to_execute_.empty()) {
        active_kinds_ &= ~kAboutToExecuteActive;
    }
    return 1;
}

// Removes the subscribers stored under exactly this key. Passing `kEventIPTAll` therefore leaves
// those of the individual kinds in place.
int IPTManager::remove_event_ipt(EventIPTKind kind) {
    if (events_.count(kind) == 0) {
        return 0;
    }
    EraseKey(events_, kind, event_snapshot_);
    KLOG_TO(logger_, kLevelDebug0,
            "[IPT] Removed ALL EventIPT subscribers for event: %d, total subscribers: %d",
            static_cast<int>(kind), static_cast<int>(events_.size()));
    if (events_.empty()) {
        KLOG_TO(logger_, kLevelDebug0, "%s", "[IPT] Marking EventIPT as NOT active");
        active_kinds_ &= ~kEventActive;
    }
    return 1;
}

// As with the address form, the result reports that the kind had subscribers, even if this pair
// was not found.
int IPTManager::remove_event_ipt(EventIPTKind kind, HandleEventObj__* obj, HandleEventFn fn) {
    if (events_.count(kind) == 0) {
        return 0;
    }
    auto found = FindEntry(events_, kind, obj, fn);
    if (found != events_.end()) {
        event_snapshot_.erase(found->second);
        delete found->second;
        events_.erase(found);
        KLOG_TO(logger_, kLevelDebug0,
                "[IPT] Removed EventIPT subscriber for event: %d, total subscribers: %d",
                static_cast<int>(kind), static_cast<int>(events_.size()));
    }
    if (events_.empty()) {
        KLOG_TO(logger_, kLevelDebug0, "%s", "[IPT] Marking EventIPT as NOT active");
        active_kinds_ &= ~kEventActive;
    }
    return 1;
}

int IPTManager::remove_begin_instruction_execution_ipt() {
    return RemoveAllNotification(begin_instruction_, kBeginInstruction);
}

int IPTManager::remove_begin_instruction_execution_ipt(HandleBeginInstructionExecutionObj__* obj,
                                                       HandleBeginInstructionExecutionFn fn) {
    return RemoveNotification(begin_instruction_, kBeginInstruction, obj, fn);
}

int IPTManager::remove_end_instruction_execution_ipt() {
    return RemoveAllNotification(end_instruction_, kEndInstruction);
}

int IPTManager::remove_end_instruction_execution_ipt(HandleEndInstructionExecutionObj__* obj,
                                                     HandleEndInstructionExecutionFn fn) {
    return RemoveNotification(end_instruction_, kEndInstruction, obj, fn);
}

int IPTManager::remove_begin_basic_block_instruction_execution_ipt() {
    return RemoveAllNotification(begin_basic_block_, kBeginBasicBlock);
}

int IPTManager::remove_begin_basic_block_instruction_execution_ipt(HandleBeginBasicBlockObj__* obj,
                                                                   HandleBeginBasicBlockFn fn) {
    return RemoveNotification(begin_basic_block_, kBeginBasicBlock, obj, fn);
}

// --- Firing.

void IPTManager::notify_begin_instruction_execution_ipt_handlers(uint32_t pc, uint32_t size) {
    Notify(begin_instruction_, pc, size);
}

void IPTManager::notify_end_instruction_execution_ipt_handlers(uint32_t pc, uint32_t cycles) {
    Notify(end_instruction_, pc, cycles);
}

void IPTManager::notify_begin_basic_block_instruction_execution_ipt_handlers(uint32_t pc) {
    Notify(begin_basic_block_, pc);
}

// Calls the subscribers of one address and returns true if at least one handler returned non-zero.
// The others still run after that: results 0, 1, 0 give true after three calls. An address without
// subscribers gives false.
bool IPTManager::exec_about_to_execute_instruction_ipt_handlers(uint32_t address) {
    auto range = about_to_execute_.equal_range(address);
    for (auto it = range.first; it != range.second; ++it) {
        about_to_execute_snapshot_.insert(it->second);
    }
    bool stop = false;
    // The same loop as in `Drain`, written out because `Drain` discards what the handlers return.
    while (!about_to_execute_snapshot_.empty()) {
        AboutToExecuteEntry* entry = *about_to_execute_snapshot_.begin();
        about_to_execute_snapshot_.erase(about_to_execute_snapshot_.begin());
        if (entry->fn != nullptr && entry->fn(context_handle(), self_handle(), entry->obj, address) != 0) {
            stop = true;
        }
    }
    return stop;
}

void IPTManager::notify_event_ipt_handlers(EventIPTKind kind) {
    if ((active_kinds_ & kEventActive) == 0) {
        return;
    }
    // Both groups are collected before the first call. If the fired kind is itself `kEventIPTAll`,
    // the same range is read twice, and the set still keeps each entry once.
    for (EventIPTKind key : {kind, kEventIPTAll}) {
        auto range = events_.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) {
            event_snapshot_.insert(it->second);
        }
    }
    // Handlers receive the kind that fired, so one subscribed under `kEventIPTAll` can tell the
    // events apart.
    Drain(event_snapshot_, context_handle(), self_handle(), kind);
}

} // namespace kestro::ipt
