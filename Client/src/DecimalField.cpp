// Wrapping decimal field readers; see DecimalField.h.
#include "DecimalField.h"

#include <ctype.h>
#include <stdint.h>

namespace {

// Skips blanks, takes one optional sign, then reads the leading digits modulo 2^32, so a value too
// large wraps instead of overflowing; null or no digits give 0.
uint32_t wrappedValue(const char* text)
{
    if (!text)
        return 0;
    while (isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    uint32_t value = 0;  // unsigned arithmetic wraps by definition
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10u + static_cast<uint32_t>(*text - '0');
    return negative ? 0u - value : value;
}

}  // namespace

int DecimalFieldInt(const char* text)
{
    uint32_t v = wrappedValue(text);
    // Turns the 32-bit pattern into an int without an out-of-range cast: 0xFFFFFFFF gives -(0) - 1
    // = -1.
    return v <= 0x7FFFFFFFu ? static_cast<int>(v) : -static_cast<int>(0xFFFFFFFFu - v) - 1;
}

unsigned short DecimalFieldPort(const char* text)
{
    return static_cast<unsigned short>(wrappedValue(text) & 0xFFFFu);
}
