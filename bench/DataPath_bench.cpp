// Cost of one frame on the client's data path, without a TAP device or namespaces: a frame
// as the TAP handler hands it to the client, up to the datagram handed to the socket (sent
// over loopback to a sink), and a datagram waiting at the socket, up to the frame handed to
// the device writer; plain and enciphered. Reports nanoseconds and allocations per frame.
// The client's diagnostic lines go to /dev/null, block-buffered, as a console would take them.
#include "CBiDirectionString.h"
#include "CClientConfigFile.h"
#include "CCryptogram.h"
#include "CIndexClient.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "DataPacket.h"
#include "BenchKit.h"
#include "PLShmLogManager.h"
#include "StunNode.h"
#include "StunNodeMap.h"
#include "TestFrames.h"

#include <benchmark/benchmark.h>

#include <ace/Guard_T.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {
std::atomic<long> g_allocations(0);
}

// Every allocation of the process is counted: malloc and its kin are put in front of the C
// library's own, so new, the libraries and OpenSSL all pass here.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

namespace {

// The client's lines go to /dev/null while a benchmark runs; the benchmark's own report is
// written to the real standard output before and after.
class QuietStdout {
public:
    QuietStdout() : m_saved(dup(1)), m_null(open("/dev/null", O_WRONLY))
    {
        fflush(stdout);
        dup2(m_null, 1);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
        close(m_null);
    }

private:
    int m_saved;
    int m_null;
};

// An online client "alice" at 10.1.2.3/24 with encryption on, and two direct peers on
// 127.0.0.2: bob (10.1.2.7) with a ready session, carol (10.1.2.8) without one, so frames to
// carol go plain.
struct Rig {
    std::string dir;
    std::unique_ptr<CStunClient> client;
    Sink server{"127.0.0.1"};
    Sink bob{"127.0.0.2"};
    Sink carol{"127.0.0.2"};
    StunNode* bobNode = nullptr;
    StunNode* carolNode = nullptr;

    Rig()
    {
        char tmpl[] = "/tmp/datapath-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string path = dir + "/alice.config";
        FILE* f = fopen(path.c_str(), "w");
        fprintf(f, "IndexSrvHost=127.0.0.1\nIndexSrvHost2=127.0.0.1\nLocalPortOffset=%d\n"
                   "groupname=g1\nusername=alice\npasswd=x\nenable_encrypt=1\n",
                20000 + getpid() % 10000);
        fclose(f);
        std::string text = path;
        CIndexClient::m_serverIPPortMap.clear();
        client.reset(new CStunClient(&text[0], "g1", "alice", "\x01" "0123456789abcdef0123456789abcdef"));
        for (int i = 0; i < 1000 && client->getIndexResultCount() < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ACE_Guard<ACE_Thread_Mutex> guard(client->m_mutex);
        CClientConfigFile* cfg = client->GetConfigFile();
        cfg->setServerAddr("127.0.0.1");
        cfg->setServerPort(server.port);
        client->m_iStatus.store(ONLINE_STATUS);
        client->m_VirtualIPAndNetmask = CIPAndNetmask("10.1.2.3", "255.255.255.0");
        client->m_IP2UserNameMap.Init(cfg);
        client->m_ServerFeatureLevel = 2;
        client->m_ISPIdentityCode = "1";
        bobNode = addPeer("bob", "10.1.2.7", bob.port);
        carolNode = addPeer("carol", "10.1.2.8", carol.port);
        // bob's session agreed as the key negotiation would leave it.
        CCryptogram* mine = new CCryptogram(1);
        CCryptogram theirs(1);
        std::string p = mine->getHexP(), g = mine->getHexG(), pub = mine->getHexPubkey();
        theirs.setEncryptParameters(&p[0], &g[0], &pub[0]);
        std::string theirPub = theirs.getHexPubkey();
        mine->setEncryptParameters(nullptr, nullptr, &theirPub[0]);
        delete bobNode->pCryptogram;
        bobNode->pCryptogram = mine;
    }
    ~Rig()
    {
        client->m_iStatus.store(IDLE_STATUS);
        client.reset();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }

    StunNode* addPeer(const char* user, const char* vip, unsigned short port)
    {
        StunNode* n = new StunNode(user, vip, "127.0.0.2", port, "", "3.4.0", 30, 0, "1", nullptr);
        n->status = CAN_BE_REACHED;
        // Where the member's introduction says he is, as the client takes it from the server.
        n->SetIntroducedEndpoint("127.0.0.2", port);
        return client->m_pGroupNodeMap->AddUsr(n);
    }
};

Rig& rig()
{
    static Rig* r = [] {
        QuietStdout quiet;
        return new Rig();
    }();
    return *r;
}

// The socket's read callback as the event loop calls it once the burst is waiting: one call
// serves the whole burst.
void readBurst(CMessageSock* sock, int)
{
    CMessageSock::UdpSockRxCallBack(nullptr, sock);
}

// The data batch the device's read callback opens around the frames of one readiness.
void openBatch(CMessageSock* sock) { sock->beginDataBatch(); }
void closeBatch(CMessageSock* sock) { sock->endDataBatch(); }

void perFrameCounters(benchmark::State& state, long allocations, int burst)
{
    const double frames = static_cast<double>(state.iterations()) * burst;
    state.counters["allocs/frame"] = benchmark::Counter(static_cast<double>(allocations) / frames);
    state.counters["ns/frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}

// From the device: a burst of frames, each copied into the handler's reused buffer as its
// read does, then the client's whole road to the socket, inside one data batch as the
// handler opens it per readiness. Arg 0: plain (to carol), 1: enciphered (to bob).
void BM_FrameFromDevice(benchmark::State& state)
{
    Rig& r = rig();
    const bool enciphered = state.range(0) != 0;
    const int burst = 32;
    const std::string frame = FrameToVirtualMac(enciphered ? "10.1.2.7" : "10.1.2.8", static_cast<int>(state.range(1)));
    const Sink& sink = enciphered ? r.bob : r.carol;
    CBiDirectionBuffer buffer(2000);
    QuietStdout quiet;
    long allocations = 0;
    for (auto _ : state) {
        long before = g_allocations.load();
        {
            ACE_Guard<ACE_Thread_Mutex> guard(r.client->m_mutex);
            openBatch(r.client->m_pMSGSock);
            for (int i = 0; i < burst; ++i) {
                buffer.ResetForReuse();
                memcpy(buffer.getBuffer(), frame.data(), frame.size());
                buffer.push_end_index(static_cast<int>(frame.size()));
                r.client->GetDataFromTapDevice(&buffer);
            }
            closeBatch(r.client->m_pMSGSock);
        }
        allocations += g_allocations.load() - before;
        state.PauseTiming();
        sink.drain();
        state.ResumeTiming();
    }
    perFrameCounters(state, allocations, burst);
}
BENCHMARK(BM_FrameFromDevice)->ArgNames({"des", "len"})->Args({0, 64})->Args({0, 1200})->Args({1, 64})->Args({1, 1200});

// From a peer: a burst of data packets waiting at the client's socket, read by the socket's
// read callback and each taken through the client's receive road to the device writer (no
// device: the writer frees the frame). Arg 0: plain from carol, 1: enciphered from bob.
void BM_DatagramFromPeer(benchmark::State& state)
{
    Rig& r = rig();
    const bool enciphered = state.range(0) != 0;
    const int len = static_cast<int>(state.range(1));
    const int burst = 32;
    // The packet as the peer builds it: with bob's session (both ends derive the same key).
    CBiDirectionBuffer packet(2000);
    std::string frame = FrameToVirtualMac("10.1.2.3", len);
    packet.push_back(frame.data(), len);
    DataPacket::Build(packet, DataPacket::Prefix(enciphered ? "bob" : "carol").c_str(),
                      enciphered ? r.bobNode->pCryptogram : nullptr);
    const std::string datagram(packet.getData(), static_cast<size_t>(packet.getDataLen()));
    const Sink& peer = enciphered ? r.bob : r.carol;
    CMessageSock* sock = r.client->m_pMSGSock;
    sockaddr_in bound = {};
    socklen_t boundLen = sizeof bound;
    getsockname(sock->get_handle(), reinterpret_cast<sockaddr*>(&bound), &boundLen);
    const unsigned short port = ntohs(bound.sin_port);
    QuietStdout quiet;
    long allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < burst; ++i)
            peer.sendTo(port, datagram);
        pollfd p = {sock->get_handle(), POLLIN, 0};
        poll(&p, 1, 100);
        long before = g_allocations.load();
        state.ResumeTiming();
        {
            ACE_Guard<ACE_Thread_Mutex> guard(r.client->m_mutex);
            readBurst(sock, burst);
        }
        allocations += g_allocations.load() - before;
    }
    perFrameCounters(state, allocations, burst);
}
BENCHMARK(BM_DatagramFromPeer)->ArgNames({"des", "len"})->Args({0, 64})->Args({0, 1200})->Args({1, 64})->Args({1, 1200});

}  // namespace
