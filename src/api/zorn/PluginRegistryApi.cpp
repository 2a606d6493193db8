// The plug-in C functions that walk the registry, subscribe to a core's instrumentation points
// and read counters: checked wrappers, each naming itself in its error line.
#include "api/zorn/PluginApi.h"
#include "ioc/Counter.h"
#include "log/Logger.h"

// The key to pass to iocContextGetItem to look up the manager item that the ipt functions below
// take as their first argument.
const char* kIocContextItemIPTManagerID = kestro::ioc::ContextItemId::kIPTManager;

namespace {

using kestro::ioc::Context;
using kestro::ioc::ContextItemInterface;
using kestro::ipt::IPTManager;

// Nearly every context function starts here. The order is fixed: null first, for its own message,
// then the liveness check, and only then the cast, so no member of a stale context is touched.
Context* ContextOf(IocContext__* handle, const char* function) {
    if (handle == nullptr) {
        KLOG_ERROR("[API-IOC] '%s': passed IocContext is 0.", function);
        return nullptr;
    }
    // A context of a destroyed simulation, or some other pointer, is never followed.
    if (!Context::IsLive(handle)) {
        KLOG_ERROR("[API-IOC] '%s': passed IocContext is no live context.", function);
        return nullptr;
    }
    return reinterpret_cast<Context*>(handle);
}

// The exact inverse of the cast in ContextOf: a handle is the address of the Context itself. A
// null context becomes a null handle, which lets the getters below pass on an absent result
// without a test.
IocContext__* HandleOf(Context* context) {
    return reinterpret_cast<IocContext__*>(context);
}

// The item of a handle that is registered in a live context; null otherwise.
ContextItemInterface* ItemOf(IocContextItem__* handle) {
    // The cast is right only for handles made from a ContextItemInterface pointer, as
    // iocContextGetItem makes them. A pointer to the derived class could differ in address. This
    // function logs nothing; ManagerOf and CounterOf do, each with its own prefix.
    return Context::IsRegisteredItem(handle) ? reinterpret_cast<ContextItemInterface*>(handle) : nullptr;
}

// The item as a manager, or null after the error line.
IPTManager* ManagerOf(IocContextItem__* handle, const char* function) {
    ContextItemInterface* item = ItemOf(handle);
    if (item == nullptr) {
        // Both format strings take the same single argument, so the choice can be made inside the
        // macro call. An unregistered item and a null one end in the same return but leave
        // different lines.
        KLOG_ERROR(handle == nullptr ? "[API-IPT] '%s': passed IocContextItem is 0."
                                     : "[API-IPT] '%s': passed IocContextItem is no live item.",
                   function);
        return nullptr;
    }
    // static_cast does no check at run time, so the type tag has to be compared before the
    // downcast. A counter handle passed to an ipt function stops here.
    if (item->get_type() != ContextItemInterface::kTypeIPTManager) {
        KLOG_ERROR("[API-IPT] '%s': passed IocContextItem has wrong type.", function);
        return nullptr;
    }
    return static_cast<IPTManager*>(item);
}

// The manager skips a subscriber without a callback at every firing, so a null callback would
// be a subscription that never fires: a plug-in's mistake, refused here.
template <typename Fn> IPTManager* ManagerFor(IocContextItem__* handle, Fn fn, const char* function) {
    // The manager is resolved first, so a bad item with a null callback logs only the item. The
    // insert functions use this check; the remove functions call ManagerOf directly and leave fn
    // to the manager.
    IPTManager* manager = ManagerOf(handle, function);
    if (manager != nullptr && fn == nullptr) {
        KLOG_ERROR("[API-IPT] '%s': passed callback is 0.", function);
        return nullptr;
    }
    return manager;
}

// The caller names the expected type as the template argument and does the matching downcast
// itself, so the two must agree: kTypeCounter with Counter, kTypeCounter64 with Counter64. The
// result stays a ContextItemInterface pointer because one template serves both classes.
template <ContextItemInterface::Type kType>
ContextItemInterface* CounterOf(IocContextItem__* handle, const char* function) {
    ContextItemInterface* item = ItemOf(handle);
    if (item == nullptr) {
        KLOG_ERROR(handle == nullptr ? "[API-PROF] '%s': passed IocContextItem is 0."
                                     : "[API-PROF] '%s': passed IocContextItem is no live item.",
                   function);
        return nullptr;
    }
    if (item->get_type() != kType) {
        KLOG_ERROR("[API-PROF] '%s': passed IocContextItem has wrong type.", function);
        return nullptr;
    }
    return item;
}

} // namespace

extern "C" {

// The only context function that needs no handle, and so the place where a plug-in can start its
// walk down the registry.
IocContext__* iocGetGlobalContext() {
    return HandleOf(Context::GlobalPtr());
}

// A null from get_context is returned as a null handle with no error line; only a bad parent
// handle is logged.
IocContext__* iocGetContext(IocContext__* handle, uint32_t id) {
    Context* context = ContextOf(handle, "iocGetContext");
    return context != nullptr ? HandleOf(context->get_context(id)) : nullptr;
}

// A refused handle gives 0, which the return value alone cannot tell from a context whose id is 0.
// The error line makes the difference.
uint32_t iocContextGetId(IocContext__* handle) {
    Context* context = ContextOf(handle, "iocContextGetId");
    return context != nullptr ? context->id() : 0;
}

// The level is returned as its plain number, with 0 again standing for a refused handle.
uint32_t iocContextGetLevel(IocContext__* handle) {
    Context* context = ContextOf(handle, "iocContextGetLevel");
    return context != nullptr ? static_cast<uint32_t>(context->level()) : 0;
}

// No copy is made here: the plug-in receives the very pointer that name() returns and must not
// free it.
const char* iocContextGetName(IocContext__* handle) {
    Context* context = ContextOf(handle, "iocContextGetName");
    return context != nullptr ? context->name() : nullptr;
}

// A context without a parent gives null and no error line, so a loop that climbs until null ends
// quietly at the top.
IocContext__* iocContextGetParent(IocContext__* handle) {
    Context* context = ContextOf(handle, "iocContextGetParent");
    return context != nullptr ? HandleOf(context->parent()) : nullptr;
}

IocContextItem__* iocContextGetItem(IocContext__* handle, const char* id) {
    Context* context = ContextOf(handle, "iocContextGetItem");
    // A null id returns null without a message, while a bad context has already been logged by
    // ContextOf. Both must be ruled out before get_item is called.
    if (context == nullptr || id == nullptr)
        return nullptr;
    // Converts the pointer as get_item returned it, which is the form that ItemOf casts back.
    return reinterpret_cast<IocContextItem__*>(context->get_item(id));
}

// The obj pointer is not checked and is handed on together with fn, so a null obj is accepted. The
// pair also serves as the key for the Subscriber removal below. A refused call returns 0,
// otherwise the manager's own result comes back.
int iptInsertAboutToExecuteInstructionIpt(IocContextItem__* item, HandleAboutToExecuteInstructionObj__* obj,
                                          kestro::ipt::HandleAboutToExecuteInstructionFn fn,
                                          uint32_t address) {
    IPTManager* manager = ManagerFor(item, fn, "iptRegisterAboutToExecuteInstructionIpt");
    // The manager takes the address first, though the C function takes it last.
    return manager != nullptr ? manager->insert_about_to_execute_instruction_ipt(address, obj, fn) : 0;
}

// Calls the overload that is given only the address; the Subscriber variant below adds obj and fn
// to name one subscription.
int iptRemoveAboutToExecuteInstructionIpt(IocContextItem__* item, uint32_t address) {
    IPTManager* manager = ManagerOf(item, "iptRemoveAboutToExecuteInstructionIpt");
    return manager != nullptr ? manager->remove_about_to_execute_instruction_ipt(address) : 0;
}

int iptRemoveAboutToExecuteInstructionIptSubscriber(IocContextItem__* item,
                                                    HandleAboutToExecuteInstructionObj__* obj,
                                                    kestro::ipt::HandleAboutToExecuteInstructionFn fn,
                                                    uint32_t address) {
    IPTManager* manager = ManagerOf(item, "iptRemoveAboutToExecuteInstructionIptSubscriber");
    return manager != nullptr ? manager->remove_about_to_execute_instruction_ipt(address, obj, fn) : 0;
}

// This point has no address: unlike the about-to-execute one, the subscription is not tied to a
// place in the program.
int iptInsertBeginInstructionExecutionIpt(IocContextItem__* item, HandleBeginInstructionExecutionObj__* obj,
                                          kestro::ipt::HandleBeginInstructionExecutionFn fn) {
    IPTManager* manager = ManagerFor(item, fn, "iptInsertBeginInstructionExecutionIpt");
    return manager != nullptr ? manager->insert_begin_instruction_execution_ipt(obj, fn) : 0;
}

int iptRemoveBeginInstructionExecutionIpt(IocContextItem__* item) {
    IPTManager* manager = ManagerOf(item, "iptRemoveBeginInstructionExecutionIpt");
    return manager != nullptr ? manager->remove_begin_instruction_execution_ipt() : 0;
}

// To remove a subscription, pass the same obj and fn that were given to the insert function.
int iptRemoveBeginInstructionExecutionIptSubscriber(IocContextItem__* item,
                                                    HandleBeginInstructionExecutionObj__* obj,
                                                    kestro::ipt::HandleBeginInstructionExecutionFn fn) {
    IPTManager* manager = ManagerOf(item, "iptRemoveBeginInstructionExecutionIptSubscriber");
    return manager != nullptr ? manager->remove_begin_instruction_execution_ipt(obj, fn) : 0;
}

int iptInsertEndInstructionExecutionIpt(IocContextItem__* item, HandleEndInstructionExecutionObj__* obj,
                                        kestro::ipt::HandleEndInstructionExecutionFn fn) {
    IPTManager* manager = ManagerFor(item, fn, "iptInsertEndInstructionExecutionIpt");
    return manager != nullptr ? manager->insert_end_instruction_execution_ipt(obj, fn) : 0;
}

int iptRemoveEndInstructionExecutionIpt(IocContextItem__* item) {
    IPTManager* manager = ManagerOf(item, "iptRemoveEndInstructionExecutionIpt");
    return manager != nullptr ? manager->remove_end_instruction_execution_ipt() : 0;
}

int iptRemoveEndInstructionExecutionIptSubscriber(IocContextItem__* item,
                                                  HandleEndInstructionExecutionObj__* obj,
                                                  kestro::ipt::HandleEndInstructionExecutionFn fn) {
    IPTManager* manager = ManagerOf(item, "iptRemoveEndInstructionExecutionIptSubscriber");
    return manager != nullptr ? manager->remove_end_instruction_execution_ipt(obj, fn) : 0;
}

// The manager's method has a longer name than the C function, but the arguments go through in the
// same order.
int iptInsertBeginBasicBlockInstructionIpt(IocContextItem__* item, HandleBeginBasicBlockObj__* obj,
                                           kestro::ipt::HandleBeginBasicBlockFn fn) {
    IPTManager* manager = ManagerFor(item, fn, "iptInsertBeginBasicBlockInstructionIpt");
    return manager != nullptr ? manager->insert_begin_basic_block_instruction_execution_ipt(obj, fn) : 0;
}

int iptRemoveBeginBasicBlockInstructionIpt(IocContextItem__* item) {
    IPTManager* manager = ManagerOf(item, "iptRemoveBeginBasicBlockInstructionIpt");
    return manager != nullptr ? manager->remove_begin_basic_block_instruction_execution_ipt() : 0;
}

int iptRemoveBeginBasicBlockInstructionIptSubscriber(IocContextItem__* item, HandleBeginBasicBlockObj__* obj,
                                                     kestro::ipt::HandleBeginBasicBlockFn fn) {
    IPTManager* manager = ManagerOf(item, "iptRemoveBeginBasicBlockInstructionIptSubscriber");
    return manager != nullptr ? manager->remove_begin_basic_block_instruction_execution_ipt(obj, fn) : 0;
}

// The kind takes the place that the address has for about-to-execute points: it comes last here
// and first in the manager's call.
int iptInsertEventIpt(IocContextItem__* item, HandleEventObj__* obj, kestro::ipt::HandleEventFn fn,
                      kestro::ipt::EventIPTKind kind) {
    IPTManager* manager = ManagerFor(item, fn, "iptRegisterEventIpt");
    return manager != nullptr ? manager->insert_event_ipt(kind, obj, fn) : 0;
}

int iptRemoveEventIpt(IocContextItem__* item, kestro::ipt::EventIPTKind kind) {
    IPTManager* manager = ManagerOf(item, "iptRemoveEventIpt");
    return manager != nullptr ? manager->remove_event_ipt(kind) : 0;
}

// Narrows the removal by kind as well as by obj and fn, so a pair inserted for two kinds needs two
// calls.
int iptRemoveEventIptSubscriber(IocContextItem__* item, HandleEventObj__* obj, kestro::ipt::HandleEventFn fn,
                                kestro::ipt::EventIPTKind kind) {
    IPTManager* manager = ManagerOf(item, "iptRemoveEventIptSubscriber");
    return manager != nullptr ? manager->remove_event_ipt(kind, obj, fn) : 0;
}

// Strict about width: a 64-bit counter is refused here with 0 and an error line rather than
// truncated. A valid counter that stands at zero also returns 0, but without the line.
uint32_t profCounter32GetValue(IocContextItem__* item) {
    ContextItemInterface* counter =
        CounterOf<ContextItemInterface::kTypeCounter>(item, "profCounter32GetValue");
    return counter != nullptr ? static_cast<kestro::util::Counter*>(counter)->value : 0;
}

uint64_t profCounter64GetValue(IocContextItem__* item) {
    ContextItemInterface* counter =
        CounterOf<ContextItemInterface::kTypeCounter64>(item, "profCounter64GetValue");
    // The downcast relies on CounterOf having matched kTypeCounter64 just above.
    return counter != nullptr ? static_cast<kestro::util::Counter64*>(counter)->value : 0;
}
}
