// Crypto sessions for tests of the data path: keys set from a fixed secret, so that both
// ends of a test hold the same key without an agreement. Test support only.
#ifndef TESTSESSIONS_H
#define TESTSESSIONS_H

#include "CCryptogram.h"

// A new session whose key comes from a secret made of seed; equal seeds give equal keys.
inline CCryptogram* KeyedSession(unsigned char seed)
{
    CCryptogram* c = new CCryptogram(0);
    unsigned char secret[16];
    for (int i = 0; i < 16; ++i)
        secret[i] = static_cast<unsigned char>(seed + i * 13);
    c->DeriveSessionKey(secret, 16);
    c->m_bKeyReady = 1;
    return c;
}

#endif
