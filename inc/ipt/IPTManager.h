#ifndef KESTRO_IPT_IPTMANAGER_H
#define KESTRO_IPT_IPTMANAGER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

#include "ioc/Context.h"
#include "ipt/TranslationRemovalInterface.h"

namespace kestro::log {
class Logger;
}

// Opaque handles of the plug-in C API: the registry context, the item, and the subscriber's
// own object per kind of point. The manager never looks inside them.
struct IocContext__;
struct IocContextItem__;
struct HandleAboutToExecuteInstructionObj__;
struct HandleBeginInstructionExecutionObj__;
struct HandleEndInstructionExecutionObj__;
struct HandleBeginBasicBlockObj__;
struct HandleEventObj__;

namespace kestro::ipt {

// The events a subscriber of the event kind can ask for.
enum EventIPTKind : int {
    // A subscriber of this kind is called for every event, with the event's own kind; it is
    // never fired as such.
    kEventIPTAll = 1,
    kEventIPTCoreHalted = 2,
    kEventIPTTraceLineEmitted = 3,
    kEventIPTCoreHaltedSystemC = 4,
};

// Subscriber callbacks. Every callback first receives the manager's registry context and the
// manager itself, then the subscriber's object.
// Non-zero asks the core to stop before the instruction at `address`.
using HandleAboutToExecuteInstructionFn = int (*)(IocContext__* context, IocContextItem__* manager,
                                                  HandleAboutToExecuteInstructionObj__* obj,
                                                  uint32_t address);
using HandleBeginInstructionExecutionFn = void (*)(IocContext__* context, IocContextItem__* manager,
                                                   HandleBeginInstructionExecutionObj__* obj, uint32_t pc,
                                                   uint32_t size);
// `cycles` is 1 when no cycle model is on.
using HandleEndInstructionExecutionFn = void (*)(IocContext__* context, IocContextItem__* manager,
                                                 HandleEndInstructionExecutionObj__* obj, uint32_t pc,
                                                 uint32_t cycles);
using HandleBeginBasicBlockFn = void (*)(IocContext__* context, IocContextItem__* manager,
                                         HandleBeginBasicBlockObj__* obj, uint32_t pc);
// The answer is ignored.
using HandleEventFn = int (*)(IocContext__* context, IocContextItem__* manager, HandleEventObj__* obj,
                              EventIPTKind kind);

// The per-core registry of instrumentation-point subscribers (item type 6, "ipt.manager").
// Executors test active_kinds() once per instruction before any instrumentation work. Generated
// code contains calls only for the points active when it was generated, so every change that
// adds a point (or makes a notification kind come or go) drops the affected translations
// through the core's TranslationRemovalInterface.
//
// There is no lock: insertions, removals and firings run on the caller's thread, and callbacks
// run synchronously inside the firing. A callback may insert or remove subscribers of the kind
// being fired: removed ones are taken out of the firing in progress, inserted ones are first
// called at the next firing.
class IPTManager : public ioc::ContextItemInterface {
public:
    // Bits of the active-kind word.
    static constexpr uint32_t kAboutToExecuteActive = 0x01;
    static constexpr uint32_t kBeginInstructionActive = 0x02;
    static constexpr uint32_t kEndInstructionActive = 0x04;
    static constexpr uint32_t kBeginBasicBlockActive = 0x08;
    static constexpr uint32_t kEventActive = 0x10;

    // One subscription, owned by the manager. Sets hold entry pointers ordered by address, so
    // two subscriptions with equal obj and fn are still two elements.
    template <typename Obj, typename Fn> struct IPTEntry {
        Obj* obj;
        Fn fn;
    };
    using AboutToExecuteEntry =
        IPTEntry<HandleAboutToExecuteInstructionObj__, HandleAboutToExecuteInstructionFn>;
    using BeginInstructionEntry =
        IPTEntry<HandleBeginInstructionExecutionObj__, HandleBeginInstructionExecutionFn>;
    using EndInstructionEntry = IPTEntry<HandleEndInstructionExecutionObj__, HandleEndInstructionExecutionFn>;
    using BeginBasicBlockEntry = IPTEntry<HandleBeginBasicBlockObj__, HandleBeginBasicBlockFn>;
    using EventEntry = IPTEntry<HandleEventObj__, HandleEventFn>;

    // A name longer than 255 characters is cut.
    IPTManager(ioc::Context* context, const char* name);
    ~IPTManager() override;
    IPTManager(const IPTManager&) = delete;
    IPTManager& operator=(const IPTManager&) = delete;

    const char* get_name() const override { return name_; }
    Type get_type() const override { return kTypeIPTManager; }

    // The core whose translations go stale; null while there is none (nothing to remove).
    void set_translation_removal(TranslationRemovalInterface* core) { core_ = core; }
    ioc::Context* context() const { return context_; }
    uint32_t active_kinds() const { return active_kinds_; }

    // Insertions: 1 done, 0 refused as a duplicate (same obj and fn), which changes nothing.
    int insert_about_to_execute_instruction_ipt(uint32_t address, HandleAboutToExecuteInstructionObj__* obj,
                                                HandleAboutToExecuteInstructionFn fn);
    int insert_begin_instruction_execution_ipt(HandleBeginInstructionExecutionObj__* obj,
                                               HandleBeginInstructionExecutionFn fn);
    int insert_end_instruction_execution_ipt(HandleEndInstructionExecutionObj__* obj,
                                             HandleEndInstructionExecutionFn fn);
    int insert_begin_basic_block_instruction_execution_ipt(HandleBeginBasicBlockObj__* obj,
                                                           HandleBeginBasicBlockFn fn);
    int insert_event_ipt(EventIPTKind kind, HandleEventObj__* obj, HandleEventFn fn);

    // Removals: 0 when there was nothing to remove from.
    int remove_about_to_execute_instruction_ipt(uint32_t address);
    // 1 whenever the address had subscribers, also when none matched.
    int remove_about_to_execute_instruction_ipt(uint32_t address, HandleAboutToExecuteInstructionObj__* obj,
                                                HandleAboutToExecuteInstructionFn fn);
    int remove_event_ipt(EventIPTKind kind);
    // 1 whenever the kind had subscribers, also when none matched.
    int remove_event_ipt(EventIPTKind kind, HandleEventObj__* obj, HandleEventFn fn);
    int remove_begin_instruction_execution_ipt();
    int remove_begin_instruction_execution_ipt(HandleBeginInstructionExecutionObj__* obj,
                                               HandleBeginInstructionExecutionFn fn);
    int remove_end_instruction_execution_ipt();
    int remove_end_instruction_execution_ipt(HandleEndInstructionExecutionObj__* obj,
                                             HandleEndInstructionExecutionFn fn);
    int remove_begin_basic_block_instruction_execution_ipt();
    int remove_begin_basic_block_instruction_execution_ipt(HandleBeginBasicBlockObj__* obj,
                                                           HandleBeginBasicBlockFn fn);

    // Firing, by the executors. Subscribers are called in order of entry identity; entries
    // whose fn is null stay subscribed and are skipped.
    void notify_begin_instruction_execution_ipt_handlers(uint32_t pc, uint32_t size);
    void notify_end_instruction_execution_ipt_handlers(uint32_t pc, uint32_t cycles);
    void notify_begin_basic_block_instruction_execution_ipt_handlers(uint32_t pc);
    // True when at least one subscriber of the address answered non-zero; every subscriber
    // is called regardless.
    bool exec_about_to_execute_instruction_ipt_handlers(uint32_t address);
    // Calls the subscribers of `kind` and of kEventIPTAll, each once, with `kind`. Nothing
    // happens while no event subscriber exists.
    void notify_event_ipt_handlers(EventIPTKind kind);

    // The executors look the PC up here before firing; the code generator reads the map to
    // place its about-to-execute calls.
    bool has_about_to_execute_ipt(uint32_t address) const { return about_to_execute_.count(address) != 0; }
    const std::multimap<uint32_t, AboutToExecuteEntry*>& about_to_execute_subscribers() const {
        return about_to_execute_;
    }
    size_t event_subscriber_count() const { return events_.size(); }

private:
    // Subscribers and firing snapshot of one notification kind.
    template <typename Entry> struct NotificationPoints {
        std::set<Entry*> subscribers;
        std::set<Entry*> snapshot;
    };
    // The texts and active bit of one notification kind.
    struct NotificationKind;
    static const NotificationKind kBeginInstruction;
    static const NotificationKind kEndInstruction;
    static const NotificationKind kBeginBasicBlock;

    template <typename Entry>
    int InsertNotification(NotificationPoints<Entry>& points, const NotificationKind& kind,
                           decltype(Entry::obj) obj, decltype(Entry::fn) fn);
    template <typename Entry>
    int RemoveAllNotification(NotificationPoints<Entry>& points, const NotificationKind& kind);
    template <typename Entry>
    int RemoveNotification(NotificationPoints<Entry>& points, const NotificationKind& kind,
                           decltype(Entry::obj) obj, decltype(Entry::fn) fn);
    template <typename Entry, typename... Args> void Notify(NotificationPoints<Entry>& points, Args... args);

    void RemoveAllTranslations();
    IocContext__* context_handle() const { return reinterpret_cast<IocContext__*>(context_); }
    IocContextItem__* self_handle() {
        return reinterpret_cast<IocContextItem__*>(static_cast<ioc::ContextItemInterface*>(this));
    }

    char name_[256];
    uint32_t active_kinds_ = 0;
    ioc::Context* context_;
    log::Logger* logger_;
    TranslationRemovalInterface* core_ = nullptr;
    std::multimap<uint32_t, AboutToExecuteEntry*> about_to_execute_;
    std::set<AboutToExecuteEntry*> about_to_execute_snapshot_;
    NotificationPoints<BeginInstructionEntry> begin_instruction_;
    NotificationPoints<EndInstructionEntry> end_instruction_;
    NotificationPoints<BeginBasicBlockEntry> begin_basic_block_;
    std::multimap<EventIPTKind, EventEntry*> events_;
    std::set<EventEntry*> event_snapshot_;
};

} // namespace kestro::ipt

#endif
