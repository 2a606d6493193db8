/*
 * Formats text from a printf-style format string and an argument list, sending it piece by piece
 * to a FormattedOutput. Format::vprintf copies literal runs, parses each directive into a Spec and
 * calls the handler that conversions_ holds for its letter; Pformat has handlers for integers,
 * characters, strings and Printable objects. Handlers read from one shared va_list through a
 * pointer, so each must take exactly the argument the caller passed or later directives read the
 * wrong ones. The printf methods of an output go through default_format, and Sprintf is an output
 * that fills a fixed buffer.
 */
#include "elf/Format.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace Tools {

namespace {

constexpr size_t kRepeatPiece = 16;
const char kNull[] = "<NULL>";

// Forwards to the caller's output and counts, so that a conversion's text counts whatever the
// output keeps of it. Empty pieces (an absent sign, an empty string) are not passed on.
class CountingOutput : public FormattedOutput {
public:
    explicit CountingOutput(FormattedOutput& out) : out_(out) {}
    using FormattedOutput::write;
    void write(const char* text, size_t length) override {
        if (length == 0) {
            return;
        }
        out_.write(text, length);
        count_ += length;
    }
    // The total is kept as size_t and capped here, so a very long output cannot turn into a
    // negative int.
    int count() const { return count_ > INT_MAX ? INT_MAX : static_cast<int>(count_); }

private:
    FormattedOutput& out_;
    size_t count_ = 0;
};

// Digits of a width or precision, saturating instead of overflowing.
int ReadNumber(const char*& p) {
    int value = 0;
    while (*p >= '0' && *p <= '9') {
        int digit = *p - '0';
        // The limit is tested before multiplying: 214748364 followed by 7 still gives 2147483647,
        // while followed by 8 it saturates. Once at INT_MAX, further digits are consumed but leave
        // the value there. With no digits the result is 0.
        value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
        ++p;
    }
    return value;
}

// Zero means "not a flag", which also covers the terminator and so ends the flag loop in vprintf.
unsigned FlagOf(char c) {
    switch (c) {
    case ' ':
        return Format::kBlank;
    case '#':
        return Format::kAlternate;
    case '+':
        return Format::kPlus;
    case '-':
        return Format::kLeft;
    case '0':
        return Format::kZero;
    default:
        return 0;
    }
}

// The precision trims a string to at most that many characters, without reading past them.
size_t StringLength(const char* text, const Format::Spec& spec) {
    // A negative precision means none was given, and only then must the text be null-terminated.
    return spec.precision >= 0 ? strnlen(text, static_cast<size_t>(spec.precision)) : std::strlen(text);
}

} // namespace

void FormattedOutput::write(const char* text) {
    write(text, std::strlen(text));
}

// Writes from a small stack buffer, so padding of any width needs no allocation: a count of 40
// goes out as 16, 16 and 8.
void FormattedOutput::repeat(char c, size_t count) {
    char piece[kRepeatPiece];
    std::memset(piece, c, sizeof(piece));
    while (count > 0) {
        size_t n = std::min(count, kRepeatPiece);
        write(piece, n);
        count -= n;
    }
}

int FormattedOutput::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int count = default_format.vprintf(*this, format, args);
    va_end(args);
    return count;
}

int FormattedOutput::vprintf(const char* format, va_list args) {
    return default_format.vprintf(*this, format, args);
}

Sprintf::Sprintf(char* buffer, size_t size) : buffer_(buffer), size_(size), length_(0), overflow_(0) {
    // Terminated at once, so the buffer is a valid string even if nothing is ever written. With
    // size 0 the buffer is never touched.
    if (size_ > 0) {
        buffer_[0] = '\0';
    }
}

void Sprintf::write(const char* text, size_t length) {
    // One byte stays reserved for the terminator: size 8 with length_ 5 leaves room for 2. length_
    // never exceeds size_ - 1, so the subtraction cannot wrap.
    size_t room = size_ > 0 ? size_ - 1 - length_ : 0;
    size_t n = std::min(room, length);
    if (n > 0) {
        std::memcpy(buffer_ + length_, text, n);
        length_ += n;
        buffer_[length_] = '\0';
    }
    // Text that does not fit is dropped but still tallied.
    overflow_ += length - n;
}

int Format::printf(FormattedOutput& out, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    int count = vprintf(out, format, args);
    va_end(args);
    return count;
}

int Format::vprintf(FormattedOutput& out, const char* format, va_list args) const {
    CountingOutput counted(out);
    if (format == nullptr) {
        return 0;
    }
    va_list ap;
    // Handlers need a va_list*. Where va_list is an array type, the parameter args has decayed to
    // a pointer and &args would have the wrong type; the local copy does not.
    va_copy(ap, args);
    const char* p = format;
    while (*p != '\0') {
        const char* run = p;
        while (*p != '\0' && *p != '%') {
            ++p;
        }
        if (p != run) {
            counted.write(run, static_cast<size_t>(p - run));
        }
        if (*p == '\0') {
            break;
        }
        // Remembers the percent sign so that an unknown directive can be echoed from its
        // beginning.
        const char* start = p++;
        if (*p == '%') {
            counted.write("%", 1);
            ++p;
            continue;
        }
        Spec spec;
        // Flags may repeat and come in any order. A leading 0 is taken here, so "%08d" yields
        // kZero and width 8.
        for (unsigned flag = FlagOf(*p); flag != 0; flag = FlagOf(*++p)) {
            spec.flags |= flag;
        }
        if (*p == '*') {
            int width = va_arg(ap, int);
            // As in C, a negative width from the arguments asks for left justification.
            if (width < 0) {
                spec.flags |= kLeft;
                // Negating INT_MIN would overflow, so it becomes the largest width instead.
                width = width == INT_MIN ? INT_MAX : -width;
            }
            spec.width = width;
            ++p;
        } else {
            spec.width = ReadNumber(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                int precision = va_arg(ap, int);
                // A negative precision from the arguments counts as no precision at all, as in C.
                spec.precision = precision < 0 ? -1 : precision;
                ++p;
            } else {
                // A bare "." reads no digits and gives precision 0, so "%.s" prints nothing of its
                // string.
                spec.precision = ReadNumber(p);
            }
        }
        int slot = Slot(*p);
        // At most one prefix character is taken; whatever follows it is looked up as the
        // conversion.
        if (slot >= 0 && prefixes_[slot]) {
            spec.prefix = *p++;
            slot = Slot(*p);
        }
        // An unsupported directive is printed as written, its last character included. If the
        // format ends inside the directive, the terminator is neither counted nor skipped, so the
        // outer loop still stops on it. Arguments already taken for "*" stay consumed.
        if (slot < 0 || conversions_[slot] == nullptr) {
            size_t length = static_cast<size_t>(p - start) + (*p != '\0' ? 1 : 0);
            counted.write(start, length);
            if (*p != '\0') {
                ++p;
            }
            continue;
        }
        spec.conversion = *p++;
        // Passing counted rather than out makes the handler's text part of the result, and passing
        // &ap leaves the list advanced for the next directive.
        conversions_[slot](counted, spec, &ap);
    }
    va_end(ap);
    return counted.count();
}

// The width is a minimum: width 5 with 3 characters adds 2 blanks, while longer text is written in
// full. Padding is blank here even with kZero.
void Format::writeField(FormattedOutput& out, const Spec& spec, const char* text, size_t length) {
    size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    size_t pad = width > length ? width - length : 0;
    if ((spec.flags & kLeft) == 0) {
        out.repeat(' ', pad);
    }
    out.write(text, length);
    if ((spec.flags & kLeft) != 0) {
        out.repeat(' ', pad);
    }
}

// Works out sign, radix prefix, zeros and digits separately, because padding depends on their
// combined length and zero padding belongs between prefix and digits. For "%+06d" with 42 the body
// "+42" is 3 long, the 3 missing places become zeros, and the result is "+00042".
void Pformat::integer(FormattedOutput& out, const Spec& spec, va_list* args) {
    const char c = spec.conversion;
    const bool is_long = spec.prefix == 'l';
    bool negative = false;
    unsigned long long magnitude = 0;
    if (c == 'd') {
        // va_arg must name the type that was passed, so the prefix chooses between long and int
        // before the value is widened.
        long long value = is_long ? va_arg(*args, long) : va_arg(*args, int);
        negative = value < 0;
        // Negated as unsigned, because the most negative value has no positive signed counterpart.
        magnitude =
            negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    } else {
        magnitude = is_long ? va_arg(*args, unsigned long) : va_arg(*args, unsigned);
    }
    const unsigned base = c == 'o' ? 8 : (c == 'x' || c == 'X') ? 16 : 10;
    const char* digit_set = c == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";

    // Digits, least significant first; none for a zero value with precision 0, as in C.
    char digits[3 * sizeof(unsigned long long)];
    // Octal needs the most room: at three bits a digit, a 64-bit value takes at most 22 digits,
    // within three per byte.
    size_t n = 0;
    for (unsigned long long v = magnitude; v != 0; v /= base) {
        digits[n++] = digit_set[v % base];
    }
    if (magnitude == 0 && spec.precision != 0) {
        digits[n++] = '0';
    }
    // For integers the precision is a minimum digit count: precision 5 with 42 adds 3 zeros.
    size_t zeros = spec.precision > 0 && static_cast<size_t>(spec.precision) > n
                       ? static_cast<size_t>(spec.precision) - n
                       : 0;
    const bool alternate = (spec.flags & kAlternate) != 0;
    // "#o" makes the first digit 0.
    if (c == 'o' && alternate && zeros == 0 && (n == 0 || digits[n - 1] != '0')) {
        // The digits are still reversed, so digits[n - 1] is the leading one. "%#o" with 8 turns
        // "10" into "010"; a plain zero or zeros from the precision already satisfy the flag.
        zeros = 1;
    }
    const char* sign = "";
    if (c == 'd') {
        sign = negative ? "-" : (spec.flags & kPlus) != 0 ? "+" : (spec.flags & kBlank) != 0 ? " " : "";
    }
    const char* radix = "";
    // Zero gets no "0x", as in C.
    if (alternate && magnitude != 0 && base == 16) {
        radix = c == 'X' ? "0X" : "0x";
    }
    const size_t body = std::strlen(sign) + std::strlen(radix) + zeros + n;
    const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    size_t pad = width > body ? width - body : 0;
    const bool left = (spec.flags & kLeft) != 0;
    // Left justification or an explicit precision cancels the zero flag, as in C; the padding then
    // stays blank.
    if ((spec.flags & kZero) != 0 && !left && spec.precision < 0) {
        zeros += pad;
        pad = 0;
    }
    if (!left) {
        out.repeat(' ', pad);
    }
    out.write(sign);
    out.write(radix);
    out.repeat('0', zeros);
    std::reverse(digits, digits + n);
    out.write(digits, n);
    if (left) {
        out.repeat(' ', pad);
    }
}

void Pformat::character(FormattedOutput& out, const Spec& spec, va_list* args) {
    // A char is promoted to int when passed through "...". Its length is given as 1, so a '\0' is
    // written like any other character.
    char c = static_cast<char>(va_arg(*args, int));
    writeField(out, spec, &c, 1);
}

void Pformat::string(FormattedOutput& out, const Spec& spec, va_list* args) {
    const char* text = va_arg(*args, const char*);
    if (text == nullptr) {
        text = kNull;
    }
    writeField(out, spec, text, StringLength(text, spec));
}

void Pformat::object(FormattedOutput& out, const Spec& spec, va_list* args) {
    // No conversion happens through "...", so callers must pass a pointer already converted to
    // Printable, not one to a derived class whose base may lie at another address.
    const Printable* object = va_arg(*args, const Printable*);
    if (object == nullptr) {
        writeField(out, spec, kNull, StringLength(kNull, spec));
        return;
    }
    // Printed whole first: the width and precision apply to the object's text as to a string's.
    StringTransfer text;
    object->print(text);
    size_t length = text.length();
    if (spec.precision >= 0) {
        length = std::min(length, static_cast<size_t>(spec.precision));
    }
    writeField(out, spec, text.c_str(), length);
}

// Initialised at compile time, so constructors of static objects elsewhere can already print
// through it.
constinit const Pformat default_format;

} // namespace Tools
