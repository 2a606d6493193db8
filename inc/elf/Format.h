#ifndef KESTRO_ELF_FORMAT_H
#define KESTRO_ELF_FORMAT_H

#include <array>
#include <cstdarg>
#include <cstddef>
#include <string>

// A printf-style formatting engine whose conversions are plugged in per letter. The file layer
// formats its messages and names through it; its conversion set is not C's (no floating point,
// one prefix letter), so the compiler's printf checks do not apply to its formats.
namespace Tools {

// Where formatted text goes.
class FormattedOutput {
public:
    virtual ~FormattedOutput() = default;

    // Takes length characters of text, which need not be terminated.
    virtual void write(const char* text, size_t length) = 0;
    void write(const char* text);
    // Writes c count times, in pieces of up to 16 characters.
    void repeat(char c, size_t count);

    // Formats through `default_format`; the count of characters produced.
    int printf(const char* format, ...);
    int vprintf(const char* format, va_list args);
};

// An object that the "O" conversion prints.
class Printable {
public:
    virtual ~Printable() = default;
    virtual void print(FormattedOutput& out) const = 0;
};

// Collects what is written into a string of its own.
class StringTransfer : public FormattedOutput {
public:
    using FormattedOutput::write;
    void write(const char* text, size_t length) override { text_.append(text, length); }

    const char* c_str() const { return text_.c_str(); }
    size_t length() const { return text_.size(); }
    const std::string& str() const { return text_; }
    void clear() { text_.clear(); }

private:
    std::string text_;
};

// Writes into a caller's buffer of size bytes, which stays terminated after every write (when
// size is not 0); what does not fit is dropped and counted.
class Sprintf : public FormattedOutput {
public:
    Sprintf(char* buffer, size_t size);

    using FormattedOutput::write;
    void write(const char* text, size_t length) override;

    // Characters stored, not counting the terminator.
    size_t length() const { return length_; }
    // Characters that did not fit.
    size_t overflow() const { return overflow_; }

private:
    char* buffer_;
    size_t size_;
    size_t length_;
    size_t overflow_;
};

// The engine: literal text passes in runs, "%%" gives "%", and a conversion is
// "%" [flags] [width] ["." precision] [prefix letter] letter, where the flags are blank, "#",
// "+", "-" and "0", width and precision are digits or "*" (an int argument), and the letter
// selects the registered callback. A letter without a callback, or any other character in its
// place, leaves the conversion's text as written and takes no further argument.
class Format {
public:
    enum Flag : unsigned {
        kBlank = 1,
        kAlternate = 2, // "#"
        kPlus = 4,
        kLeft = 8, // "-"
        kZero = 16,
    };

    struct Spec {
        unsigned flags = 0;
        int width = 0;      // the minimum field width; 0 for none
        int precision = -1; // -1 for none
        char prefix = 0;    // the declared prefix letter given, 0 for none
        char conversion = 0;
    };

    // Takes its arguments from args and writes the converted text to out.
    using Conversion = void (*)(FormattedOutput& out, const Spec& spec, va_list* args);

    constexpr Format() = default;
    virtual ~Format() = default;

    // false for a character that is not a letter A-Z or a-z.
    constexpr bool registerConversion(char letter, Conversion conversion) {
        int slot = Slot(letter);
        if (slot < 0) {
            return false;
        }
        conversions_[slot] = conversion;
        return true;
    }
    // Declares a letter that may stand before the conversion letter and is handed to it.
    constexpr bool declarePrefix(char letter) {
        int slot = Slot(letter);
        if (slot < 0) {
            return false;
        }
        prefixes_[slot] = true;
        return true;
    }

    // The count of characters produced.
    int printf(FormattedOutput& out, const char* format, ...) const;
    int vprintf(FormattedOutput& out, const char* format, va_list args) const;

    // Writes length characters of text padded with blanks to the spec's width, on the left
    // unless the "-" flag is given.
    static void writeField(FormattedOutput& out, const Spec& spec, const char* text, size_t length);

private:
    static constexpr int kSlots = 52;
    static constexpr int Slot(char letter) {
        if (letter >= 'A' && letter <= 'Z') {
            return letter - 'A';
        }
        if (letter >= 'a' && letter <= 'z') {
            return 26 + (letter - 'a');
        }
        return -1;
    }

    std::array<Conversion, kSlots> conversions_{};
    std::array<bool, kSlots> prefixes_{};
};

// The usual conversions: "d" (int, signed), "u", "x", "X" (upper-case digits) and "o"
// (unsigned), "c" (a character), "s" (a string, "<NULL>" for null) and "O" (a
// `const Printable*`, printed by its print operation, "<NULL>" for null); the prefix "l" makes
// the integers long. Integers take the flags and the precision (the least number of digits) as
// C's printf does.
class Pformat : public Format {
public:
    constexpr Pformat() {
        for (char letter : {'d', 'u', 'x', 'X', 'o'}) {
            registerConversion(letter, &integer);
        }
        registerConversion('c', &character);
        registerConversion('s', &string);
        registerConversion('O', &object);
        declarePrefix('l');
    }

    static void integer(FormattedOutput& out, const Spec& spec, va_list* args);
    static void character(FormattedOutput& out, const Spec& spec, va_list* args);
    static void string(FormattedOutput& out, const Spec& spec, va_list* args);
    static void object(FormattedOutput& out, const Spec& spec, va_list* args);
};

// Built at compile time, so that formatting works during the initialisation of other statics.
extern const Pformat default_format;

} // namespace Tools

#endif
