/*
 * Checks how the manager keeps subscriptions for five kinds of callback, tracks the active kinds
 * in a bit mask and tells the core when translations must be dropped. A test inserts pairs of
 * object pointer and callback, then fires a kind. The recording callbacks all go through Record,
 * which logs the slot and arguments in g_calls and then runs g_action, so a test can change
 * subscriptions in the middle of a firing. FakeCore logs the removal requests. SetUp resets the
 * shared globals, and TakeCalls and TakeRemovals empty their log, so a check sees only what
 * happened since the last take.
 */
#include "ipt/IPTManager.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ioc/Context.h"

namespace kestro::ipt {
namespace {

// Records every translation removal the manager asks of its core.
class FakeCore : public TranslationRemovalInterface {
public:
    // The address is logged in decimal, so 0x1000 shows up as "one 4096".
    void RemoveTranslation(uint32_t address) override {
        removals.push_back("one " + std::to_string(address));
    }
    void RemoveAllTranslations() override { removals.push_back("all"); }
    std::vector<std::string> removals;
};

// Subscriber objects are slots of this array; a callback records its slot number.
int g_objects[8];
// Global because the callbacks are plain functions and cannot capture the test that installed
// them.
std::vector<std::string> g_calls;
// What a callback does besides recording, set by a test before firing.
std::function<void(IPTManager*, int)> g_action;
// About-to-execute answers by slot.
int g_answers[8];

// The slot must lie in 0 to 7. The result is an opaque handle to be passed around and compared,
// never dereferenced as Obj.
template <typename Obj> Obj* ObjectAt(int slot) {
    return reinterpret_cast<Obj*>(&g_objects[slot]);
}
// Valid only for pointers made by ObjectAt. Tests that subscribe a null object therefore either
// pair it with a null callback or never fire it.
int SlotOf(const void* obj) {
    return static_cast<int>(static_cast<const int*>(obj) - g_objects);
}
// The handle stands for the ContextItemInterface part of the manager, so it is turned back into
// that type first. The static_cast then steps down to IPTManager and adjusts the address if the
// base does not sit at its start.
IPTManager* ManagerOf(IocContextItem__* item) {
    return static_cast<IPTManager*>(reinterpret_cast<ioc::ContextItemInterface*>(item));
}

// Logs before acting, so a callback that removes itself or others still leaves its own call in the
// log.
void Record(IocContextItem__* item, const void* obj, const std::string& text) {
    const int slot = SlotOf(obj);
    g_calls.push_back(std::to_string(slot) + " " + text);
    // Calling an empty std::function throws, and most tests leave the action unset.
    if (g_action) {
        g_action(ManagerOf(item), slot);
    }
}

void OnBegin(IocContext__*, IocContextItem__* item, HandleBeginInstructionExecutionObj__* obj, uint32_t pc,
             uint32_t size) {
    Record(item, obj, "begin " + std::to_string(pc) + " " + std::to_string(size));
}
void OnEnd(IocContext__*, IocContextItem__* item, HandleEndInstructionExecutionObj__* obj, uint32_t pc,
           uint32_t cycles) {
    Record(item, obj, "end " + std::to_string(pc) + " " + std::to_string(cycles));
}
void OnBlock(IocContext__*, IocContextItem__* item, HandleBeginBasicBlockObj__* obj, uint32_t pc) {
    Record(item, obj, "block " + std::to_string(pc));
}
int OnAboutToExecute(IocContext__*, IocContextItem__* item, HandleAboutToExecuteInstructionObj__* obj,
                     uint32_t address) {
    Record(item, obj, "exec " + std::to_string(address));
    // A non-zero answer asks for execution to stop; each slot has its own answer so that a test
    // can choose who asks.
    return g_answers[SlotOf(obj)];
}
int OnEvent(IocContext__*, IocContextItem__* item, HandleEventObj__* obj, EventIPTKind kind) {
    // The kind is logged as its number: a halted core reads "event 2", an emitted trace line
    // "event 3".
    Record(item, obj, "event " + std::to_string(static_cast<int>(kind)));
    return 1;
}

class IPTManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These globals outlive the fixture object, so calls, actions or answers left by one test
        // would otherwise reach the next.
        g_calls.clear();
        g_action = nullptr;
        std::fill(std::begin(g_answers), std::end(g_answers), 0);
        ioc::ContextItemInterface* item =
            context.create_item(ioc::ContextItemInterface::kTypeIPTManager, ioc::ContextItemId::kIPTManager);
        // A fatal failure in SetUp keeps the test body from running with a null manager.
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(item->get_type(), ioc::ContextItemInterface::kTypeIPTManager);
        // The type was checked just above, which is what allows the unchecked downcast.
        manager = static_cast<IPTManager*>(item);
        // The manager gets a plain pointer to the fixture's core, through which its removal
        // requests reach the log.
        manager->set_translation_removal(&core);
    }
    // Actions may capture locals of the test body by reference, and those are gone once the body
    // returns.
    void TearDown() override { g_action = nullptr; }

    // The calls recorded so far, sorted (firing order follows entry identity), then cleared.
    std::vector<std::string> TakeCalls() {
        std::vector<std::string> calls = g_calls;
        std::sort(calls.begin(), calls.end());
        g_calls.clear();
        return calls;
    }
    // Unlike calls, removals keep the order in which they were requested.
    std::vector<std::string> TakeRemovals() {
        std::vector<std::string> removals = core.removals;
        core.removals.clear();
        return removals;
    }

    ioc::Context context{nullptr, ioc::Context::kProcessor, 0, ioc::Context::kNProcessor};
    FakeCore core;
    // Owned by the context that created it, so the fixture never deletes it.
    IPTManager* manager = nullptr;
};

using Strings = std::vector<std::string>;

TEST_F(IPTManagerTest, IsTheRegistryItemOfTypeSix) {
    EXPECT_STREQ(manager->get_name(), "ipt.manager");
    EXPECT_EQ(manager->context(), &context);
    EXPECT_EQ(manager->active_kinds(), 0u);
    EXPECT_EQ(context.get_item(ioc::ContextItemId::kIPTManager), manager);
    // Asking again returns the same manager, so everyone who uses this context shares one set of
    // subscriptions.
    EXPECT_EQ(
        context.create_item(ioc::ContextItemInterface::kTypeIPTManager, ioc::ContextItemId::kIPTManager),
        manager);
}

// The three per-instruction notification kinds behave alike; each row drives one of them.
struct NotificationRow {
    const char* name;
    uint32_t bit;
    // The functions take a slot number and hide the handle type and callback signature of their
    // kind, which lets one test body serve all rows. remove_one matches an object and callback
    // pair, remove_all empties the kind.
    std::function<int(IPTManager&, int)> insert;
    std::function<int(IPTManager&, int)> remove_one;
    std::function<int(IPTManager&)> remove_all;
    std::function<void(IPTManager&)> fire;
    const char* call_text; // what a call of fire records after the slot number
};

// call_text is the decimal form of the arguments in fire and must change with them: 0x100 and 4
// give "begin 256 4", 0x104 and 3 give "end 260 3", 0x200 gives "block 512".
const NotificationRow kNotificationRows[] = {
    {"begin instruction", IPTManager::kBeginInstructionActive,
     [](IPTManager& m, int s) {
         return m.insert_begin_instruction_execution_ipt(ObjectAt<HandleBeginInstructionExecutionObj__>(s),
                                                         OnBegin);
     },
     [](IPTManager& m, int s) {
         return m.remove_begin_instruction_execution_ipt(ObjectAt<HandleBeginInstructionExecutionObj__>(s),
                                                         OnBegin);
     },
     [](IPTManager& m) { return m.remove_begin_instruction_execution_ipt(); },
     [](IPTManager& m) { m.notify_begin_instruction_execution_ipt_handlers(0x100, 4); }, "begin 256 4"},
    {"end instruction", IPTManager::kEndInstructionActive,
     [](IPTManager& m, int s) {
         return m.insert_end_instruction_execution_ipt(ObjectAt<HandleEndInstructionExecutionObj__>(s),
                                                       OnEnd);
     },
     [](IPTManager& m, int s) {
         return m.remove_end_instruction_execution_ipt(ObjectAt<HandleEndInstructionExecutionObj__>(s),
                                                       OnEnd);
     },
     [](IPTManager& m) { return m.remove_end_instruction_execution_ipt(); },
     [](IPTManager& m) { m.notify_end_instruction_execution_ipt_handlers(0x104, 3); }, "end 260 3"},
    {"begin basic block", IPTManager::kBeginBasicBlockActive,
     [](IPTManager& m, int s) {
         return m.insert_begin_basic_block_instruction_execution_ipt(ObjectAt<HandleBeginBasicBlockObj__>(s),
                                                                     OnBlock);
     },
     [](IPTManager& m, int s) {
         return m.remove_begin_basic_block_instruction_execution_ipt(ObjectAt<HandleBeginBasicBlockObj__>(s),
                                                                     OnBlock);
     },
     [](IPTManager& m) { return m.remove_begin_basic_block_instruction_execution_ipt(); },
     [](IPTManager& m) { m.notify_begin_basic_block_instruction_execution_ipt_handlers(0x200); },
     "block 512"},
};

TEST_F(IPTManagerTest, NotificationKindsActivateFireAndDeactivate) {
    // All rows run on the same manager. Each pass must end with its kind inactive and the logs
    // empty, because the next one compares the whole mask with a single bit.
    for (const NotificationRow& row : kNotificationRows) {
        SCOPED_TRACE(row.name);
        const std::string call0 = std::string("0 ") + row.call_text;
        const std::string call1 = std::string("1 ") + row.call_text;

        // Removing from an inactive kind does nothing, and removes no translation.
        EXPECT_EQ(row.remove_all(*manager), 0);
        EXPECT_EQ(row.remove_one(*manager, 0), 0);
        EXPECT_EQ(TakeRemovals(), Strings{});

        // The first subscriber activates the kind and drops every translation; later ones
        // and refused duplicates do not.
        EXPECT_EQ(row.insert(*manager, 0), 1);
        EXPECT_EQ(manager->active_kinds(), row.bit);
        EXPECT_EQ(TakeRemovals(), Strings{"all"});
        // The kind is already active, so this adds a subscriber without another "all" in the log.
        EXPECT_EQ(row.insert(*manager, 1), 1);
        EXPECT_EQ(row.insert(*manager, 1), 0);
        EXPECT_EQ(TakeRemovals(), Strings{});

        row.fire(*manager);
        EXPECT_EQ(TakeCalls(), (Strings{call0, call1}));

        // Removing one of two keeps the kind active; removing the last deactivates it.
        EXPECT_EQ(row.remove_one(*manager, 2), 0);
        // Slot 2 above was never subscribed and gives 0; slot 0 is a real subscriber and gives 1.
        EXPECT_EQ(row.remove_one(*manager, 0), 1);
        EXPECT_EQ(manager->active_kinds(), row.bit);
        EXPECT_EQ(TakeRemovals(), Strings{});
        row.fire(*manager);
        EXPECT_EQ(TakeCalls(), Strings{call1});
        EXPECT_EQ(row.remove_one(*manager, 1), 1);
        EXPECT_EQ(manager->active_kinds(), 0u);
        // Deactivation drops the translations just as activation did, since those made in between
        // still belong to the active state.
        EXPECT_EQ(TakeRemovals(), Strings{"all"});
        row.fire(*manager);
        EXPECT_EQ(TakeCalls(), Strings{});

        // Remove-all of an active kind drops every translation too.
        EXPECT_EQ(row.insert(*manager, 2), 1);
        EXPECT_EQ(row.insert(*manager, 3), 1);
        // Discards the "all" caused by the first insertion, so that the check below sees only the
        // one from remove_all.
        TakeRemovals();
        EXPECT_EQ(row.remove_all(*manager), 1);
        EXPECT_EQ(manager->active_kinds(), 0u);
        EXPECT_EQ(TakeRemovals(), Strings{"all"});
        row.fire(*manager);
        EXPECT_EQ(TakeCalls(), Strings{});
    }
}

TEST_F(IPTManagerTest, KindsKeepTheirOwnBits) {
    // Slot 0 is used for every kind in this test; the same address in several kinds must not make
    // them interfere.
    auto* begin = ObjectAt<HandleBeginInstructionExecutionObj__>(0);
    EXPECT_EQ(manager->insert_about_to_execute_instruction_ipt(
                  0x10, ObjectAt<HandleAboutToExecuteInstructionObj__>(0), OnAboutToExecute),
              1);
    EXPECT_EQ(manager->insert_begin_instruction_execution_ipt(begin, OnBegin), 1);
    EXPECT_EQ(
        manager->insert_end_instruction_execution_ipt(ObjectAt<HandleEndInstructionExecutionObj__>(0), OnEnd),
        1);
    EXPECT_EQ(manager->insert_begin_basic_block_instruction_execution_ipt(
                  ObjectAt<HandleBeginBasicBlockObj__>(0), OnBlock),
              1);
    EXPECT_EQ(manager->insert_event_ipt(kEventIPTCoreHalted, ObjectAt<HandleEventObj__>(0), OnEvent), 1);
    // Five kinds, five bits: 0x1F.
    EXPECT_EQ(manager->active_kinds(), 0x1Fu);
    EXPECT_EQ(manager->remove_begin_instruction_execution_ipt(begin, OnBegin), 1);
    // Removing the begin-instruction subscriber clears 0x02 alone.
    EXPECT_EQ(manager->active_kinds(), 0x1Du);
    EXPECT_EQ(manager->remove_event_ipt(kEventIPTCoreHalted), 1);
    EXPECT_EQ(manager->remove_about_to_execute_instruction_ipt(0x10), 1);
    // The event and about-to-execute bits, 0x11 together, are gone, which leaves end instruction
    // and basic block.
    EXPECT_EQ(manager->active_kinds(), 0x0Cu);
}

TEST_F(IPTManagerTest, AboutToExecuteRemovesOnlyThatTranslationAndAsksToStop) {
    auto* a = ObjectAt<HandleAboutToExecuteInstructionObj__>(0);
    auto* b = ObjectAt<HandleAboutToExecuteInstructionObj__>(1);
    EXPECT_EQ(manager->insert_about_to_execute_instruction_ipt(0x1000, a, OnAboutToExecute), 1);
    EXPECT_EQ(manager->insert_about_to_execute_instruction_ipt(0x1000, b, OnAboutToExecute), 1);
    EXPECT_EQ(manager->insert_about_to_execute_instruction_ipt(0x2000, a, OnAboutToExecute), 1);
    // Each accepted insertion requests removal of its own address, even the second one at 0x1000.
    // The other translations stay, unlike the "all" of the notification kinds.
    EXPECT_EQ(TakeRemovals(), (Strings{"one 4096", "one 4096", "one 8192"}));
    // A duplicate is refused before any translation is touched.
    EXPECT_EQ(manager->insert_about_to_execute_instruction_ipt(0x1000, b, OnAboutToExecute), 0);
    EXPECT_EQ(TakeRemovals(), Strings{});
    EXPECT_EQ(manager->active_kinds(), IPTManager::kAboutToExecuteActive);
    EXPECT_TRUE(manager->has_about_to_execute_ipt(0x1000));
    // The match is on the exact address; 4 bytes further on there is no subscriber.
    EXPECT_FALSE(manager->has_about_to_execute_ipt(0x1004));

    // Every subscriber is called, even after one asked to stop.
    EXPECT_FALSE(manager->exec_about_to_execute_instruction_ipt_handlers(0x1000));
    EXPECT_EQ(TakeCalls(), (Strings{"0 exec 4096", "1 exec 4096"}));
    // The firing order is not fixed, so each of the two subscribers gets a turn as the only one
    // that asks. The result must be true both times, which rules out keeping just the first or
    // just the last answer.
    for (int first_stops : {0, 1}) {
        g_answers[0] = first_stops;
        g_answers[1] = 1 - first_stops;
        EXPECT_TRUE(manager->exec_about_to_execute_instruction_ipt_handlers(0x1000));
        EXPECT_EQ(TakeCalls(), (Strings{"0 exec 4096", "1 exec 4096"}));
    }
    // An address without subscribers calls nobody and does not ask to stop.
    EXPECT_FALSE(manager->exec_about_to_execute_instruction_ipt_handlers(0x3000));
    EXPECT_EQ(TakeCalls(), Strings{});

    // Removals: 0 only for an address without subscribers; none removes a translation.
    EXPECT_EQ(manager->remove_about_to_execute_instruction_ipt(0x3000), 0);
    EXPECT_EQ(manager->remove_about_to_execute_instruction_ipt(0x3000, a, OnAboutToExecute), 0);
    // Returns 1 although b never subscribed here: the result says that the address had
    // subscribers, not that the pair was found. The next line shows that a is still in place.
    EXPECT_EQ(manager->remove_about_to_execute_instruction_ipt(0x2000, b, OnAboutToExecute), 1);
    EXPECT_TRUE(manager->has_about_to_execute_ipt(0x2000));
    EXPECT_EQ(manager->remove_about_to_execute_instruction_ipt(0x2000, a, OnAboutToExecute), 1);
    EXPECT_FALSE(manager->has_about_to_execute_ipt(0x2000));
    // Address 0x2000 is empty now, but 0x1000 still has two subscribers and keeps the kind active.
    EXPECT_EQ(manager->active_kinds(), IPTManager::kAboutToExecuteActive);
    EXPECT_EQ(manager->remove_about_to_execute_instruction_ipt(0x1000), 1);
    EXPECT_EQ(manager->active_kinds(), 0u);
    EXPECT_EQ(TakeRemovals(), Strings{});
}

TEST_F(IPTManagerTest, EventsReachTheirKindAndEveryEventSubscribers) {
    auto* halted = ObjectAt<HandleEventObj__>(0);
    auto* every = ObjectAt<HandleEventObj__>(1);
    // Firing with no subscriber at all must be harmless and leave no call behind for the check
    // further down.
    manager->notify_event_ipt_handlers(kEventIPTCoreHalted);
    EXPECT_EQ(manager->insert_event_ipt(kEventIPTCoreHalted, halted, OnEvent), 1);
    EXPECT_EQ(manager->insert_event_ipt(kEventIPTAll, every, OnEvent), 1);
    EXPECT_EQ(manager->insert_event_ipt(kEventIPTAll, every, OnEvent), 0);
    // One under the halted kind and one under the all-events kind; the refused duplicate does not
    // count.
    EXPECT_EQ(manager->event_subscriber_count(), 2u);
    EXPECT_EQ(manager->active_kinds(), IPTManager::kEventActive);

    manager->notify_event_ipt_handlers(kEventIPTCoreHalted);
    // A halted core reaches both its own subscriber and the one for all events. OnEvent returns 1,
    // and that does not keep the other from being called.
    EXPECT_EQ(TakeCalls(), (Strings{"0 event 2", "1 event 2"}));
    manager->notify_event_ipt_handlers(kEventIPTTraceLineEmitted);
    // No subscriber is registered for this kind itself, so only the all-events one is called.
    EXPECT_EQ(TakeCalls(), Strings{"1 event 3"});

    EXPECT_EQ(manager->remove_event_ipt(kEventIPTCoreHaltedSystemC), 0);
    EXPECT_EQ(manager->remove_event_ipt(kEventIPTCoreHalted), 1);
    // The single event bit covers all event kinds, so it stays set while the all-events subscriber
    // remains.
    EXPECT_EQ(manager->active_kinds(), IPTManager::kEventActive);
    EXPECT_EQ(manager->remove_event_ipt(kEventIPTAll, halted, OnEvent), 1); // the kind has one, not this
    EXPECT_EQ(manager->remove_event_ipt(kEventIPTAll, every, OnEvent), 1);
    EXPECT_EQ(manager->active_kinds(), 0u);
    manager->notify_event_ipt_handlers(kEventIPTCoreHalted);
    EXPECT_EQ(TakeCalls(), Strings{});
    // Event subscribers are not in generated code.
    EXPECT_EQ(TakeRemovals(), Strings{});
}

TEST_F(IPTManagerTest, NullCallbacksStaySubscribedAndAreSkipped) {
    auto* obj = ObjectAt<HandleBeginInstructionExecutionObj__>(0);
    // A null callback is accepted like any other, so activation cannot depend on it; only firing
    // skips it.
    EXPECT_EQ(manager->insert_begin_instruction_execution_ipt(obj, nullptr), 1);
    EXPECT_EQ(manager->insert_about_to_execute_instruction_ipt(8, nullptr, nullptr), 1);
    EXPECT_EQ(manager->insert_event_ipt(kEventIPTAll, nullptr, nullptr), 1);
    manager->notify_begin_instruction_execution_ipt_handlers(0, 2);
    // A skipped callback gives no answer, and that counts as not asking to stop.
    EXPECT_FALSE(manager->exec_about_to_execute_instruction_ipt_handlers(8));
    manager->notify_event_ipt_handlers(kEventIPTCoreHalted);
    // Three kinds are active, as subscribing alone sets the bit.
    EXPECT_EQ(manager->active_kinds(), 0x13u);
    // Removal compares the null callback as part of the pair, so the entry can still be found.
    EXPECT_EQ(manager->remove_begin_instruction_execution_ipt(obj, nullptr), 1);
}

// Subscribers changed from inside a callback: a removed one is never called again in the same
// firing (it has been freed), an inserted one waits for the next firing.
TEST_F(IPTManagerTest, CallbacksMayChangeTheKindBeingFired) {
    auto begin = [](int s) { return ObjectAt<HandleBeginInstructionExecutionObj__>(s); };
    for (int s = 0; s < 3; ++s) {
        ASSERT_EQ(manager->insert_begin_instruction_execution_ipt(begin(s), OnBegin), 1);
    }
    // Whoever runs first removes the other two and adds slot 5.
    g_action = [&](IPTManager* m, int slot) {
        for (int other = 0; other < 3; ++other) {
            if (other != slot) {
                m->remove_begin_instruction_execution_ipt(begin(other), OnBegin);
            }
        }
        // Slot 5 joins the kind while it is being fired and must not be reached in this round.
        m->insert_begin_instruction_execution_ipt(begin(5), OnBegin);
    };
    manager->notify_begin_instruction_execution_ipt_handlers(1, 2);
    // If slot 1 happens to run first, it removes 0 and 2 and adds 5, which leaves a single call in
    // this round.
    EXPECT_EQ(g_calls.size(), 1u);
    g_calls.clear();
    g_action = nullptr;
    manager->notify_begin_instruction_execution_ipt_handlers(1, 2);
    // The survivor and slot 5. Slot 5 sorts last because each text starts with its slot number and
    // the survivor is 0, 1 or 2.
    EXPECT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(TakeCalls().back(), "5 begin 1 2");

    // Remove-all from inside the firing.
    g_action = [](IPTManager* m, int) { m->remove_begin_instruction_execution_ipt(); };
    manager->notify_begin_instruction_execution_ipt_handlers(1, 2);
    // Two were subscribed; the first to run emptied the kind, so the second is never called.
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(manager->active_kinds(), 0u);
    g_calls.clear();

    // The same for about-to-execute and events.
    auto exec = [](int s) { return ObjectAt<HandleAboutToExecuteInstructionObj__>(s); };
    auto event = [](int s) { return ObjectAt<HandleEventObj__>(s); };
    for (int s = 0; s < 2; ++s) {
        ASSERT_EQ(manager->insert_about_to_execute_instruction_ipt(0x40, exec(s), OnAboutToExecute), 1);
        // Slot 0 waits for a halted core and slot 1 for all events, so one halted event would call
        // both.
        ASSERT_EQ(manager->insert_event_ipt(s == 0 ? kEventIPTCoreHalted : kEventIPTAll, event(s), OnEvent),
                  1);
    }
    // Slots 0 and 1 are each other's partner, so 1 - slot names the other about-to-execute
    // subscriber. Whoever runs keeps its own subscription and also removes both event subscribers,
    // which changes a kind other than the one being fired.
    g_action = [&](IPTManager* m, int slot) {
        m->remove_about_to_execute_instruction_ipt(0x40, exec(1 - slot), OnAboutToExecute);
        m->remove_event_ipt(kEventIPTCoreHalted, event(0), OnEvent);
        m->remove_event_ipt(kEventIPTAll, event(1), OnEvent);
    };
    manager->exec_about_to_execute_instruction_ipt_handlers(0x40);
    EXPECT_EQ(g_calls.size(), 1u);
    g_calls.clear();
    g_action = nullptr;
    // The subscriber that ran is still there, while both event subscribers are gone.
    EXPECT_EQ(manager->active_kinds(), IPTManager::kAboutToExecuteActive);
    // The event subscribers went in the about-to-execute firing; nothing is left to call.
    manager->notify_event_ipt_handlers(kEventIPTCoreHalted);
    EXPECT_EQ(g_calls.size(), 0u);

    g_calls.clear();
    for (int s = 0; s < 2; ++s) {
        // Both subscribers now sit under the same event kind, so the action below empties the very
        // list that is being fired.
        ASSERT_EQ(manager->insert_event_ipt(kEventIPTAll, event(s), OnEvent), 1);
    }
    g_action = [&](IPTManager* m, int) { m->remove_event_ipt(kEventIPTAll); };
    manager->notify_event_ipt_handlers(kEventIPTCoreHalted);
    EXPECT_EQ(g_calls.size(), 1u);
    // Masked, because the surviving about-to-execute subscriber still sets its own bit.
    EXPECT_EQ(manager->active_kinds() & IPTManager::kEventActive, 0u);
}

TEST_F(IPTManagerTest, CallbackRemovingItselfWhileFiringRunsOnceAndTheOthersGoOn) {
    auto end = [](int s) { return ObjectAt<HandleEndInstructionExecutionObj__>(s); };
    for (int s = 0; s < 3; ++s) {
        ASSERT_EQ(manager->insert_end_instruction_execution_ipt(end(s), OnEnd), 1);
    }
    g_action = [&](IPTManager* m, int slot) {
        if (slot == 1) {
            // The entry is removed while its own callback is still running, so the firing must be
            // able to go on to the rest without relying on it.
            m->remove_end_instruction_execution_ipt(end(1), OnEnd);
        }
    };
    manager->notify_end_instruction_execution_ipt_handlers(8, 1);
    manager->notify_end_instruction_execution_ipt_handlers(8, 1);
    // Two firings: slots 0 and 2 appear in both, slot 1 only in the first, which makes five calls.
    EXPECT_EQ(TakeCalls(), (Strings{"0 end 8 1", "0 end 8 1", "1 end 8 1", "2 end 8 1", "2 end 8 1"}));
}

TEST_F(IPTManagerTest, WorksWithoutACore) {
    // Without a core there is nowhere to send removal requests, so the manager must skip them and
    // still keep its subscriptions and bits correct.
    manager->set_translation_removal(nullptr);
    // This insertion would ask for one translation to be removed; inserting and removing the
    // end-instruction subscriber would ask for all of them.
    EXPECT_EQ(manager->insert_about_to_execute_instruction_ipt(4, nullptr, OnAboutToExecute), 1);
    EXPECT_EQ(manager->insert_end_instruction_execution_ipt(nullptr, OnEnd), 1);
    EXPECT_EQ(manager->remove_end_instruction_execution_ipt(), 1);
    EXPECT_EQ(manager->active_kinds(), IPTManager::kAboutToExecuteActive);
}

} // namespace
} // namespace kestro::ipt
