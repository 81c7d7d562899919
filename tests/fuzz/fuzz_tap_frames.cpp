// Fuzzes the frames the host writes to the TAP device, through GetDataFromTapDevice on an
// online client: the ARP answer, the heartbeat marker, the route decision by the destination
// MAC, the data-packet header, the relay wrapping and the sending-rate check. Three members
// are known: bob (reachable, a keyed session), carol (never reached) and dave (reached
// through his server); their chosen paths, the server's feature level and the rate budget
// come from the input. Input: byte 0 the mode, byte 1 the clock step; the rest is the frame.
// The harness runs in a network namespace of its own (only a loopback that is down), so
// nothing it sends leaves the process's namespace.
#include "CBiDirectionString.h"
#include "CClientConfigFile.h"
#include "CCryptogram.h"
#include "ClientFuzzKit.h"
#include "CStunClient.h"
#include "MessageFuzzKit.h"
#include "StunNode.h"
#include "StunNodeMap.h"

#include <ace/Guard_T.h>

#include <sched.h>
#include <stdint.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace {

CStunClient* makeClient()
{
    CStunClient* c = fuzzkit::MakeIsolatedOnlineClient("fuzz_tap_frames", "enable_encrypt=1\n");
    if (c == nullptr)
        return nullptr;
    ACE_Guard<ACE_Thread_Mutex> guard(c->m_mutex);
    struct {
        const char* name;
        const char* vip;
        int status;
        bool keyed;
    } members[] = {{"bob", "10.1.2.7", CAN_BE_REACHED, true},
                   {"carol", "10.1.2.8", NEVER_REACHED, false},
                   {"dave", "10.1.2.9", NO_LONGER_REACHED, false}};
    for (const auto& m : members) {
        StunNode* n = new StunNode(m.name, m.vip, "127.0.0.2", 7002, "127.0.0.1:7001", "3.4.0", 30, 0, "1", nullptr);
        n->status = m.status;
        n->peerSrvPathVerified = 1;
        if (m.keyed)
            n->pCryptogram = fuzzkit::KeyedSession();
        c->m_pGroupNodeMap->AddUsr(n);
    }
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CStunClient* client = makeClient();
    if (client == nullptr || size < 2 || size > 2100)
        return 0;
    ACE_Guard<ACE_Thread_Mutex> guard(client->m_mutex);
    static const char* const paths[] = {"", "0", "1", "2"};
    const uint8_t mode = data[0];
    for (const char* name : {"bob", "carol", "dave"})
        if (StunNode* n = client->getStunNodebyName(name))
            n->pathID = paths[(mode >> (name[0] == 'b' ? 0 : 2)) & 3];
    client->m_ServerFeatureLevel = static_cast<unsigned char>(1 + ((mode >> 4) & 3));
    // The rate check: off, or a small limit with an empty or a full budget.
    client->m_MaxPktRate = (mode & 0x40) ? 10 : 0;
    if (mode & 0x40)
        client->m_RateBuffer = (mode & 0x80) ? 0 : 1000;
    fuzzkit::now() += ACE_Time_Value(0, data[1] * 10000);

    CBiDirectionBuffer frame(2000);
    frame.push_back(reinterpret_cast<const char*>(data + 2), static_cast<int>(size - 2));
    client->GetDataFromTapDevice(&frame);
    return 0;
}
