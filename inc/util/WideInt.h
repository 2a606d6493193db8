#ifndef KESTRO_UTIL_WIDEINT_H
#define KESTRO_UTIL_WIDEINT_H

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace kestro::util {

// A fixed-width two's-complement signed integer of N bits, held by value in 32-bit words, least
// significant word first. It carries the wide DSP accumulator values and their intermediate
// products, so every operation is defined for every operand a target program can produce:
// arithmetic wraps modulo 2^N, shifts by N or more give 0 (left and logical right) or the sign in
// every bit (arithmetic right), and bit reads above the top bit read the sign, as if the value were
// sign-extended without end.
template <unsigned N> class WideInt {
    static_assert(N >= 64 && N % 32 == 0, "a whole number of 32-bit words, at least two");

public:
    static constexpr unsigned kBits = N;
    static constexpr unsigned kWords = N / 32;
    using Words = std::array<uint32_t, kWords>;

    constexpr WideInt() = default;

    // The value of any integer: signed types sign-extend, unsigned types zero-extend.
    template <std::integral T>
    requires(!std::same_as<T, bool>) constexpr WideInt(T value) {
        // The conversion to 64 bits already sign-extends a signed value.
        const uint64_t bits = static_cast<uint64_t>(value);
        uint32_t fill = 0;
        if constexpr (std::is_signed_v<T>) {
            fill = value < 0 ? ~0u : 0u;
        }
        words_[0] = static_cast<uint32_t>(bits);
        words_[1] = static_cast<uint32_t>(bits >> 32);
        for (unsigned i = 2; i < kWords; ++i) {
            words_[i] = fill;
        }
    }

    // Another width: a wider target sign-extends, a narrower one keeps the low bits.
    template <unsigned M>
    requires(M != N) explicit constexpr WideInt(const WideInt<M>& other) {
        for (unsigned i = 0; i < kWords; ++i) {
            words_[i] = other.Word(i);
        }
    }

    static constexpr WideInt FromWords(const Words& words) {
        WideInt result;
        result.words_ = words;
        return result;
    }

    // Word i (0 the least significant); words above the top one read as the sign fill.
    constexpr uint32_t Word(unsigned i) const { return i < kWords ? words_[i] : SignFill(); }

    constexpr uint32_t Low32() const { return words_[0]; }
    constexpr uint64_t Low64() const { return static_cast<uint64_t>(words_[1]) << 32 | words_[0]; }
    // The low 64 bits as a signed value (the value itself when it fits).
    constexpr int64_t ToInt64() const { return static_cast<int64_t>(Low64()); }

    constexpr bool IsNegative() const { return (words_[kWords - 1] & 0x80000000u) != 0; }
    constexpr bool IsZero() const {
        for (uint32_t w : words_) {
            if (w != 0) {
                return false;
            }
        }
        return true;
    }

    // Bit n; from bit N upward the sign.
    constexpr bool Bit(unsigned n) const { return ((Word(n / 32) >> (n % 32)) & 1u) != 0; }

    // The count bits (at most 64) from bit lsb upward, as an unsigned number; like Bit, bits above
    // the top read as the sign.
    constexpr uint64_t ExtractBits(unsigned lsb, unsigned count) const {
        if (count == 0) {
            return 0;
        }
        const uint64_t field = (*this >> lsb).Low64();
        return count >= 64 ? field : field & ((uint64_t{1} << count) - 1);
    }

    constexpr WideInt operator~() const {
        WideInt result;
        for (unsigned i = 0; i < kWords; ++i) {
            result.words_[i] = ~words_[i];
        }
        return result;
    }
    constexpr WideInt operator-() const { return ~*this + WideInt(1); }

    constexpr WideInt& operator+=(const WideInt& other) {
        uint64_t carry = 0;
        for (unsigned i = 0; i < kWords; ++i) {
            const uint64_t sum = uint64_t{words_[i]} + other.words_[i] + carry;
            words_[i] = static_cast<uint32_t>(sum);
            carry = sum >> 32;
        }
        return *this;
    }
    constexpr WideInt& operator-=(const WideInt& other) {
        uint64_t borrow = 0;
        for (unsigned i = 0; i < kWords; ++i) {
            const uint64_t difference = uint64_t{words_[i]} - other.words_[i] - borrow;
            words_[i] = static_cast<uint32_t>(difference);
            borrow = (difference >> 32) & 1u;
        }
        return *this;
    }
    // The low N bits of the product, the same for signed and unsigned readings of the operands.
    constexpr WideInt& operator*=(const WideInt& other) {
        Words product{};
        for (unsigned i = 0; i < kWords; ++i) {
            uint64_t carry = 0;
            for (unsigned j = 0; i + j < kWords; ++j) {
                // At most (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1: no overflow.
                const uint64_t t = uint64_t{words_[i]} * other.words_[j] + product[i + j] + carry;
                product[i + j] = static_cast<uint32_t>(t);
                carry = t >> 32;
            }
        }
        words_ = product;
        return *this;
    }
    constexpr WideInt& operator&=(const WideInt& other) {
        for (unsigned i = 0; i < kWords; ++i) {
            words_[i] &= other.words_[i];
        }
        return *this;
    }
    constexpr WideInt& operator|=(const WideInt& other) {
        for (unsigned i = 0; i < kWords; ++i) {
            words_[i] |= other.words_[i];
        }
        return *this;
    }
    constexpr WideInt& operator^=(const WideInt& other) {
        for (unsigned i = 0; i < kWords; ++i) {
            words_[i] ^= other.words_[i];
        }
        return *this;
    }
    constexpr WideInt& operator<<=(unsigned n) { return *this = *this << n; }
    constexpr WideInt& operator>>=(unsigned n) { return *this = *this >> n; }

    friend constexpr WideInt operator+(WideInt a, const WideInt& b) { return a += b; }
    friend constexpr WideInt operator-(WideInt a, const WideInt& b) { return a -= b; }
    friend constexpr WideInt operator*(WideInt a, const WideInt& b) { return a *= b; }
    friend constexpr WideInt operator&(WideInt a, const WideInt& b) { return a &= b; }
    friend constexpr WideInt operator|(WideInt a, const WideInt& b) { return a |= b; }
    friend constexpr WideInt operator^(WideInt a, const WideInt& b) { return a ^= b; }

    friend constexpr WideInt operator<<(const WideInt& a, unsigned n) {
        WideInt result;
        if (n >= N) {
            return result;
        }
        const unsigned word_shift = n / 32;
        const unsigned bit_shift = n % 32;
        for (unsigned i = word_shift; i < kWords; ++i) {
            uint32_t w = a.words_[i - word_shift] << bit_shift;
            // A bit shift of 0 takes nothing from the word below (a host shift by 32 is undefined).
            if (bit_shift != 0 && i > word_shift) {
                w |= a.words_[i - word_shift - 1] >> (32 - bit_shift);
            }
            result.words_[i] = w;
        }
        return result;
    }
    // Arithmetic: the sign fills the vacated top bits.
    friend constexpr WideInt operator>>(const WideInt& a, unsigned n) {
        return a.ShiftRight(n, a.SignFill());
    }
    // Zeros fill the vacated top bits.
    constexpr WideInt ShiftRightLogical(unsigned n) const { return ShiftRight(n, 0); }

    friend constexpr bool operator==(const WideInt& a, const WideInt& b) { return a.words_ == b.words_; }
    // Signed order.
    friend constexpr std::strong_ordering operator<=>(const WideInt& a, const WideInt& b) {
        if (a.IsNegative() != b.IsNegative()) {
            return a.IsNegative() ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        // With equal signs the unsigned order of the words is the signed order.
        for (unsigned i = kWords; i-- > 0;) {
            if (a.words_[i] != b.words_[i]) {
                return a.words_[i] < b.words_[i] ? std::strong_ordering::less : std::strong_ordering::greater;
            }
        }
        return std::strong_ordering::equal;
    }

private:
    constexpr uint32_t SignFill() const { return IsNegative() ? ~0u : 0u; }

    constexpr WideInt ShiftRight(unsigned n, uint32_t fill) const {
        WideInt result;
        if (n >= N) {
            result.words_.fill(fill);
            return result;
        }
        const unsigned word_shift = n / 32;
        const unsigned bit_shift = n % 32;
        for (unsigned i = 0; i < kWords; ++i) {
            const uint32_t low = Extended(i + word_shift, fill);
            uint32_t w = low >> bit_shift;
            if (bit_shift != 0) {
                w |= Extended(i + word_shift + 1, fill) << (32 - bit_shift);
            }
            result.words_[i] = w;
        }
        return result;
    }
    constexpr uint32_t Extended(unsigned i, uint32_t fill) const { return i < kWords ? words_[i] : fill; }

    Words words_{};
};

using Int128 = WideInt<128>;
using Int256 = WideInt<256>;

} // namespace kestro::util

#endif
