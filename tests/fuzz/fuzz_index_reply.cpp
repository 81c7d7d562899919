// libFuzzer harness for the index server's reply parser: any bytes, with or without the
// HTTP header, must parse or be refused without a fault, and the server cache stays
// bounded by what one reply can name.
#include "CIndexClient.h"

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The parser prints a line per step.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const signed char bodyOnly = static_cast<signed char>(data[0] & 1);
    std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
    if (reply.size() > kIndexReplyCap)
        reply.resize(kIndexReplyCap);
    CIndexClient::m_serverIPPortMap.clear();
    CIndexClient client(nullptr, "main", "backup", 5);
    client.ParseIndexSrvQueryResult(reply, bodyOnly);
    // A cached entry is "address:port" and never longer than its 99-byte text.
    for (const auto& entry : CIndexClient::m_serverIPPortMap)
        if (entry.second.size() > 99)
            __builtin_trap();
    return 0;
}
