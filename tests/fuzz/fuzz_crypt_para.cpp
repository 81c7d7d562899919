// Fuzzes the receive path of "CryptPara" on a real client: the input is everything after
// the sender's virtual address (CrypHead, P, G and the two public keys as a peer may send
// them), handed to the client's dispatcher. The first byte picks the sender (one the client
// is boss towards, or not), where it came from, and whether the sender's node holds a ready
// session or a fresh one; each input starts from a copy of that session.
#include "CClientConfigFile.h"
#include "ClientFuzzKit.h"
#include "CCryptogram.h"
#include "CIndexClient.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "PLShmLogManager.h"
#include "StunClientMsgHandler.h"
#include "StunNode.h"
#include "StunNodeMap.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const unsigned short kServerPort = 1800;

struct Rig {
    CStunClient* client = nullptr;
    StunClientMsgHandler* handler = nullptr;
    CCryptogram* ready = nullptr;
    CCryptogram* fresh = nullptr;
};

Rig* makeRig()
{
    static char noLog[] = "/nonexistent/fuzz-shm-log-key";
    setShmLogKeyPath(noLog);
    if (!freopen("/dev/null", "w", stdout))
        return nullptr;
    // Index hosts on loopback (nothing answers there), listen ports away from a real client's.
    std::string settings = "IndexSrvHost=127.0.0.1\nIndexSrvHost2=127.0.0.1\nLocalPortOffset=" +
                           std::to_string(25000 + getpid() % 10000) +
                           "\ngroupname=g1\nusername=alice\npasswd=x\nenable_encrypt=1\n";
    Rig* r = new Rig;
    r->client = fuzzkit::MakeClient(settings, "x");
    if (r->client == nullptr) {
        delete r;
        return nullptr;
    }
    CClientConfigFile* cfg = r->client->GetConfigFile();
    cfg->setServerAddr("127.0.0.1");
    cfg->setServerPort(kServerPort);
    r->client->m_iStatus.store(ONLINE_STATUS);
    r->client->m_VirtualIPAndNetmask = CIPAndNetmask("10.1.2.3", "255.255.255.0");
    r->handler = new StunClientMsgHandler(r->client);
    CCryptogram peer(1);
    r->ready = new CCryptogram(1);
    r->ready->setEncryptParameters(nullptr, nullptr, peer.getHexPubkey());
    r->fresh = new CCryptogram(1);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig* rig = makeRig();
    if (rig == nullptr || size < 1 || size > 2048)
        return 0;
    const uint8_t pick = data[0];
    // "bob" sorts after "alice" (alice answers offers), "aaron" before (alice is boss).
    const char* sender = (pick & 1) ? "aaron" : "bob";
    const bool viaServer = (pick & 2) != 0;
    CStunClient& c = *rig->client;
    const unsigned short peerPort = 4000;
    StunNode* node = c.getStunNodebyName(sender);
    if (node == nullptr) {
        node = c.m_pGroupNodeMap->AddUsr(new StunNode(sender, "10.1.2.7", "127.0.0.2", peerPort, "", "3.4.0", 30,
                                                      0, "1", nullptr));
        if (node == nullptr)
            return 0;
    }
    node->status = (pick & 4) ? CAN_BE_REACHED : NEVER_REACHED;
    delete node->pCryptogram;
    node->pCryptogram = (pick & 8) ? nullptr : new CCryptogram((pick & 16) ? *rig->ready : *rig->fresh);

    std::string body = std::string("CryptPara;g1;") + sender + ";alice;10.1.2.7;";
    body.append(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<char> b(body.begin(), body.end());
    b.push_back('\0');
    c.m_pMSGSock->m_srcAddr = viaServer ? ACE_INET_Addr(kServerPort, "127.0.0.1", AF_INET)
                                        : ACE_INET_Addr(peerPort, "127.0.0.2", AF_INET);
    rig->handler->process_pkt(b.data(), static_cast<int>(b.size()));
    // What was sent waits for acknowledgements that never come: drop it, so the backlogs
    // stay as small as at the start.
    c.m_pMSGSock->RemoveBacklogMessageMap("127.0.0.1", kServerPort);
    c.m_pMSGSock->RemoveBacklogMessageMap("127.0.0.2", peerPort);
    return 0;
}
