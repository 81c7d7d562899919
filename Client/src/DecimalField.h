// Decimal number fields of received messages, read without undefined overflow: the number
// saturates at the type's limits, and a port is that number taken modulo 65536, the way a
// 16-bit field always wraps.
#ifndef DECIMALFIELD_H
#define DECIMALFIELD_H

#include "Util.h"

// Leading decimal digits (blanks and one sign allowed), 0 when there are none or null.
inline int DecimalFieldInt(const char* text) { return ParseLeadingInt(text); }

// The same number modulo 65536, as a port: "70000" is 4464, "-1" is 65535.
inline unsigned short DecimalFieldPort(const char* text)
{
    return static_cast<unsigned short>(static_cast<unsigned long>(ParseLeadingLong(text)) & 0xFFFFu);
}

#endif
