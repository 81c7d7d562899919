// Number fields of received messages: leading digits only, ports wrapping at 16 bits.
#include "DecimalField.h"

#include <gtest/gtest.h>

// Ports are the value modulo 65536, so 70000 gives 4464 and -1 gives 65535. Leading blanks and a
// sign are read, and digits past int range stop at 2147483647.
TEST(DecimalField, PortsWrapAndNumbersNeverOverflow)
{
    struct {
        const char* text;
        int value;
        unsigned short port;
    } rows[] = {
        {"19800", 19800, 19800},  {"70000", 70000, 4464},   {"65536", 65536, 0},
        {"  42x", 42, 42},        {"+7", 7, 7},             {"-1", -1, 65535},
        {"abc", 0, 0},            {"", 0, 0},               {nullptr, 0, 0},
        {"2147483647", 2147483647, 65535},
        {"99999999999999999999999", 2147483647, 65535},  // saturates, no overflow
    };
    for (const auto& r : rows) {
        EXPECT_EQ(DecimalFieldInt(r.text), r.value) << (r.text ? r.text : "(null)");
        EXPECT_EQ(DecimalFieldPort(r.text), r.port) << (r.text ? r.text : "(null)");
    }
}
