// Fuzzes slice reassembly: the input is a list of records, each either a slice from one of
// eight senders (sequence number, index, count, chunk) or a clock step followed by the sweep.
// Eight senders at their own bound exceed the bound over all senders, so both are reached;
// the owner spares the first sender, as the client spares its server.
//
// record: op(1) seq(2) id(1) num(1) len(1) [len chunk bytes when op bit 3 is clear]
//   op bit 7: clock step of (op & 0x7f) seconds, then the sweep (the rest of the record is
//             not read); bit 0: sequence numbers just below the wrap; bit 2: num is used as it
//             is (else num % 6 + 1); bit 3: a full 1300-byte chunk; bits 4-6: the sender.
#include "CMessageSock.h"
#include "MessageFuzzKit.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

const unsigned short FIRST_SENDER_PORT = 4000;

// Spares the first sender's partial messages, as the client spares its server's.
class SparingOwner : public fuzzkit::FreeingOwner {
public:
    bool SparedSliceSender(ACE_INET_Addr& sender) const override
    {
        sender = ACE_INET_Addr(FIRST_SENDER_PORT, "127.0.0.1", AF_INET);
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool init = fuzzkit::quietStart();
    (void)init;
    fuzzkit::ParsingHandler handler;
    SparingOwner owner;
    handler.m_pClient = &owner;
    unsigned short port = 0;
    // Never bound to the event loop; only its reassembly is used.
    CMessageSock sock(port, nullptr, &handler, nullptr, nullptr);
    size_t at = 0;
    while (at + 6 <= size) {
        uint8_t op = data[at];
        if (op & 0x80) {
            fuzzkit::now() += ACE_Time_Value(op & 0x7f, 0);
            sock.CheckandDumpCachedMsg();
            at += 1;
            continue;
        }
        int seq = data[at + 1] | (data[at + 2] << 8);
        if (op & 1)
            seq = (seq + 999999000) % 999999999;
        int id = data[at + 3] % 8;
        int num = (op & 4) ? data[at + 4] : data[at + 4] % 6 + 1;
        size_t len = data[at + 5];
        at += 6;
        std::string chunk;
        if (op & 8) {
            chunk.assign(1300, static_cast<char>('a' + id));
        } else {
            if (len > size - at)
                len = size - at;
            chunk.assign(reinterpret_cast<const char*>(data + at), len);
            at += len;
        }
        chunk += ";";
        chunk.push_back('\0');
        ACE_INET_Addr from(static_cast<unsigned short>(FIRST_SENDER_PORT + ((op >> 4) & 7)), "127.0.0.1", AF_INET);
        sock.receivedSlicedPkt(from, seq, id, num, &chunk[0], static_cast<int>(chunk.size()));
        if (sock.partialMessageCount() > MAX_PARTIAL_TOTAL)
            __builtin_trap();
    }
    volatile size_t state = sock.partialMessageCount();
    (void)state;
    return 0;
}
