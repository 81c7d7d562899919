// Bob Jenkins' lookup3 hash (the byte-wise, little-endian "hashlittle" variant) with the
// initial value 0. A hash for tables, not a digest: it is not meant to resist forgery.
#ifndef JENKINS_HASH_H
#define JENKINS_HASH_H

#include <cstdint>

// The 32-bit hash of `length` bytes at `data`; the same on every architecture.
uint32_t jenkins_hash(void* data, unsigned long length);

#endif
