#ifndef KESTRO_UTIL_CACHE_H
#define KESTRO_UTIL_CACHE_H

#include <cstdint>
#include <cstring>

#include "util/Assertion.h"
#include "util/Factory.h"

namespace kestro::util {

// The per-set replacement state of a set-associative cache. A policy object either keeps the
// state itself or, as the cache models do, operates on a state that the caller stores per set
// and passes in; an external state has the layout of the own state (multi-byte states in host
// byte order) and GetSize() bytes.
//
// The order of the virtual operations below is part of the interface.
class FixedCacheReplacementInterface {
public:
    // The factory key: the number of ways.
    enum Ways {
        kWays1 = 1,
        kWays2 = 2,
        kWays4 = 4,
        kWays8 = 8,
        kWays16 = 16,
        kWays32 = 32,
    };

    using PolicyFactory = Factory<FixedCacheReplacementInterface, Ways>;

    // Resets an external state to all bits 0: no use recorded.
    virtual void Init(uint8_t* state) = 0;
    virtual void Init() = 0;
    virtual void Update(uint32_t way) = 0;
    virtual void Update(uint8_t* state, uint32_t way) = 0;
    virtual uint32_t GetVictim() = 0;
    virtual uint32_t GetVictim(const uint8_t* state) = 0;
    // Null when the policy has no state.
    virtual uint8_t* GetState() = 0;
    // Copies GetSize() bytes from state into the own state.
    virtual void SetState(const uint8_t* state) = 0;
    virtual uint32_t GetSize() = 0;
    virtual ~FixedCacheReplacementInterface() = default;

    // Holds a creator for each of the six Ways; any other number of ways is fatal.
    static PolicyFactory* GetFactory();
};

// The fatal line of a 4-way policy asked about a way above 3 names this header and a fixed line,
// so that the text does not move when this file is edited.
inline constexpr const char* kCacheHeader = "inc/util/Cache.h";
inline constexpr int kPseudoLRU4BadWayLine = 517;

namespace impl {

template <uint32_t W> class FixedLRU;

// One way: nothing to record, the victim is always way 0.
template <> class FixedLRU<1> final : public FixedCacheReplacementInterface {
public:
    void Init(uint8_t*) override {}
    void Init() override {}
    void Update(uint32_t) override {}
    void Update(uint8_t*, uint32_t) override {}
    uint32_t GetVictim() override { return 0; }
    uint32_t GetVictim(const uint8_t*) override { return 0; }
    uint8_t* GetState() override { return nullptr; }
    void SetState(const uint8_t*) override {}
    uint32_t GetSize() override { return 0; }
};

// Two ways: the state is the way used last and the victim is the other one. Only the low bit
// of a way or a state counts, so a stray value still names way 0 or 1.
template <> class FixedLRU<2> final : public FixedCacheReplacementInterface {
public:
    void Init(uint8_t* state) override { *state = 0; }
    void Init() override { state_ = 0; }
    void Update(uint32_t way) override { state_ = static_cast<uint8_t>(way & 1u); }
    void Update(uint8_t* state, uint32_t way) override { *state = static_cast<uint8_t>(way & 1u); }
    uint32_t GetVictim() override { return (state_ & 1u) ^ 1u; }
    uint32_t GetVictim(const uint8_t* state) override { return (*state & 1u) ^ 1u; }
    uint8_t* GetState() override { return &state_; }
    void SetState(const uint8_t* state) override { state_ = *state; }
    uint32_t GetSize() override { return 1; }

private:
    uint8_t state_ = 0;
};

// The smallest unsigned word that holds the W-1 tree bits.
template <uint32_t W> struct PseudoLRUWord;
template <> struct PseudoLRUWord<4> { using Type = uint8_t; };
template <> struct PseudoLRUWord<8> { using Type = uint8_t; };
template <> struct PseudoLRUWord<16> { using Type = uint16_t; };
template <> struct PseudoLRUWord<32> { using Type = uint32_t; };

// Level-order tree of 4, 8 or 16 ways: per way, the bits off the way's path (the keep-mask)
// and the values the path takes.
template <uint32_t W> struct PseudoLRUPaths {
    using Word = typename PseudoLRUWord<W>::Type;

    static constexpr uint32_t kLevels = W == 4 ? 2 : W == 8 ? 3 : 4;

    // Bit offset of the first node of a level (0 just above the leaves).
    static constexpr uint32_t LevelOffset(uint32_t level) {
        uint32_t offset = 0;
        for (uint32_t l = 0; l < level; ++l) {
            offset += W >> (l + 1);
        }
        return offset;
    }

    Word keep[W];
    Word value[W];

    static constexpr PseudoLRUPaths Make() {
        PseudoLRUPaths paths{};
        for (uint32_t way = 0; way < W; ++way) {
            uint32_t path = 0;
            uint32_t value = 0;
            for (uint32_t level = 0; level < kLevels; ++level) {
                uint32_t bit = LevelOffset(level) + (way >> (level + 1));
                path |= 1u << bit;
                value |= ((way >> level) & 1u) << bit;
            }
            paths.keep[way] = static_cast<Word>(((1u << (W - 1)) - 1u) & ~path);
            paths.value[way] = static_cast<Word>(value);
        }
        return paths;
    }
};

template <uint32_t W> inline constexpr PseudoLRUPaths<W> kPseudoLRUPaths = PseudoLRUPaths<W>::Make();

// Tree pseudo-LRU with one bit per tree node.
//
// 4, 8 and 16 ways number the nodes in level order from the leaves: bits 0 to W/2-1 are the
// nodes just above the leaves (node k covers ways 2k and 2k+1), then the W/4 nodes of four ways
// each, and so on up to the root in bit W-2. A bit is 1 when the latest use below the node was
// in its upper half. An update is one AND with the way's keep-mask and one OR with its path
// value; the keep-masks also clear the spare top bit.
//
// 32 ways number the nodes in heap order (root 0, children 2n+1 and 2n+2) with the opposite
// sense: a bit is 1 when the latest use below the node was in its lower half.
template <uint32_t W> class FixedPseudoLRU final : public FixedCacheReplacementInterface {
    static_assert(W == 4 || W == 8 || W == 16 || W == 32, "pseudo-LRU exists for 4, 8, 16 and 32 ways");

public:
    using Word = typename PseudoLRUWord<W>::Type;

    static Word Updated(Word state, uint32_t way) {
        if constexpr (W == 32) {
            uint32_t half = 16;
            uint32_t node = 0;
            uint32_t word = state;
            for (int level = 0; level < 5; ++level) {
                uint32_t lower = way < half ? 1u : 0u;
                word = (word & ~(1u << node)) | (lower << node);
                way -= lower ? 0 : half;
                node = 2 * node + 2 - lower;
                half >>= 1;
            }
            return word;
        } else {
            if constexpr (W == 4) {
                if (way > 3) {
                    Assertion{kCacheHeader, kPseudoLRU4BadWayLine}.Fail("%s", "UNREACHABLE CODE");
                }
            }
            // The caller keeps the way below W; the mask only keeps a stray way inside the tables.
            const PseudoLRUPaths<W>& paths = kPseudoLRUPaths<W>;
            uint32_t index = way & (W - 1);
            return static_cast<Word>((state & paths.keep[index]) | paths.value[index]);
        }
    }

    static uint32_t Victim(Word state) {
        uint32_t victim = 0;
        if constexpr (W == 32) {
            uint32_t half = 16;
            uint32_t node = 0;
            for (int level = 0; level < 5; ++level) {
                uint32_t upper = (state >> node) & 1u;
                victim += upper * half;
                node = 2 * node + 1 + upper;
                half >>= 1;
            }
        } else {
            // From the root down, go to the half not used most recently.
            using Paths = PseudoLRUPaths<W>;
            for (uint32_t level = Paths::kLevels; level-- > 0;) {
                uint32_t bit = Paths::LevelOffset(level) + (victim >> (level + 1));
                uint32_t lower = (static_cast<uint32_t>(state) >> bit) & 1u;
                victim |= (lower ^ 1u) << level;
            }
        }
        return victim;
    }

    void Init(uint8_t* state) override { Store(state, 0); }
    void Init() override { state_ = 0; }
    void Update(uint32_t way) override { state_ = Updated(state_, way); }
    void Update(uint8_t* state, uint32_t way) override { Store(state, Updated(Load(state), way)); }
    uint32_t GetVictim() override { return Victim(state_); }
    uint32_t GetVictim(const uint8_t* state) override { return Victim(Load(state)); }
    uint8_t* GetState() override { return reinterpret_cast<uint8_t*>(&state_); }
    void SetState(const uint8_t* state) override { state_ = Load(state); }
    uint32_t GetSize() override { return sizeof(Word); }

private:
    // External states need not be aligned for Word.
    static Word Load(const uint8_t* state) {
        Word word;
        std::memcpy(&word, state, sizeof(word));
        return word;
    }
    static void Store(uint8_t* state, Word word) { std::memcpy(state, &word, sizeof(word)); }

    Word state_ = 0;
};

} // namespace impl
} // namespace kestro::util

#endif
