// Strict test for dotted IPv4 text as it is handed to interface and gateway set-up.
// It is not a parser: callers convert the text themselves once it has passed.
#ifndef IPV4TEXT_H
#define IPV4TEXT_H

// 1 when text is exactly four decimal numbers from 0 to 255 joined by three dots, with
// no other character (no blank, sign, quote or fifth number), else 0. Null gives 0.
int IsDottedQuad(const char* text);

#endif
