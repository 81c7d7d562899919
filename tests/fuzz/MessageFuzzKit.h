// Shared pieces of the message transport fuzzers: a clock they step themselves, a quiet start
// (no log segment, no diagnostics on the terminal), a handler that parses every body and an
// owner that frees every data packet.
#ifndef MESSAGEFUZZKIT_H
#define MESSAGEFUZZKIT_H

#include "CBiDirectionString.h"
#include "CIPAndNetmask.h"
#include "CMessageSockOwner.h"
#include "CSystemClock.h"
#include "MessageCodec.h"
#include "MessageHandler.h"
#include "PLShmLogManager.h"

#include <cstdio>

namespace fuzzkit {

inline ACE_Time_Value& now()
{
    static ACE_Time_Value t(1700000000, 0);
    return t;
}
inline ACE_Time_Value clockSource() { return now(); }

// Call once: the fuzzer steps the clock with now() += ...
inline bool quietStart()
{
    static char noLog[] = "/nonexistent/fuzz-shm-log-key";
    setShmLogKeyPath(noLog);
    CSystemClock::setSource(&clockSource);
    return freopen("/dev/null", "w", stdout) != nullptr;
}

// Parses every body it is given, as the client's dispatcher does.
class ParsingHandler : public MessageHandler {
public:
    void process_pkt(char* body, int len) override
    {
        MessageParser p(body, len);
        if (p.getHeader())
            while (p.getPara()) {
            }
    }
};

// The socket's owner, with the virtual subnet 10.9.0.0/16 (no message may go there); it
// frees every data packet it is given.
class FreeingOwner : public CMessageSockOwner {
public:
    FreeingOwner() : virt("10.9.0.1", "255.255.0.0") {}
    const CIPAndNetmask& getVirtualIPAndNetmask() const override { return virt; }
    void RecvData(CBiDirectionBuffer* packet, ACE_INET_Addr&) override { packet->delete_self(); }
    CIPAndNetmask virt;
};

}  // namespace fuzzkit

#endif
