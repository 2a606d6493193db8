/*
 * Checks how contexts form a tree, how each one registers named items and in what order everything
 * is torn down. Most tests build a context without a parent, obtain items through create_item or
 * hand over their own through register_item, and look them up with get_item. Destruction order is
 * observed through a journal vector that outlives the context: a JournalItem appends its name as
 * it dies, so deleting the context writes the order down. A context owns the items it accepted and
 * the children it made, so a test that deletes the parent must not delete those as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioc/Context.h"
#include "ioc/Counter.h"
#include "log/Logger.h"

namespace context_test {
namespace {

using kestro::ioc::Context;
using kestro::ioc::ContextItemId;
using kestro::ioc::ContextItemInterface;

// An item that records its destruction in a shared journal.
class JournalItem : public ContextItemInterface {
public:
    // The name is copied but the journal is only borrowed, so the vector must outlive the item;
    // the tests declare it before the context.
    JournalItem(const char* name, std::vector<std::string>* journal) : name_(name), journal_(journal) {}
    ~JournalItem() override { journal_->push_back(name_); }
    const char* get_name() const override { return name_.c_str(); }
    // Reports a counter type without being a Counter, which is enough here because these tests
    // look only at names and pointers.
    Type get_type() const override { return kTypeCounter; }

private:
    std::string name_;
    std::vector<std::string>* journal_;
};

TEST(ContextTest, GlobalContextIsBuiltOnce) {
    Context* global = Context::Global();
    EXPECT_EQ(global, Context::GlobalPtr());
    EXPECT_EQ(global->level(), Context::kGlobal);
    EXPECT_EQ(global->id(), 0u);
    EXPECT_STREQ(global->name(), "Global Context");
    EXPECT_EQ(global->parent(), nullptr);
}

// The registry is per context: asking twice for the same type and name in one context gives the
// same object, while the same request in a sibling builds a separate one.
TEST(ContextTest, CreateItemIsIdempotentPerContext) {
    Context system(nullptr, Context::kSystem, 0, Context::kNSystem);
    Context other(nullptr, Context::kSystem, 1, Context::kNSystem);
    ContextItemInterface* first =
        system.create_item(ContextItemInterface::kTypeCounterTimer, ContextItemId::kExecutionTime);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->get_type(), ContextItemInterface::kTypeCounterTimer);
    EXPECT_EQ(system.create_item(ContextItemInterface::kTypeCounterTimer, ContextItemId::kExecutionTime),
              first);
    EXPECT_EQ(system.get_item(ContextItemId::kExecutionTime), first);
    ContextItemInterface* second =
        other.create_item(ContextItemInterface::kTypeCounterTimer, ContextItemId::kExecutionTime);
    EXPECT_NE(second, first);
}

TEST(ContextTest, ItemFactoryBuildsEachFoundationType) {
    struct Row {
        int type;
        const char* name;
    };
    // All rows share one context, so their names must differ; a repeated name would meet the item
    // already registered.
    const Row rows[] = {
        {ContextItemInterface::kTypeCounter, "counter.a"},
        {ContextItemInterface::kTypeCounter64, "counter64.a"},
        {ContextItemInterface::kTypeCounterTimer, ContextItemId::kHostlinkTime},
        {ContextItemInterface::kTypeHistogram, ContextItemId::kPcFrequencyHistogram},
        {ContextItemInterface::kTypeMultiHistogram, ContextItemId::kCallGraphMultiHistogram},
        {ContextItemInterface::kTypeLogger, ContextItemId::kLogger},
    };
    Context context(nullptr, Context::kModule, 0, Context::kNModule);
    for (const Row& row : rows) {
        ContextItemInterface* item = context.create_item(row.type, row.name);
        ASSERT_NE(item, nullptr) << row.name;
        EXPECT_EQ(item->get_type(), row.type) << row.name;
        EXPECT_STREQ(item->get_name(), row.name);
    }
}

TEST(ContextTest, UnknownTypeYieldsNullAndRegistersNothing) {
    Context context(nullptr, Context::kModule, 0, Context::kNModule);
    // Neither 10 nor -1 has a creator. The lookup afterwards shows that a failed creation leaves
    // no empty entry under the name.
    EXPECT_EQ(context.create_item(10, "x"), nullptr);
    EXPECT_EQ(context.create_item(-1, "x"), nullptr);
    EXPECT_EQ(context.get_item("x"), nullptr);
}

TEST(ContextDeathTest, ProcessorItemCannotBeBuiltByTheRegistry) {
    Context context(nullptr, Context::kProcessor, 0, Context::kNProcessor);
    // The statement runs in a child process, so this context survives it. The pattern holds the
    // source path and line of the failing check, so moving that line in the factory means changing
    // the number here too.
    EXPECT_DEATH(
        context.create_item(ContextItemInterface::kTypeProcessor, ContextItemId::kProcessor),
        "^src/ioc/ContextItemInterfaceFactory.cpp:58: error: UNIMPLEMENTED CODE: "
        "\\[ContextItemInterfaceFactory\\] Context instantiation of Processor is not supported yet!\n$");
}

TEST(ContextTest, RegisterItemRefusesNullAndDuplicateNames) {
    std::vector<std::string> journal;
    // Heap allocation lets the test end the context's life at a chosen point and read the journal
    // afterwards.
    auto* context = new Context(nullptr, Context::kProcessor, 0, Context::kNProcessor);
    auto* first = new JournalItem(ContextItemId::kProcessor, &journal);
    auto* second = new JournalItem(ContextItemId::kProcessor, &journal);
    EXPECT_EQ(context->register_item(nullptr), nullptr);
    EXPECT_EQ(context->register_item(first), first);
    EXPECT_EQ(context->register_item(second), nullptr);
    EXPECT_EQ(context->get_item(ContextItemId::kProcessor), first);
    delete context;
    // One entry only: both items carry the same name, but the refused one is still alive at this
    // point.
    EXPECT_EQ(journal, std::vector<std::string>{ContextItemId::kProcessor});
    delete second; // refused, so still ours
}

TEST(ContextTest, ItemsDieInReverseOrderOfRegistration) {
    std::vector<std::string> journal;
    auto* context = new Context(nullptr, Context::kProcessor, 0, Context::kNProcessor);
    // Names chosen so that name order differs from registration order.
    context->register_item(new JournalItem("b", &journal));
    context->register_item(new JournalItem("c", &journal));
    context->register_item(new JournalItem("a", &journal));
    delete context;
    // Registered as b, c, a, so unwinding the registrations gives a, c, b.
    EXPECT_EQ(journal, (std::vector<std::string>{"a", "c", "b"}));
}

TEST(ContextTest, ChildrenDieFirstSmallestIdFirstThenOwnItems) {
    std::vector<std::string> journal;
    auto* module = new Context(nullptr, Context::kModule, 0, Context::kNModule);
    module->register_item(new JournalItem("module-item", &journal));
    Context* core2 = module->create_context(2, Context::kNProcessor);
    Context* core0 = module->create_context(0, Context::kNProcessor);
    // An id already in use hands back the existing child, so a parent never holds two children
    // with id 2.
    EXPECT_EQ(module->create_context(2, "ignored"), core2);
    EXPECT_EQ(core0->level(), Context::kProcessor);
    EXPECT_EQ(core0->parent(), module);
    core2->register_item(new JournalItem("core2-item", &journal));
    core0->register_item(new JournalItem("core0-item", &journal));
    delete module;
    // Child 2 was created and filled before child 0, yet child 0 goes first. The module's own item
    // comes last although it was registered before either child existed.
    EXPECT_EQ(journal, (std::vector<std::string>{"core0-item", "core2-item", "module-item"}));
}

TEST(ContextTest, DestroyedChildLeavesItsParent) {
    Context module(nullptr, Context::kModule, 0, Context::kNModule);
    Context* core = module.create_context(1, Context::kNProcessor);
    EXPECT_EQ(module.get_context(1), core);
    // A child may be deleted directly. It has to take itself out of the parent's children, or the
    // module would delete it a second time at the end of the scope.
    delete core;
    EXPECT_EQ(module.get_context(1), nullptr);
    EXPECT_TRUE(module.children().empty());
}

TEST(ContextTest, LongNamesAreCutTo255Characters) {
    std::string name(300, 'n');
    Context context(nullptr, Context::kSystem, 0, name.c_str());
    // Of 300 characters the last 45 are dropped. The same limit holds for the item name below.
    EXPECT_EQ(std::string(context.name()), std::string(255, 'n'));
    ContextItemInterface* counter = context.create_item(ContextItemInterface::kTypeCounter, name.c_str());
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(std::string(counter->get_name()), std::string(255, 'n'));
}

TEST(ContextTest, ExtensionCreatorsAreInstalledOnceForTheirTypesOnly) {
    using kestro::ioc::ContextItemInterfaceFactory;
    // The unary plus turns the captureless lambda into a plain function pointer.
    auto creator =
        +[](Context*, const char* name) -> ContextItemInterface* { return new kestro::util::Counter(name); };
    // All three requests are refused: a type the factory already builds, the processor type, and a
    // number that is no extension type.
    EXPECT_FALSE(ContextItemInterfaceFactory::SetCreator(ContextItemInterface::kTypeCounter, creator));
    EXPECT_FALSE(ContextItemInterfaceFactory::SetCreator(ContextItemInterface::kTypeProcessor, creator));
    EXPECT_FALSE(ContextItemInterfaceFactory::SetCreator(42, creator));
}

} // namespace

} // namespace context_test
