/*
 * Creates registry items from a type number. Types whose classes are known here are constructed
 * directly, while three others go through creator functions that SetCreator stores in a table.
 * That table has no lock, so creators must be installed before other threads start creating items.
 * An unknown type, or one whose creator is not set, gives nullptr.
 */
#include "ioc/Context.h"
#include "ioc/Counter.h"
#include "ioc/Histogram.h"
#include "log/Logger.h"
#include "util/Assertion.h"

namespace kestro::ioc {

namespace {

// Creators of the item types whose classes live above the registry.
ContextItemInterfaceFactory::Creator& CreatorOf(int type) {
    // Entries start out null, meaning no creator. The index is not checked here, so callers must
    // restrict the type first, as SetCreator does with settable and create with its case labels.
    static ContextItemInterfaceFactory::Creator creators[ContextItemInterface::kTypeCount] = {};
    return creators[type];
}

// The fatal line of a processor request names this file and a fixed line.
constexpr const char* kFactorySource = "src/ioc/ContextItemInterfaceFactory.cpp";
constexpr int kProcessorRequestLine = 58;
// Number of elements a histogram's pool gains at each refill.
constexpr int kHistogramPoolChunk = 64;

} // namespace

bool ContextItemInterfaceFactory::SetCreator(int type, Creator creator) {
    bool settable = type == ContextItemInterface::kTypePerformanceCounters ||
                    type == ContextItemInterface::kTypeIPTManager ||
                    type == ContextItemInterface::kTypeZornIntContext;
    // settable is tested first because it keeps CreatorOf within the table. The first creator for
    // a type stays; later attempts return false.
    if (!settable || creator == nullptr || CreatorOf(type) != nullptr) {
        return false;
    }
    CreatorOf(type) = creator;
    return true;
}

ContextItemInterface* ContextItemInterfaceFactory::create(Context* context, int type, const char* name) {
    switch (type) {
    case ContextItemInterface::kTypeCounter:
        return new util::Counter(name);
    case ContextItemInterface::kTypeCounter64:
        return new util::Counter64(name);
    case ContextItemInterface::kTypeCounterTimer:
        return new util::CounterTimer(name);
    case ContextItemInterface::kTypeHistogram:
        return new util::Histogram(name, kHistogramPoolChunk);
    case ContextItemInterface::kTypeMultiHistogram:
        return new util::MultiHistogram(name, kHistogramPoolChunk);
    case ContextItemInterface::kTypeLogger:
        return new log::Logger(name);
    case ContextItemInterface::kTypeProcessor:
        Assertion{kFactorySource, kProcessorRequestLine}.Fail(
            "UNIMPLEMENTED CODE: %s",
            "[ContextItemInterfaceFactory] Context instantiation of Processor is not supported yet!");
    case ContextItemInterface::kTypePerformanceCounters:
    case ContextItemInterface::kTypeIPTManager:
    case ContextItemInterface::kTypeZornIntContext: {
        Creator creator = CreatorOf(type);
        // Context::create_item hands a null result on to its caller without registering anything.
        return creator != nullptr ? creator(context, name) : nullptr;
    }
    default:
        return nullptr;
    }
}

} // namespace kestro::ioc
