// Fuzzes the frame field readers and the address-text parsers with arbitrary bytes.
#include "CPacketCodec.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CBiDirectionBuffer frame(reinterpret_cast<const char*>(data), static_cast<int>(size));
    CPacketParser p(&frame);
    volatile unsigned sink = p.getNetworkType() + p.getTransportType() + p.isValidIPPacket() +
                             p.isBroadcastPacket() + p.getArpOpType();
    const char* fields[] = {p.getDstMacAddr(), p.getSrcMacAddr(), p.getSrcIPAddr(), p.getDstIPAddr(),
                            p.getEtherHdr(), p.getIPHdr()};
    for (const char* f : fields)
        if (f)
            sink = sink + static_cast<unsigned char>(f[0]);
    FILE* saved = stdout;
    stdout = fopen("/dev/null", "w");
    if (stdout) {
        p.printMacAddr();
        p.printIPAddr();
        fclose(stdout);
    }
    stdout = saved;

    // The address parsers take six (four) raw bytes or a NUL-terminated text: the input,
    // padded with zeros to six bytes and ended with a NUL, in an exactly sized copy so that
    // any read past its end is caught.
    std::vector<char> bytes(data, data + size);
    if (bytes.size() < 6)
        bytes.resize(6, '\0');
    bytes.push_back('\0');
    MAC_Addr mac(bytes.data());
    IP_Addr ip(bytes.data());
    sink = sink + mac.addr[0] + ip.addr;
    (void)sink;
    return 0;
}
