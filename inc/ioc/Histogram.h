#ifndef KESTRO_IOC_HISTOGRAM_H
#define KESTRO_IOC_HISTOGRAM_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ioc/Context.h"
#include "util/Assertion.h"
#include "util/Thread.h"

namespace kestro::util {

// One counted index of a histogram.
struct HistogramEntry {
    uint32_t index = 0;
    uint32_t value = 0;

    // "[index: value]" in decimal.
    std::string to_string() const;
};

// Entries by index, ascending.
struct HistogramEntryComparator {
    bool operator()(const HistogramEntry* a, const HistogramEntry* b) const { return a->index < b->index; }
};

// Entries by value, descending.
struct HistogramEntryValueComparator {
    bool operator()(const HistogramEntry* a, const HistogramEntry* b) const { return a->value > b->value; }
};

// Counts events per 32-bit index (item type 4). Filled on hot paths: entries come from pools
// allocated `pool_chunk` at a time and are never freed before the histogram dies. Only entry
// creation takes the mutex, so one thread at a time fills a histogram.
class Histogram : public ioc::ContextItemInterface {
public:
    static constexpr uint32_t kDefaultPoolChunk = 64;

    // A pool_chunk of 0 is taken as 1, so that every refill yields an entry.
    Histogram(const char* name, uint32_t pool_chunk);
    Histogram();
    ~Histogram() override;
    Histogram(const Histogram&) = delete;
    Histogram& operator=(const Histogram&) = delete;

    const char* get_name() const override { return name; }
    Type get_type() const override { return kTypeHistogram; }

    // These create the entry, with value 0, when the index has none.
    void inc(uint32_t index) { *value_slot(index) += 1; }
    void inc(uint32_t index, uint32_t amount) { *value_slot(index) += amount; }
    void set_value_at_index(uint32_t index, uint32_t value) { *value_slot(index) = value; }
    uint32_t get_value_at_index(uint32_t index) { return *value_slot(index); }
    uint32_t* get_value_ptr_at_index(uint32_t index) { return value_slot(index); }

    // Creates nothing.
    bool index_exists(uint32_t index) const { return value_of.find(index) != value_of.end(); }
    // Zeroes every value; the entries stay.
    void clear();
    uint64_t get_total() const;
    void set_name(const char* name);
    // "[HIST:name]" then "\n\t[index: value]" per entry in ascending index order.
    std::string to_string() const;

    // Allocates one array of pool_chunk zeroed entries and queues them as free.
    void refill_historgram_allocation_pool();
    // The entry of `index`, taken from the pool; an index that already has an entry keeps it.
    HistogramEntry* new_histogram_entry(uint32_t index);

    // The outer index when the histogram belongs to a multi-histogram, else -1.
    int32_t index;
    char name[256];
    uint32_t pool_chunk;
    std::set<HistogramEntry*> entries;
    std::map<uint32_t, uint32_t*> value_of;
    std::deque<HistogramEntry*> free_entries;
    std::deque<HistogramEntry*> entry_chunks;
    mutable concurrent::Mutex mutex;

private:
    uint32_t* value_slot(uint32_t index) {
        auto found = value_of.find(index);
        return found != value_of.end() ? found->second : &new_histogram_entry(index)->value;
    }
};

// Histograms by outer index, ascending (unsigned comparison).
struct HistogramComparator {
    bool operator()(const Histogram* a, const Histogram* b) const {
        return static_cast<uint32_t>(a->index) < static_cast<uint32_t>(b->index);
    }
};

// One histogram per outer index (item type 5), pooled like the entries of a histogram.
class MultiHistogram : public ioc::ContextItemInterface {
public:
    // A pool_chunk of 0 is taken as 1, so that every refill yields a histogram.
    MultiHistogram(const char* name, uint32_t pool_chunk);
    ~MultiHistogram() override;
    MultiHistogram(const MultiHistogram&) = delete;
    MultiHistogram& operator=(const MultiHistogram&) = delete;

    const char* get_name() const override { return name; }
    Type get_type() const override { return kTypeMultiHistogram; }

    // These create the histogram of `outer` when absent.
    void inc(uint32_t outer, uint32_t index) { get_hist_ptr_at_index(outer)->inc(index); }
    void inc(uint32_t outer, uint32_t index, uint32_t amount) {
        get_hist_ptr_at_index(outer)->inc(index, amount);
    }
    Histogram* get_hist_ptr_at_index(uint32_t outer) {
        auto found = histogram_of.find(outer);
        return found != histogram_of.end() ? found->second : new_histogram(outer);
    }

    // These create nothing.
    bool index_exists(uint32_t outer) const { return histogram_of.find(outer) != histogram_of.end(); }
    bool index_exists_in_histogram(uint32_t outer, uint32_t index) const;

    void clear();
    // "[MULTIHIST:name]" then, per histogram in ascending outer index, "\n\t[IDX:outer]"
    // followed by the histogram's text.
    std::string to_string() const;

    // Allocates one array of pool_chunk default histograms and queues them as free.
    void refill_historgram_allocation_pool();
    // The histogram of `outer`, taken from the pool; an outer index that already has one
    // keeps it.
    Histogram* new_histogram(uint32_t outer);

    char name[256];
    uint32_t pool_chunk;
    std::set<Histogram*> histograms;
    std::map<uint32_t, Histogram*> histogram_of;
    std::deque<Histogram*> free_histograms;
    std::deque<Histogram*> histogram_chunks;
    mutable concurrent::Mutex mutex;
};

// Iterators over a snapshot taken at construction: entries created later are not visited,
// values are read live. Copying an iterator takes a fresh snapshot of the same owner and starts
// at its beginning. A null owner gives an empty iterator; dereferencing at the end is fatal.
template <typename Owner, typename Element, std::set<Element*> Owner::*kPool, typename Order>
class SnapshotIter {
public:
    explicit SnapshotIter(Owner* owner) : owner_(owner) {
        if (owner_ == nullptr) {
            return;
        }
        // The pool only grows under the owner's mutex.
        concurrent::ScopedLock lock(owner_->mutex);
        const std::set<Element*>& pool = owner_->*kPool;
        snapshot_.assign(pool.begin(), pool.end());
        std::sort(snapshot_.begin(), snapshot_.end(), Order());
    }
    explicit SnapshotIter(Owner& owner) : SnapshotIter(&owner) {}
    SnapshotIter(const SnapshotIter& other) : SnapshotIter(other.owner_) {}
    SnapshotIter& operator=(const SnapshotIter&) = delete;

    SnapshotIter& operator++() {
        if (!is_end()) {
            ++position_;
        }
        return *this;
    }
    Element& operator*() const {
        if (is_end()) {
            KESTRO_UNREACHABLE_MSG("histogram iterator dereferenced at its end");
        }
        return *snapshot_[position_];
    }
    bool is_end() const { return position_ >= snapshot_.size(); }
    bool is_begin() const { return position_ == 0; }

private:
    Owner* owner_;
    std::vector<Element*> snapshot_;
    size_t position_ = 0;
};

// The entries of a histogram in ascending index order.
using HistogramIter = SnapshotIter<Histogram, HistogramEntry, &Histogram::entries, HistogramEntryComparator>;
// The entries of a histogram in descending value order; equal values come in no defined order.
using SortedHistogramValueIter =
    SnapshotIter<Histogram, HistogramEntry, &Histogram::entries, HistogramEntryValueComparator>;
// The histograms of a multi-histogram in ascending outer index.
using MultiHistogramIter =
    SnapshotIter<MultiHistogram, Histogram, &MultiHistogram::histograms, HistogramComparator>;

} // namespace kestro::util

#endif
