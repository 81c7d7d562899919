// Fuzzes the receive path of data packets from peers: the field reader, the opening of an
// enciphered payload with a keyed session, and the routing rules that read frames (the
// proxy ARP answer, the heartbeat marker). Input: the datagram after its 17-byte header.
#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "CPacketCodec.h"
#include "DataPlane.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {
CCryptogram* session()
{
    static CCryptogram* s = [] {
        CCryptogram* c = new CCryptogram(0);
        unsigned char secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        c->DeriveSessionKey(secret, 16);
        c->m_bKeyReady = 1;
        return c;
    }();
    return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] { return freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    if (size > 4000)
        return 0;
    CBiDirectionBuffer packet(reinterpret_cast<const char*>(data), static_cast<int>(size));
    DataPlane::Received r;
    if (DataPlane::ReadDataPacket(packet, r) != 0)
        return 0;
    if (r.mark == "E" && DataPlane::OpenEnciphered(packet, session(), r.plainLength) != 0)
        return 0;
    CPacketParser parser(&packet);
    CARPPacketBuffer* reply = nullptr;
    DataPlane::AnswerArpRequest(&parser, inet_addr("10.1.2.3"), &reply);
    if (reply != nullptr)
        reply->delete_self();
    volatile bool marker = DataPlane::IsHeartBeatMarker(packet);
    (void)marker;
    return 0;
}
