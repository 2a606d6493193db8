#ifndef KESTRO_API_ZORN_IPTS_SUBSCRIPTIONIPTS_H
#define KESTRO_API_ZORN_IPTS_SUBSCRIPTIONIPTS_H

#include <cstdint>

#include "api/zorn/ipts/IptList.h"

class ZORN_kestro_trace_access_api;

// The instrumentation points through which a host subscribes objects of its own to
// notifications of the core, and the subscriber interfaces it implements. Both sides are
// built separately, so every slot position is a contract. Subscribing answers 1 when the
// core's manager took the subscription, else 0 (no system yet, a duplicate, an unknown event).

// Slots 0 to 2 that every subscriber shares.
class KESTRO_IPT_subscriber {
public:
    virtual void FUNC0_dummy() {}
    virtual int version() = 0;
    virtual void destroy() = 0;

protected:
    ~KESTRO_IPT_subscriber() = default;
};

class KESTRO_AboutToExecuteInstructionSubscriber : public KESTRO_IPT_subscriber {
public:
    // Non-zero asks the core to stop before the instruction.
    virtual int notifyAboutToExecuteInstruction(uint32_t address) = 0;
    // The address the subscriber watches.
    virtual uint32_t getAddress() = 0;

protected:
    ~KESTRO_AboutToExecuteInstructionSubscriber() = default;
};

class KESTRO_BeginInstructionExecutionSubscriber : public KESTRO_IPT_subscriber {
public:
    // The instruction's address and size in bytes.
    virtual int notifyBeginInstructionExecution(uint32_t address, uint32_t size) = 0;

protected:
    ~KESTRO_BeginInstructionExecutionSubscriber() = default;
};

class KESTRO_EndInstructionExecutionSubscriber : public KESTRO_IPT_subscriber {
public:
    // The next instruction's address and the cycles taken (1 without a cycle model).
    virtual int notifyEndInstructionExecution(uint32_t address, uint32_t cycles) = 0;

protected:
    ~KESTRO_EndInstructionExecutionSubscriber() = default;
};

class KESTRO_BeginBasicBlockSubscriber : public KESTRO_IPT_subscriber {
public:
    virtual int notifyBeginBasicBlock(uint32_t address) = 0;

protected:
    ~KESTRO_BeginBasicBlockSubscriber() = default;
};

class KESTRO_EventSubscriber : public KESTRO_IPT_subscriber {
public:
    // The name of the event that occurred ("CoreHalted", "SCCoreHalted"; empty for others).
    virtual int handleEvent(const char* event) = 0;
    virtual int isSubscriberOfEvent(const char* event) = 0;
    // The event wanted; an empty text for every event.
    virtual const char* getEvent() = 0;

protected:
    ~KESTRO_EventSubscriber() = default;
};

class KESTRO_TracingSubscriber : public KESTRO_IPT_subscriber {
public:
    // The trace access of the core whose trace line was just written.
    virtual int notifyTraceEvent(ZORN_kestro_trace_access_api* trace) = 0;

protected:
    ~KESTRO_TracingSubscriber() = default;
};

// Id 3.
class KESTRO_AboutToExecuteInstructionIPT : public KESTRO_IPT {
public:
    // 0: one address per subscriber.
    virtual int supportsAddressRanges() = 0;
    virtual int subscribe(KESTRO_AboutToExecuteInstructionSubscriber* subscriber) = 0;
    virtual int unsubscribe(KESTRO_AboutToExecuteInstructionSubscriber* subscriber) = 0;

protected:
    ~KESTRO_AboutToExecuteInstructionIPT() = default;
};

// Id 8.
class KESTRO_BeginInstructionExecutionIPT : public KESTRO_IPT {
public:
    virtual int subscribe(KESTRO_BeginInstructionExecutionSubscriber* subscriber) = 0;
    virtual int unsubscribe(KESTRO_BeginInstructionExecutionSubscriber* subscriber) = 0;

protected:
    ~KESTRO_BeginInstructionExecutionIPT() = default;
};

// Id 9.
class KESTRO_BeginBasicBlockIPT : public KESTRO_IPT {
public:
    virtual int subscribe(KESTRO_BeginBasicBlockSubscriber* subscriber) = 0;
    virtual int unsubscribe(KESTRO_BeginBasicBlockSubscriber* subscriber) = 0;

protected:
    ~KESTRO_BeginBasicBlockIPT() = default;
};

// Id 12.
class KESTRO_EndInstructionExecutionIPT : public KESTRO_IPT {
public:
    virtual int subscribe(KESTRO_EndInstructionExecutionSubscriber* subscriber) = 0;
    virtual int unsubscribe(KESTRO_EndInstructionExecutionSubscriber* subscriber) = 0;

protected:
    ~KESTRO_EndInstructionExecutionIPT() = default;
};

// Id 14.
class KESTRO_EventIPT : public KESTRO_IPT {
public:
    // Null-terminated: "CoreHalted", "SCCoreHalted".
    virtual const char** collectSupportedEvents() = 0;
    // An empty text for a name that is no event.
    virtual const char* getFullDescription(const char* event) = 0;
    virtual int subscribe(KESTRO_EventSubscriber* subscriber) = 0;
    virtual int unsubscribe(KESTRO_EventSubscriber* subscriber) = 0;

protected:
    ~KESTRO_EventIPT() = default;
};

// Id 15.
class KESTRO_TracingIPT : public KESTRO_IPT {
public:
    virtual int subscribe(KESTRO_TracingSubscriber* subscriber) = 0;
    virtual int unsubscribe(KESTRO_TracingSubscriber* subscriber) = 0;

protected:
    ~KESTRO_TracingIPT() = default;
};

#endif
