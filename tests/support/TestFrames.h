// Ethernet frames for tests and benchmarks of the data path: IPv4-typed frames between
// virtual addresses, addressed by the VirtualMAC rule. Test support only.
#ifndef TESTFRAMES_H
#define TESTFRAMES_H

#include <arpa/inet.h>

#include <cstring>
#include <string>

// A len-byte IPv4-typed frame from src to the VirtualMAC of dst, its bytes from 15 on a
// counting pattern.
inline std::string FrameToVirtualMac(const char* dst, int len = 60, const char* src = "10.1.2.3")
{
    std::string f(static_cast<size_t>(len), '\0');
    uint32_t d = inet_addr(dst), s = inet_addr(src);
    memcpy(&f[2], &d, 4);
    memcpy(&f[8], &s, 4);
    f[12] = 0x08;
    f[14] = 0x45;
    for (int i = 15; i < len; ++i)
        f[static_cast<size_t>(i)] = static_cast<char>(i);
    return f;
}

#endif
