// Decimal number fields of received messages, read without undefined overflow: the value of
// the leading digits wraps the way the protocol's 32-bit and 16-bit fields always have.
#ifndef DECIMALFIELD_H
#define DECIMALFIELD_H

// Value of the text's leading decimal digits (leading blanks and one sign allowed), 0 when
// there are none or text is null, reduced modulo 2^32 into an int.
int DecimalFieldInt(const char* text);

// The same value modulo 65536, as a port: "70000" is 4464, "-1" is 65535.
unsigned short DecimalFieldPort(const char* text);

#endif
