// The subscription points of the extended interface (ids 3, 8, 9, 12, 14, 15). Each turns a
// host's subscriber into a registration with the core's manager through the plug-in C API,
// with a trampoline of its own that calls the subscriber back.
#include <cstring>

#include "api/zorn/PluginApi.h"
#include "api/zorn/ZornInterface.h"
#include "api/zorn/ipts/IptObjects.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/trace/TraceAccessImpl.h"

namespace kestro::zornint {

using ipt::EventIPTKind;

// Walks down from the global context one level at a time: system, then module, then core. Each
// lookup runs only when the one before it found something, so a missing level at any depth ends in
// null just as a missing system does. Nothing is cached, so each call reflects what the registry
// holds at that moment.
IocContextItem__* FindIptManager(ZORN_intf* zorn) {
    // Zeroed first, so that an interface that leaves the context unfilled is seen as having no
    // system by the test below.
    ZornExIntContext context = {};
    zorn->GetContext(&context);
    if (context.system == nullptr)
        return nullptr;
    IocContext__* system = iocGetContext(iocGetGlobalContext(), context.system_id);
    IocContext__* module = system != nullptr ? iocGetContext(system, context.module_id) : nullptr;
    IocContext__* core = module != nullptr ? iocGetContext(module, context.core_index) : nullptr;
    return core != nullptr ? iocContextGetItem(core, kIocContextItemIPTManagerID) : nullptr;
}

namespace {

// The manager's callbacks hand the subscriber back as the handle object.
template <typename Subscriber, typename Handle> Subscriber* SubscriberOf(Handle* obj) {
    // The cast is sound only because HandleOf made the handle from a pointer of exactly this
    // Subscriber type. No type check happens on the way through the manager, so a trampoline must
    // name the same subscriber class as the Traits that registers it.
    return reinterpret_cast<Subscriber*>(obj);
}
template <typename Handle, typename Subscriber> Handle* HandleOf(Subscriber* subscriber) {
    return reinterpret_cast<Handle*>(subscriber);
}

// The subscriber's own answer goes back to the manager unchanged, unlike the begin, end and basic
// block trampolines, which return nothing.
int AboutToExecuteInstructionHandler(IocContext__*, IocContextItem__*,
                                     HandleAboutToExecuteInstructionObj__* obj, uint32_t address) {
    return SubscriberOf<KESTRO_AboutToExecuteInstructionSubscriber>(obj)->notifyAboutToExecuteInstruction(
        address);
}

void BeginInstructionExecutionHandler(IocContext__*, IocContextItem__*,
                                      HandleBeginInstructionExecutionObj__* obj, uint32_t address,
                                      uint32_t size) {
    SubscriberOf<KESTRO_BeginInstructionExecutionSubscriber>(obj)->notifyBeginInstructionExecution(address,
                                                                                                   size);
}

// The last argument here is a cycle count, where the begin trampoline passes a size. Both are
// uint32_t, so the compiler would not notice the two being exchanged.
void EndInstructionExecutionHandler(IocContext__*, IocContextItem__*, HandleEndInstructionExecutionObj__* obj,
                                    uint32_t address, uint32_t cycles) {
    SubscriberOf<KESTRO_EndInstructionExecutionSubscriber>(obj)->notifyEndInstructionExecution(address,
                                                                                               cycles);
}

void BeginBasicBlockHandler(IocContext__*, IocContextItem__*, HandleBeginBasicBlockObj__* obj,
                            uint32_t address) {
    SubscriberOf<KESTRO_BeginBasicBlockSubscriber>(obj)->notifyBeginBasicBlock(address);
}

struct EventRow {
    EventIPTKind kind;
    const char* name;
    const char* description;
};
// Read in both directions: by name when a host subscribes or asks for a description, by kind when
// the manager reports an event. A kind without a row here cannot be subscribed to by name.
constexpr EventRow kEvents[] = {
    {ipt::kEventIPTCoreHalted, "CoreHalted", "Core halted"},
    {ipt::kEventIPTCoreHaltedSystemC, "SCCoreHalted", "SystemC Core halted"},
};
// The list handed to hosts, ended by a null pointer. It repeats the names of kEvents by hand, so a
// new row there needs its name added here, before the null, or hosts will not see it listed.
const char* kEventNames[] = {"CoreHalted", "SCCoreHalted", nullptr};

// The match is exact and case-sensitive: "CoreHalted" finds the first row, "corehalted" finds
// none. The name must not be null, since it goes straight to strcmp; callers test for that first.
const EventRow* EventNamed(const char* name) {
    for (const EventRow& row : kEvents) {
        if (strcmp(row.name, name) == 0)
            return &row;
    }
    return nullptr;
}

// Translates the kind back to the name the host knows. A kind that has no row reaches the
// subscriber as an empty string, never as null.
int EventHandler(IocContext__*, IocContextItem__*, HandleEventObj__* obj, EventIPTKind kind) {
    const char* name = "";
    for (const EventRow& row : kEvents) {
        if (row.kind == kind)
            name = row.name;
    }
    return SubscriberOf<KESTRO_EventSubscriber>(obj)->handleEvent(name);
}

// Each core has a trace access bound to itself, so trace events of cores on several threads
// never share one.
int TracingEventHandler(IocContext__* context, IocContextItem__*, HandleEventObj__* obj, EventIPTKind) {
    auto* item = reinterpret_cast<ioc::ContextItemInterface*>(
        iocContextGetItem(context, ioc::ContextItemId::kProcessor));
    // The item arrives as a generic interface, so its type is checked before the static_cast
    // below, which checks nothing itself.
    if (item == nullptr || item->get_type() != ioc::ContextItemInterface::kTypeProcessor)
        return 0;
    auto* core = static_cast<sys::cpu::Processor*>(item);
    // The trace access comes from the core whose context raised the event, not from the one the
    // point was created for. A core without one skips the notification, and the manager still gets
    // 0.
    if (isa::trace::TraceAccessImpl* trace = core->trace_access())
        SubscriberOf<KESTRO_TracingSubscriber>(obj)->notifyTraceEvent(trace);
    return 0;
}

// The common procedure of every point: the manager of the wrapped interface's core, then the C
// function of the point's Traits with the subscriber as the handle and the point's trampoline.
// Traits::Insert and Traits::Remove answer the C function's result, or 0 for a subscriber the
// point cannot take.
template <typename Traits> class SubscriptionIpt : public IptObject<typename Traits::Base> {
public:
    using Subscriber = typename Traits::Subscriber;

    // The interface pointer is only stored, not owned, so it has to stay valid for as long as the
    // host may call this point.
    explicit SubscriptionIpt(ZORN_intf* zorn)
        : IptObject<typename Traits::Base>(Traits::kName, Traits::kDescription), zorn_(zorn) {}
    int subscribe(Subscriber* subscriber) override {
        // A point whose Traits leave this text null logs nothing. The message comes before any
        // check, so it also appears for a subscription that then fails.
        if (Traits::kSubscribing != nullptr)
            KLOG_DEBUG(0, "%s", Traits::kSubscribing);
        return Apply(subscriber, Traits::Insert);
    }
    // Takes the same path as subscribe, with Remove in place of Insert. For the two to refer to
    // the same registration, both functions of a Traits must pass the same handle type, trampoline
    // and address or event kind.
    int unsubscribe(Subscriber* subscriber) override {
        if (Traits::kUnsubscribing != nullptr)
            KLOG_DEBUG(0, "%s", Traits::kUnsubscribing);
        return Apply(subscriber, Traits::Remove);
    }

private:
    // Rejects a null subscriber before Traits can dereference it, as some of them call getAddress
    // or getEvent on it.
    template <typename Call> int Apply(Subscriber* subscriber, Call call) {
        if (subscriber == nullptr)
            return 0;
        IocContextItem__* manager = FindIptManager(zorn_);
        // The condition groups as (manager found and result equal to 1), so the host sees only 1
        // or 0. A C function answering 2 or -1 is reported as 0, and without a manager the call is
        // not made.
        return manager != nullptr && call(manager, subscriber) == 1 ? 1 : 0;
    }

    ZORN_intf* zorn_;
};

// The address is asked of the subscriber on insertion and again on removal. If getAddress answers
// 0x100 at first and 0x200 later, Remove names 0x200 while the registration was made for 0x100, so
// a subscriber should keep its address unchanged while subscribed.
struct AboutToExecuteTraits {
    using Base = KESTRO_AboutToExecuteInstructionIPT;
    using Subscriber = KESTRO_AboutToExecuteInstructionSubscriber;
    static constexpr const char* kName = "Instruction @ address is about to be executed";
    static constexpr const char* kDescription =
        "Notifies a subscriber of an instruction within given addess range is going to be executed.";
    static constexpr const char* kSubscribing = nullptr;
    static constexpr const char* kUnsubscribing = nullptr;
    static int Insert(IocContextItem__* manager, Subscriber* s) {
        return iptInsertAboutToExecuteInstructionIpt(manager,
                                                     HandleOf<HandleAboutToExecuteInstructionObj__>(s),
                                                     AboutToExecuteInstructionHandler, s->getAddress());
    }
    static int Remove(IocContextItem__* manager, Subscriber* s) {
        return iptRemoveAboutToExecuteInstructionIptSubscriber(
            manager, HandleOf<HandleAboutToExecuteInstructionObj__>(s), AboutToExecuteInstructionHandler,
            s->getAddress());
    }
};

// Takes no address: the registration is described by handle and trampoline alone.
struct BeginInstructionTraits {
    using Base = KESTRO_BeginInstructionExecutionIPT;
    using Subscriber = KESTRO_BeginInstructionExecutionSubscriber;
    static constexpr const char* kName = "An instruction is about to be executed";
    static constexpr const char* kDescription =
        "Notifies a subscriber that an instruction is going to be executed";
    static constexpr const char* kSubscribing = "IPT BeginInstructionExecution subscribing";
    static constexpr const char* kUnsubscribing = "IPT BeginInstructionExecution unsubscribing";
    static int Insert(IocContextItem__* manager, Subscriber* s) {
        return iptInsertBeginInstructionExecutionIpt(
            manager, HandleOf<HandleBeginInstructionExecutionObj__>(s), BeginInstructionExecutionHandler);
    }
    static int Remove(IocContextItem__* manager, Subscriber* s) {
        return iptRemoveBeginInstructionExecutionIptSubscriber(
            manager, HandleOf<HandleBeginInstructionExecutionObj__>(s), BeginInstructionExecutionHandler);
    }
};

struct EndInstructionTraits {
    using Base = KESTRO_EndInstructionExecutionIPT;
    using Subscriber = KESTRO_EndInstructionExecutionSubscriber;
    static constexpr const char* kName = "An instruction has been executed";
    static constexpr const char* kDescription = "Notifies a subscriber that an instruction has been executed";
    static constexpr const char* kSubscribing = nullptr;
    static constexpr const char* kUnsubscribing = nullptr;
    static int Insert(IocContextItem__* manager, Subscriber* s) {
        return iptInsertEndInstructionExecutionIpt(manager, HandleOf<HandleEndInstructionExecutionObj__>(s),
                                                   EndInstructionExecutionHandler);
    }
    static int Remove(IocContextItem__* manager, Subscriber* s) {
        return iptRemoveEndInstructionExecutionIptSubscriber(
            manager, HandleOf<HandleEndInstructionExecutionObj__>(s), EndInstructionExecutionHandler);
    }
};

struct BeginBasicBlockTraits {
    using Base = KESTRO_BeginBasicBlockIPT;
    using Subscriber = KESTRO_BeginBasicBlockSubscriber;
    static constexpr const char* kName = "A basic block is about to be executed";
    static constexpr const char* kDescription =
        "Notifies a subscriber that a basic block is going to be executed";
    static constexpr const char* kSubscribing = "IPT BeginBasicBlock subscribing";
    static constexpr const char* kUnsubscribing = "IPT BeginBasicBlock unsubscribing";
    static int Insert(IocContextItem__* manager, Subscriber* s) {
        return iptInsertBeginBasicBlockInstructionIpt(manager, HandleOf<HandleBeginBasicBlockObj__>(s),
                                                      BeginBasicBlockHandler);
    }
    static int Remove(IocContextItem__* manager, Subscriber* s) {
        return iptRemoveBeginBasicBlockInstructionIptSubscriber(
            manager, HandleOf<HandleBeginBasicBlockObj__>(s), BeginBasicBlockHandler);
    }
};

// An empty name asks for every event; a name that is no event subscribes to nothing (false).
bool EventKindOf(KESTRO_EventSubscriber* subscriber, EventIPTKind* kind) {
    const char* name = subscriber->getEvent();
    // Null counts as empty, and has to be caught here because EventNamed cannot take it.
    if (name == nullptr || name[0] == '\0') {
        *kind = ipt::kEventIPTAll;
        return true;
    }
    const EventRow* row = EventNamed(name);
    if (row == nullptr)
        return false;
    *kind = row->kind;
    return true;
}

// The subscriber's event name selects the kind: "SCCoreHalted" gives kEventIPTCoreHaltedSystemC,
// while "Halted" matches no row and yields 0 without reaching the manager. The name is read again
// on removal, so it must still resolve to the same kind then.
struct EventTraits {
    using Base = KESTRO_EventIPT;
    using Subscriber = KESTRO_EventSubscriber;
    static constexpr const char* kName = "Events";
    static constexpr const char* kDescription = "Notifies a subscriber that a particular event occured";
    static constexpr const char* kSubscribing = nullptr;
    static constexpr const char* kUnsubscribing = nullptr;
    static int Insert(IocContextItem__* manager, Subscriber* s) {
        // Left unset on purpose: EventKindOf writes it whenever it returns true, and it is read
        // only in that case.
        EventIPTKind kind;
        return EventKindOf(s, &kind)
                   ? iptInsertEventIpt(manager, HandleOf<HandleEventObj__>(s), EventHandler, kind)
                   : 0;
    }
    static int Remove(IocContextItem__* manager, Subscriber* s) {
        EventIPTKind kind;
        return EventKindOf(s, &kind)
                   ? iptRemoveEventIptSubscriber(manager, HandleOf<HandleEventObj__>(s), EventHandler, kind)
                   : 0;
    }
};

// Tracing goes through the manager's event registration with one fixed kind, so its handle type is
// the same as that of EventTraits although the subscriber class differs. Only TracingEventHandler
// casts back to the tracing subscriber; EventHandler would compile here too, but would call
// through the wrong class.
struct TracingTraits {
    using Base = KESTRO_TracingIPT;
    using Subscriber = KESTRO_TracingSubscriber;
    static constexpr const char* kName = "Tracing";
    static constexpr const char* kDescription = "Notifies a subscriber that a tracing event occurred";
    static constexpr const char* kSubscribing = nullptr;
    static constexpr const char* kUnsubscribing = nullptr;
    static int Insert(IocContextItem__* manager, Subscriber* s) {
        return iptInsertEventIpt(manager, HandleOf<HandleEventObj__>(s), TracingEventHandler,
                                 ipt::kEventIPTTraceLineEmitted);
    }
    static int Remove(IocContextItem__* manager, Subscriber* s) {
        return iptRemoveEventIptSubscriber(manager, HandleOf<HandleEventObj__>(s), TracingEventHandler,
                                           ipt::kEventIPTTraceLineEmitted);
    }
};

// A class of its own because this contract has one more slot to fill than SubscriptionIpt covers.
class AboutToExecuteInstructionIpt final : public SubscriptionIpt<AboutToExecuteTraits> {
public:
    using SubscriptionIpt::SubscriptionIpt;
    // Matches the Traits, which register the single address from getAddress.
    int supportsAddressRanges() override { return 0; }
};

class EventIpt final : public SubscriptionIpt<EventTraits> {
public:
    using SubscriptionIpt::SubscriptionIpt;
    // Hands out the static array itself, so the host must neither free nor change it.
    const char** collectSupportedEvents() override { return kEventNames; }
    // A null or unknown event gives an empty text, so the result is never null; "CoreHalted" gives
    // "Core halted".
    const char* getFullDescription(const char* event) override {
        const EventRow* row = event != nullptr ? EventNamed(event) : nullptr;
        return row != nullptr ? row->description : "";
    }
};

} // namespace

std::unique_ptr<OwnedIpt> NewAboutToExecuteInstructionIpt(ZORN_intf* zorn) {
    return std::make_unique<AboutToExecuteInstructionIpt>(zorn);
}
// The template is used directly, since this contract leaves no slot open beyond the common ones
// and the subscribe pair.
std::unique_ptr<OwnedIpt> NewBeginInstructionExecutionIpt(ZORN_intf* zorn) {
    return std::make_unique<SubscriptionIpt<BeginInstructionTraits>>(zorn);
}
std::unique_ptr<OwnedIpt> NewBeginBasicBlockIpt(ZORN_intf* zorn) {
    return std::make_unique<SubscriptionIpt<BeginBasicBlockTraits>>(zorn);
}
std::unique_ptr<OwnedIpt> NewEndInstructionExecutionIpt(ZORN_intf* zorn) {
    return std::make_unique<SubscriptionIpt<EndInstructionTraits>>(zorn);
}
std::unique_ptr<OwnedIpt> NewEventIpt(ZORN_intf* zorn) {
    return std::make_unique<EventIpt>(zorn);
}
std::unique_ptr<OwnedIpt> NewTracingIpt(ZORN_intf* zorn) {
    return std::make_unique<SubscriptionIpt<TracingTraits>>(zorn);
}

} // namespace kestro::zornint
