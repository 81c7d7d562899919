// Strict dotted-quad test; see IPv4Text.h.
#include "IPv4Text.h"

int IsDottedQuad(const char* text)
{
    if (!text)
        return 0;
    int parts = 0;
    const char* p = text;
    for (;;) {
        int digits = 0;
        int value = 0;
        // Each part takes at most three digits, so a part never exceeds 999 before the range test.
        // A part like "01" passes.
        while (*p >= '0' && *p <= '9') {
            if (++digits > 3)
                return 0;
            value = value * 10 + (*p - '0');
            ++p;
        }
        if (digits == 0 || value > 255)
            return 0;
        ++parts;
        if (*p == '\0')
            return parts == 4 ? 1 : 0;
        // A dot after a fourth part fails here.
        if (*p != '.' || parts == 4)
            return 0;
        ++p;
    }
}
