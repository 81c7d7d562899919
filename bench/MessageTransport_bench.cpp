// Cost of the message transport's hot paths: parsing a body in place, building one, framing
// and sending it, the receive path of one datagram, data packets, and the reassembly of a long
// body. Parsing and framing should not depend on copies of the body; sends and receives are
// one system call each over loopback.
#include "CBiDirectionString.h"
#include "CMessageSock.h"
#include "MessageCodec.h"
#include "MessageHandler.h"
#include "BenchKit.h"
#include "PLShmLogManager.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// process_pkt only passes the length to DoNotOptimize, so the receive benchmarks time the socket
// path and not any handling of the packet.
class NullHandler : public MessageHandler {
public:
    void process_pkt(char*, int len) override { benchmark::DoNotOptimize(len); }
};

// Semicolon-separated fields, header first, ending in ';'; BM_ParseBody walks every field of it.
const char kBody[] = "IntroduceAck;alice;10.1.0.7;203.0.113.9;40123;192.168.1.20:40123,10.0.0.5:40123;1;"
                     "0;203.0.113.1:8000;3;5A1F;";

}  // namespace

static void BM_ParseBody(benchmark::State& state)
{
    const size_t len = sizeof(kBody);  // with its NUL
    std::vector<char> buf(len);
    for (auto _ : state) {
        // Copying again on every pass gives each parse an uncut buffer; parsing the same buffer
        // twice would see the first pass's cuts.
        std::memcpy(buf.data(), kBody, len);  // the parser cuts its buffer
        MessageParser p(buf.data(), static_cast<int>(len));
        benchmark::DoNotOptimize(p.getHeader());
        // getPara returns null once the fields are used up, which ends the walk.
        while (char* f = p.getPara())
            benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_ParseBody);

static void BM_BuildBody(benchmark::State& state)
{
    for (auto _ : state) {
        MessageBuilder b("IntroduceAck", 2000);
        b.addPara("alice");
        b.addPara("10.1.0.7");
        b.addPara("203.0.113.9");
        b.addPara("40123");
        b.addPara("192.168.1.20:40123,10.0.0.5:40123");
        b.addPara("1");
        benchmark::DoNotOptimize(b.getMessageString().getDataLen());
    }
}
BENCHMARK(BM_BuildBody);

static void BM_FrameAndSendUnreliable(benchmark::State& state)
{
    NullHandler handler;
    unsigned short port = 0;
    CMessageSock sock(port, nullptr, &handler, nullptr, nullptr);
    Sink sink;
    // range(0) - 1 bytes plus the ';' pushed below make a body of exactly range(0) bytes: 64 gives
    // 63 'u' and ';'.
    const std::string body(static_cast<size_t>(state.range(0)) - 1, 'u');
    int n = 0;
    for (auto _ : state) {
        CBiDirectionString b(2000);
        b.push_back(body.data(), static_cast<int>(body.size()));
        b.push_back(';');
        benchmark::DoNotOptimize(sock.SendMessage(b, 'U', "127.0.0.1", sink.port, MAX_SEND_TIMES, nullptr));
        // The sink is drained every 64 sends and once more after the loop, so it reads off the
        // datagrams this loop sends.
        if (++n % 64 == 0)
            sink.drain();
    }
    sink.drain();
}
BENCHMARK(BM_FrameAndSendUnreliable)->Arg(64)->Arg(1300);

static void BM_ReceiveUnreliable(benchmark::State& state)
{
    NullHandler handler;
    unsigned short port = 0;
    CMessageSock sock(port, nullptr, &handler, nullptr, nullptr);
    Sink from;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    // port is read after construction to address the datagrams sent in the loop to sock.
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The datagram holds the header fields, kind 'U', range(0) payload bytes and a closing ';',
    // followed by the NUL pushed next.
    std::string d = "STUN;000000001;U;" + std::string(static_cast<size_t>(state.range(0)), 'r') + ";";
    d.push_back('\0');
    for (auto _ : state) {
        sendto(from.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        // Each pass sends one datagram and then calls the static receive callback directly, with
        // sock as its argument, so one datagram is handled per pass.
        CMessageSock::UdpSockRxCallBack(nullptr, &sock);
    }
}
BENCHMARK(BM_ReceiveUnreliable)->Arg(64)->Arg(1400);

static void BM_SendDataPacket(benchmark::State& state)
{
    NullHandler handler;
    unsigned short port = 0;
    CMessageSock sock(port, nullptr, &handler, nullptr, nullptr);
    Sink sink;
    std::string pkt = "STUN;000000000;D;alice;P;1400;" + std::string(1400, 'f') + ";";
    pkt.push_back('\0');
    CBiDirectionBuffer packet(pkt.data(), static_cast<int>(pkt.size()));
    int n = 0;
    for (auto _ : state) {
        sock.SendDataPkt(packet, "127.0.0.1", sink.port, 1);
        if (++n % 64 == 0)
            sink.drain();
    }
    sink.drain();
}
BENCHMARK(BM_SendDataPacket);

static void BM_ReassembleLongBody(benchmark::State& state)
{
    NullHandler handler;
    unsigned short port = 0;
    CMessageSock sock(port, nullptr, &handler, nullptr, nullptr);
    // 22 slices of SLICE_BODY_LEN bytes and a last one of 30000 - 22 * SLICE_BODY_LEN bytes, each
    // followed by ';' and a NUL.
    const int count = 23;  // a 30 000-byte body
    std::string full(SLICE_BODY_LEN, 's');
    full += ";";
    full.push_back('\0');
    std::string last = std::string(30000 - 22 * SLICE_BODY_LEN, 'l') + ";";
    last.push_back('\0');
    ACE_INET_Addr from(4000, "127.0.0.1", AF_INET);
    // base grows by count every round, so the first argument never repeats between rounds: round 0
    // passes 0 to 22, round 1 passes 23 to 45.
    int base = 0;
    // Reassembly prints every slice: that goes to /dev/null while measuring.
    fflush(stdout);
    // Flushing first keeps output printed earlier from going to /dev/null; the saved descriptor
    // restores stdout after the loop.
    int saved = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            std::string& chunk = i + 1 < count ? full : last;
            sock.receivedSlicedPkt(from, base + i, i, count, &chunk[0], static_cast<int>(chunk.size()));
        }
        base += count;
    }
    // Flushes what reassembly printed into /dev/null before stdout is pointed back at the saved
    // descriptor.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(devnull);
}
BENCHMARK(BM_ReassembleLongBody);
