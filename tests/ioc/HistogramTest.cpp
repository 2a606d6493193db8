/*
 * Checks the sparse histogram, its iterators and the two-level histogram keyed by an outer and an
 * inner index. An index seen for the first time takes an entry from a free list, and an empty free
 * list is refilled by allocating one array of pool_chunk entries. The tests compare these public
 * containers with the text form and with iteration, both of which go in index order. The two-level
 * form pools whole histograms in the same way. An iterator fixes its list of indices when it is
 * built but reads values at the moment of dereferencing.
 */
#include "ioc/Histogram.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::util {
namespace {

// Takes the iterator by value. Copying one starts a fresh snapshot at the beginning, so passing a
// named iterator lists everything present now, whatever its position, and leaves the caller's
// iterator where it was.
std::vector<uint32_t> Indices(HistogramIter it) {
    std::vector<uint32_t> result;
    for (; !it.is_end(); ++it) {
        result.push_back((*it).index);
    }
    return result;
}

TEST(HistogramTest, EntryTextAndDefaults) {
    HistogramEntry entry;
    EXPECT_EQ(entry.to_string(), "[0: 0]");
    entry.index = 3;
    entry.value = 4294967295u;
    EXPECT_EQ(entry.to_string(), "[3: 4294967295]");

    Histogram histogram;
    EXPECT_STREQ(histogram.get_name(), "");
    // A histogram standing alone keeps -1 here; one inside a MultiHistogram holds its outer index
    // in this field.
    EXPECT_EQ(histogram.index, -1);
    EXPECT_EQ(histogram.pool_chunk, 64u);
    EXPECT_EQ(histogram.get_type(), ioc::ContextItemInterface::kTypeHistogram);
    EXPECT_EQ(histogram.to_string(), "[HIST:]");
}

TEST(HistogramTest, AccessorsCreateAbsentEntriesWithValueZero) {
    Histogram histogram("h", 64);
    EXPECT_FALSE(histogram.index_exists(10));
    // Reading an absent index is not a pure query: it creates the entry with value 0. Only
    // index_exists leaves the histogram unchanged.
    EXPECT_EQ(histogram.get_value_at_index(10), 0u);
    EXPECT_TRUE(histogram.index_exists(10));

    histogram.inc(11);
    histogram.inc(11);
    histogram.inc(12, 40);
    histogram.set_value_at_index(13, 9);
    *histogram.get_value_ptr_at_index(12) += 2;
    *histogram.get_value_ptr_at_index(14) += 5;
    EXPECT_EQ(histogram.get_value_at_index(11), 2u);
    // 40 from inc plus 2 through the pointer.
    EXPECT_EQ(histogram.get_value_at_index(12), 42u);
    EXPECT_EQ(histogram.get_value_at_index(13), 9u);
    EXPECT_EQ(histogram.get_value_at_index(14), 5u);
    // Indices 10 to 14, counting 10, which exists only because it was read.
    EXPECT_EQ(histogram.entries.size(), 5u);
    EXPECT_EQ(histogram.value_of.size(), 5u);
}

TEST(HistogramTest, PrintsAndIteratesInIndexOrderAndSortsByValue) {
    Histogram histogram("h", 64);
    // Inserted out of order, so the ascending 2, 4, 9 below comes from the histogram and not from
    // the calls.
    histogram.set_value_at_index(9, 1);
    histogram.set_value_at_index(2, 5);
    histogram.set_value_at_index(4, 5);
    EXPECT_EQ(histogram.to_string(), "[HIST:h]\n\t[2: 5]\n\t[4: 5]\n\t[9: 1]");

    HistogramIter it(histogram);
    EXPECT_TRUE(it.is_begin());
    EXPECT_EQ(Indices(HistogramIter(&histogram)), (std::vector<uint32_t>{2, 4, 9}));

    std::vector<uint32_t> values;
    std::vector<uint32_t> indices;
    for (SortedHistogramValueIter sorted(histogram); !sorted.is_end(); ++sorted) {
        values.push_back((*sorted).value);
        indices.push_back((*sorted).index);
    }
    EXPECT_EQ(values, (std::vector<uint32_t>{5, 5, 1}));
    // The two 5s may come in either order.
    EXPECT_EQ(indices[0] + indices[1], 6u);
    EXPECT_EQ(indices[2], 9u);

    // Clearing zeroes the values but keeps the indices, so the text still lists all three entries.
    histogram.clear();
    EXPECT_EQ(histogram.to_string(), "[HIST:h]\n\t[2: 0]\n\t[4: 0]\n\t[9: 0]");
    EXPECT_EQ(histogram.get_total(), 0u);
}

TEST(HistogramTest, IteratorsSnapshotAndCopiesTakeAFreshOne) {
    Histogram histogram("h", 64);
    histogram.inc(5);
    // The snapshot holds index 5 alone; index 1, added next, stays invisible to this iterator.
    HistogramIter it(histogram);
    histogram.inc(1);
    // Values are live, membership is the snapshot's.
    histogram.inc(5, 6);
    // 1 from before the snapshot plus 6 from after it.
    EXPECT_EQ((*it).value, 7u);
    ++it;
    EXPECT_TRUE(it.is_end());
    EXPECT_FALSE(it.is_begin());
    // Advancing at the end is harmless and stays at the end.
    ++it;
    EXPECT_TRUE(it.is_end());

    // The source stands at its end, but the copy begins again and picks up index 1 as well.
    HistogramIter copy(it);
    EXPECT_TRUE(copy.is_begin());
    EXPECT_EQ(Indices(copy), (std::vector<uint32_t>{1, 5}));

    Histogram empty;
    HistogramIter none(empty);
    // With nothing to visit, the beginning and the end coincide.
    EXPECT_TRUE(none.is_begin());
    EXPECT_TRUE(none.is_end());
    HistogramIter null_owner(static_cast<Histogram*>(nullptr));
    EXPECT_TRUE(null_owner.is_end());
}

TEST(HistogramDeathTest, DereferenceAtEndIsFatal) {
    Histogram histogram;
    HistogramIter it(histogram);
    // The cast to void only discards the result; the dereference itself must abort.
    EXPECT_DEATH((void)*it, "UNREACHABLE CODE: histogram iterator dereferenced at its end");
}

TEST(HistogramTest, TotalIsExactBeyond32Bits) {
    Histogram histogram("h", 64);
    histogram.set_value_at_index(1, UINT32_MAX);
    histogram.set_value_at_index(2, UINT32_MAX);
    histogram.inc(3, 2);
    // Twice 4294967295 plus 2 is 8589934592, which a 32-bit sum would wrap to 0.
    EXPECT_EQ(histogram.get_total(), uint64_t{1} << 33);
}

TEST(HistogramTest, PoolAllocatesOneChunkPerPoolChunkNewIndices) {
    struct Case {
        uint32_t pool_chunk;
        uint32_t new_indices;
        uint32_t usable_chunk;
        size_t chunks;
    };
    // Each row gives the requested chunk size, the number of new indices, the size in use and the
    // arrays expected. A request of 0 is raised to 1, and no array exists until the first index
    // arrives. With 64 and 65, two arrays give 128 entries, of which 63 stay free.
    const Case cases[] = {
        {64, 64, 64, 1}, {64, 65, 64, 2}, {64, 129, 64, 3}, {1, 3, 1, 3}, {0, 2, 1, 2}, {7, 0, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chunk " << c.pool_chunk << ", indices " << c.new_indices);
        Histogram histogram("h", c.pool_chunk);
        EXPECT_EQ(histogram.pool_chunk, c.usable_chunk);
        for (uint32_t i = 0; i < c.new_indices; ++i) {
            // Steps of 3 keep the index different from the entry's position in the pool.
            histogram.inc(i * 3);
            histogram.inc(i * 3); // a known index takes nothing from the pool
        }
        EXPECT_EQ(histogram.entry_chunks.size(), c.chunks);
        EXPECT_EQ(histogram.entries.size(), c.new_indices);
        EXPECT_EQ(histogram.free_entries.size(), c.chunks * c.usable_chunk - c.new_indices);
        EXPECT_EQ(histogram.get_total(), 2u * c.new_indices);
    }
}

TEST(HistogramTest, PoolHandsOutTheNewestArrayFromItsEnd) {
    Histogram histogram("h", 4);
    // With chunks of 4, the first entry handed out is slot 3 and the next is slot 2.
    HistogramEntry* first = histogram.new_histogram_entry(100);
    ASSERT_EQ(histogram.entry_chunks.size(), 1u);
    EXPECT_EQ(first, &histogram.entry_chunks[0][3]);
    EXPECT_EQ(histogram.new_histogram_entry(101), &histogram.entry_chunks[0][2]);
    // value_of stores a pointer into the entry array, so an array must stay where it is for as
    // long as the histogram uses it.
    EXPECT_EQ(histogram.value_of.at(100), &first->value);
    EXPECT_EQ(first->index, 100u);
}

TEST(HistogramTest, NewEntryForAKnownIndexKeepsTheExistingOne) {
    Histogram histogram("h", 64);
    histogram.set_value_at_index(8, 3);
    // Returns the entry in place with its 3 intact; a fresh one would lose the count or list index
    // 8 twice.
    HistogramEntry* entry = histogram.new_histogram_entry(8);
    EXPECT_EQ(entry->index, 8u);
    EXPECT_EQ(entry->value, 3u);
    EXPECT_EQ(histogram.entries.size(), 1u);
    EXPECT_EQ(histogram.get_total(), 3u);
    EXPECT_EQ(histogram.to_string(), "[HIST:h]\n\t[8: 3]");
}

TEST(HistogramTest, SetNameCutsTo255) {
    Histogram histogram("h", 64);
    histogram.set_name(std::string(300, 'x').c_str());
    EXPECT_EQ(std::string(histogram.get_name()), std::string(255, 'x'));
    histogram.set_name(nullptr);
    EXPECT_STREQ(histogram.get_name(), "");
}

TEST(MultiHistogramTest, TextFormNamesEachHistogramByItsOuterIndex) {
    MultiHistogram multi("mh", 64);
    EXPECT_EQ(multi.get_type(), ioc::ContextItemInterface::kTypeMultiHistogram);
    EXPECT_EQ(multi.to_string(), "[MULTIHIST:mh]");
    // The arguments are outer index, inner index and amount, the last being 1 by default. Inner
    // index 3 therefore reaches 9 + 1 = 10.
    multi.inc(5, 7, 2);
    multi.inc(5, 3, 9);
    multi.inc(5, 3);
    EXPECT_EQ(multi.to_string(), "[MULTIHIST:mh]\n\t[IDX:5][HIST:multihistogram.entry]\n\t[3: 10]\n\t[7: 2]");

    Histogram* inner = multi.get_hist_ptr_at_index(5);
    EXPECT_EQ(inner->index, 5);
    EXPECT_STREQ(inner->get_name(), "multihistogram.entry");
    EXPECT_EQ(multi.histograms.size(), 1u);
}

TEST(MultiHistogramTest, OuterIndicesAreOrderedUnsigned) {
    MultiHistogram multi("mh", 64);
    // As a signed 32-bit number this would be negative and sort before 2.
    multi.inc(0x80000000u, 1);
    multi.inc(2, 1);
    EXPECT_EQ(multi.to_string(), "[MULTIHIST:mh]"
                                 "\n\t[IDX:2][HIST:multihistogram.entry]\n\t[1: 1]"
                                 "\n\t[IDX:2147483648][HIST:multihistogram.entry]\n\t[1: 1]");
    std::vector<uint32_t> outers;
    for (MultiHistogramIter it(multi); !it.is_end(); ++it) {
        // The cast brings back the unsigned outer index before comparing.
        outers.push_back(static_cast<uint32_t>((*it).index));
    }
    EXPECT_EQ(outers, (std::vector<uint32_t>{2, 0x80000000u}));
}

TEST(MultiHistogramTest, QueriesOnAbsentOuterIndicesCreateNothing) {
    MultiHistogram multi("mh", 64);
    // The outer index must be checked first, so that asking about a missing histogram allocates
    // nothing.
    EXPECT_FALSE(multi.index_exists_in_histogram(4, 1));
    EXPECT_FALSE(multi.index_exists(4));
    EXPECT_TRUE(multi.histograms.empty());
    EXPECT_TRUE(multi.histogram_of.empty());
    EXPECT_TRUE(multi.histogram_chunks.empty());

    multi.inc(4, 1);
    EXPECT_TRUE(multi.index_exists(4));
    EXPECT_TRUE(multi.index_exists_in_histogram(4, 1));
    EXPECT_FALSE(multi.index_exists_in_histogram(4, 2));
    EXPECT_FALSE(multi.get_hist_ptr_at_index(4)->index_exists(2));
}

TEST(MultiHistogramTest, ClearZeroesEveryHistogram) {
    MultiHistogram multi("mh", 64);
    multi.inc(1, 10, 3);
    multi.inc(2, 20, 4);
    // Both levels keep their indices; only the innermost values go to zero.
    multi.clear();
    EXPECT_EQ(multi.to_string(), "[MULTIHIST:mh]"
                                 "\n\t[IDX:1][HIST:multihistogram.entry]\n\t[10: 0]"
                                 "\n\t[IDX:2][HIST:multihistogram.entry]\n\t[20: 0]");
}

TEST(MultiHistogramTest, PoolAllocatesOneChunkPerPoolChunkNewOuterIndices) {
    struct Case {
        uint32_t pool_chunk;
        uint32_t new_outers;
        uint32_t usable_chunk;
        size_t chunks;
    };
    const Case cases[] = {{64, 64, 64, 1}, {64, 65, 64, 2}, {0, 3, 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chunk " << c.pool_chunk << ", outers " << c.new_outers);
        MultiHistogram multi("mh", c.pool_chunk);
        EXPECT_EQ(multi.pool_chunk, c.usable_chunk);
        for (uint32_t i = 0; i < c.new_outers; ++i) {
            multi.inc(i, 0);
            // The outer index is known by now, so new_histogram must return the same object.
            // Taking another from the pool would upset the free count below.
            EXPECT_EQ(multi.new_histogram(i), multi.get_hist_ptr_at_index(i));
        }
        EXPECT_EQ(multi.histogram_chunks.size(), c.chunks);
        EXPECT_EQ(multi.histograms.size(), c.new_outers);
        EXPECT_EQ(multi.free_histograms.size(), c.chunks * c.usable_chunk - c.new_outers);
    }
}

} // namespace
} // namespace kestro::util
