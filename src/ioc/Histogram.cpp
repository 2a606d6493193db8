/*
 * Keeps values by index, and in MultiHistogram whole histograms by an outer index. Both take
 * elements from a free list that is refilled one array at a time, and the arrays own the elements,
 * so pointers handed out stay valid until the histogram is destroyed. Clearing sets values to zero
 * but returns nothing to the free list. Where MultiHistogram calls into its histograms it already
 * holds its own mutex, so the lock order is outer first, then inner.
 */
#include "ioc/Histogram.h"

#include <algorithm>

#include "util/Allocation.h"

namespace kestro::util {

namespace {

// Every refill must yield at least one element, or taking from an empty pool would fail.
uint32_t UsableChunk(uint32_t pool_chunk) {
    return pool_chunk == 0 ? 1 : pool_chunk;
}

} // namespace

std::string HistogramEntry::to_string() const {
    return "[" + std::to_string(index) + ": " + std::to_string(value) + "]";
}

// Index -1 stands until MultiHistogram::new_histogram assigns an outer index.
Histogram::Histogram(const char* name, uint32_t pool_chunk) : index(-1), pool_chunk(UsableChunk(pool_chunk)) {
    ioc::CopyItemName(this->name, name);
}

// Array elements need a default constructor; MultiHistogram allocates its histograms in arrays and
// names them when they are handed out.
Histogram::Histogram() : Histogram("", kDefaultPoolChunk) {}

Histogram::~Histogram() {
    // The other containers only point into these arrays, so freeing the chunks releases every
    // entry, used or free.
    for (HistogramEntry* chunk : entry_chunks) {
        delete[] chunk;
    }
}

// Entries keep their indices, so to_string still lists them afterwards, with value 0.
void Histogram::clear() {
    concurrent::ScopedLock lock(mutex);
    for (HistogramEntry* entry : entries) {
        entry->value = 0;
    }
}

uint64_t Histogram::get_total() const {
    concurrent::ScopedLock lock(mutex);
    uint64_t total = 0;
    for (const HistogramEntry* entry : entries) {
        total += entry->value;
    }
    return total;
}

void Histogram::set_name(const char* name) {
    ioc::CopyItemName(this->name, name);
}

std::string Histogram::to_string() const {
    std::string text = "[HIST:";
    text += name;
    text += "]";
    concurrent::ScopedLock lock(mutex);
    // value_of is already in ascending index order.
    for (const auto& [entry_index, value] : value_of) {
        HistogramEntry entry;
        entry.index = entry_index;
        entry.value = *value;
        text += "\n\t";
        text += entry.to_string();
    }
    return text;
}

// Touches the pool without locking; new_histogram_entry calls it with the mutex held. Entries are
// taken from the back, so the last of a chunk is used first.
void Histogram::refill_historgram_allocation_pool() {
    const uint32_t count = UsableChunk(pool_chunk);
    HistogramEntry* chunk = NewArray<HistogramEntry>(count);
    entry_chunks.push_back(chunk);
    for (uint32_t i = 0; i < count; ++i) {
        free_entries.push_back(&chunk[i]);
    }
}

HistogramEntry* Histogram::new_histogram_entry(uint32_t index) {
    concurrent::ScopedLock lock(mutex);
    // A second entry for one index would be counted by get_total and printed while lookups
    // reach only the newer one; keep the entry the index already has.
    if (value_of.find(index) != value_of.end()) {
        // value_of leads to the value, not to its entry, hence the scan. Both containers are
        // filled under the same lock, so an index found in one has its entry in the other and the
        // result can be dereferenced.
        auto existing = std::find_if(entries.begin(), entries.end(),
                                     [index](const HistogramEntry* entry) { return entry->index == index; });
        return *existing;
    }
    if (free_entries.empty()) {
        refill_historgram_allocation_pool();
    }
    HistogramEntry* entry = free_entries.back();
    free_entries.pop_back();
    entry->index = index;
    entries.insert(entry);
    // Points straight at the entry's value, so a change made through the entry shows up in lookups
    // and to_string without updating the map.
    value_of[index] = &entry->value;
    return entry;
}

MultiHistogram::MultiHistogram(const char* name, uint32_t pool_chunk) : pool_chunk(UsableChunk(pool_chunk)) {
    ioc::CopyItemName(this->name, name);
}

MultiHistogram::~MultiHistogram() {
    // delete[] destroys the histograms of each array from the last to the first.
    for (Histogram* chunk : histogram_chunks) {
        delete[] chunk;
    }
}

bool MultiHistogram::index_exists_in_histogram(uint32_t outer, uint32_t index) const {
    auto found = histogram_of.find(outer);
    return found != histogram_of.end() && found->second->index_exists(index);
}

void MultiHistogram::clear() {
    concurrent::ScopedLock lock(mutex);
    for (Histogram* histogram : histograms) {
        // Takes the histogram's mutex while this one is held. Code holding a histogram's mutex
        // must therefore not call a locking method here, or the two could deadlock.
        histogram->clear();
    }
}

std::string MultiHistogram::to_string() const {
    std::string text = "[MULTIHIST:";
    text += name;
    text += "]";
    concurrent::ScopedLock lock(mutex);
    for (const auto& [outer, histogram] : histogram_of) {
        text += "\n\t[IDX:";
        text += std::to_string(outer);
        text += "]";
        // Continues the same line, since the histogram's text starts with its own name: outer
        // index 3 gives "[IDX:3][HIST:multihistogram.entry]", followed by its entries.
        text += histogram->to_string();
    }
    return text;
}

void MultiHistogram::refill_historgram_allocation_pool() {
    const uint32_t count = UsableChunk(pool_chunk);
    // pool_chunk counts histograms here; the histograms themselves are built with the default
    // chunk size for their entries.
    Histogram* chunk = NewArray<Histogram>(count);
    histogram_chunks.push_back(chunk);
    for (uint32_t i = 0; i < count; ++i) {
        free_histograms.push_back(&chunk[i]);
    }
}

// Asking again for the same outer index returns the histogram it already has, with its values
// untouched.
Histogram* MultiHistogram::new_histogram(uint32_t outer) {
    concurrent::ScopedLock lock(mutex);
    auto found = histogram_of.find(outer);
    if (found != histogram_of.end()) {
        return found->second;
    }
    if (free_histograms.empty()) {
        refill_historgram_allocation_pool();
    }
    Histogram* histogram = free_histograms.back();
    free_histograms.pop_back();
    histogram->index = static_cast<int32_t>(outer);
    // Every inner histogram gets this same name, so only the index tells them apart.
    histogram->set_name("multihistogram.entry");
    histograms.insert(histogram);
    histogram_of[outer] = histogram;
    return histogram;
}

} // namespace kestro::util
