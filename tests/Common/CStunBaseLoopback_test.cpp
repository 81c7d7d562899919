// Two processes on loopback, each running the client loop over a real message socket:
//
//   parent: alice  <-- UDP on 127.0.0.1 -->  child: bob
//
// Each sends the other a reliable message (through SendMessageToUser), a 3000-byte message
// (sliced), a plain and an enciphered data packet; each checks what arrives and stops once it
// has everything and its own reliable messages are acknowledged.
#include "CBiDirectionString.h"
#include "CConfigFile.h"
#include "CCryptogram.h"
#include "CIPAndNetmask.h"
#include "CMessageSock.h"
#include "CStunBase.h"
#include "CSystemClock.h"
#include "EventHandler.h"
#include "MessageHandler.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Larger than the 2000 bytes one received datagram may hold, so this message only arrives if it is
// sliced.
const int kBigLen = 3000;

// Byte i is who[i % size] + i, so alice's and bob's 60-byte frames differ. For "bob", byte 3 is
// 'b'+3.
std::string frameOf(const std::string& who)
{
    std::string f(60, '\0');
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<char>(who[i % who.size()] + i);
    return f;
}

class TestSettings : public CConfigFile {
public:
    TestSettings() : CConfigFile("")
    {
        m_lifeValueCheckInterval = 10000;
        m_maxLifeValue = 31536000;
    }
};

class Peer;

// Hands each delivered message body to its Peer's onMessage.
class Handler : public MessageHandler {
public:
    explicit Handler(Peer* p) : m_peer(p) {}
    void process_pkt(char* body, int len) override;

private:
    Peer* m_peer;
};

class Peer : public CStunBase {
public:
    // One bit per expected arrival; GOT_ALL is 1|2|4|8 = 15.
    enum { GOT_HELLO = 1, GOT_BIG = 2, GOT_PLAIN = 4, GOT_CIPHER = 8, GOT_ALL = 15 };

    // m_port goes in as 0 and comes back holding the port the message socket bound.
    Peer(const char* me, const char* other, const CCryptogram& session)
        : CStunBase(new TestSettings()), m_me(me), m_other(other), m_session(session)
    {
        m_pEventHandler = new SelectEventHandler();
        Handler* h = new Handler(this);
        // The message socket hands data packets to the handler's m_pClient; without it they are
        // dropped and RecvData would never run.
        h->m_pClient = this;
        m_pMsgHandler = h;
        m_port = 0;
        m_pMSGSock = new CMessageSock(m_port, m_pEventHandler, h, &CStunBase::msg_tx_error_dealer, this);
        create_group("g");
    }

    unsigned short port() const { return m_port; }

    // Files the other user in group "g" with its loopback port and a copy of the session key, so
    // each node owns its own cryptogram.
    void meet(unsigned short otherPort)
    {
        CStunNodeMap* table = nullptr;
        checkUserExist("g", m_other.c_str(), nullptr, &table);
        StunNode* n = table->AddUsr(new StunNode(m_other.c_str(), "10.9.0.2", "127.0.0.1", otherPort,
                                                 nullptr, nullptr, 100, 0, nullptr, nullptr));
        n->pCryptogram = new CCryptogram(m_session);
        m_otherPort = otherPort;
    }

    const CIPAndNetmask& getVirtualIPAndNetmask() const override { return m_vip; }

    void onMessage(const char* body, int len)
    {
        std::string b(body, len);
        // A received body keeps its trailing NUL, hence the extra '\0' in the comparison.
        if (b == "Hello;" + m_other + ";" + std::string(1, '\0'))
            m_got |= GOT_HELLO;
        // The body is "Big;", 3000 copies of the sender's initial, then ";" and NUL, so it must
        // exceed 3004 bytes.
        if (b.compare(0, 4, "Big;") == 0 && b.size() > 4 + kBigLen &&
            b.substr(4, kBigLen) == std::string(kBigLen, m_other[0]))
            m_got |= GOT_BIG;
    }

    // "<user>;<mark>;<plain length>;<payload>;" NUL, header already skipped.
    void RecvData(CBiDirectionBuffer* packet, ACE_INET_Addr&) override
    {
        std::string p(packet->getData(), packet->getDataLen());
        // The packet is copied out and freed first, so each early return below leaves nothing
        // behind.
        packet->delete_self();
        std::string prefix = m_other + ";";
        // The minimum is the prefix plus mark, ';', one length digit, ';', the closing ';' and the
        // NUL; anything shorter cannot hold the fields.
        if (p.size() < prefix.size() + 6 || p.compare(0, prefix.size(), prefix) != 0 ||
            p.compare(p.size() - 2, 2, std::string(";\0", 2)) != 0)
            return;
        char mark = p[prefix.size()];
        // Skips the one-character mark and the ';' after it.
        size_t lenStart = prefix.size() + 2;
        size_t lenEnd = p.find(';', lenStart);
        if (lenEnd == std::string::npos)
            return;
        int plainLen = atoi(p.substr(lenStart, lenEnd - lenStart).c_str());
        // The payload runs from after the length field up to the closing ";" and NUL.
        std::string payload = p.substr(lenEnd + 1, p.size() - 2 - (lenEnd + 1));
        const std::string expected = frameOf(m_other);
        if (mark == 'P' && payload == expected && plainLen == 60)
            m_got |= GOT_PLAIN;
        // Decrypts in a 2000-byte buffer and requires the indicator check to pass. The 60 frame
        // bytes are compared from offset 2 of the result.
        if (mark == 'E' && plainLen == 60) {
            CBiDirectionBuffer b(2000);
            b.push_back(payload.data(), static_cast<int>(payload.size()));
            CCryptogram* s = getStunNode("g", m_other.c_str())->pCryptogram;
            if (s->DecryptMsg(b) == 0 && s->CompareIndicator(b.getData()) &&
                std::string(b.getData() + 2, 60) == expected)
                m_got |= GOT_CIPHER;
        }
    }

    // The first call sends everything and starts a 15 s deadline. It returns -1 at the deadline,
    // or 0.5 s after all four arrivals are in and the backlog to the other end is empty. Otherwise
    // it returns 0.
    int otherActions() override
    {
        ACE_Time_Value now = CSystemClock::now();
        if (!m_sent) {
            m_sent = true;
            m_giveUp = now + ACE_Time_Value(15, 0);
            sendEverything();
        }
        if (now > m_giveUp)
            return -1;
        if (m_got == GOT_ALL && acknowledged()) {
            // Linger a little to acknowledge retransmissions whose first acknowledgement was lost.
            if (m_doneAt == ACE_Time_Value::zero)
                m_doneAt = now;
            if (now - m_doneAt > ACE_Time_Value(0, 500000))
                return -1;
        }
        return 0;
    }

    int got() const { return m_got; }
    // Nothing left in the backlog towards the other end.
    bool acknowledged() const
    {
        ACE_INET_Addr other(m_otherPort, "127.0.0.1", AF_INET);
        return m_pMSGSock->backlogSize(CMessageSock::endpointKey(other).c_str()) == 0;
    }

private:
    void sendEverything()
    {
        // The reliable hello goes through the user lookup in group "g", unlike the big message,
        // which is sent straight to the port.
        CBiDirectionString hello(2000);
        hello.push_back(("Hello;" + m_me + ";").c_str());
        SendMessageToUser(hello, PKT_RELIABLE, "g", m_other.c_str(), nullptr);

        // 4000 bytes of room for the 3005-byte body and its framing.
        CBiDirectionString big(4000);
        big.push_back(("Big;" + std::string(kBigLen, m_me[0]) + ";").c_str());
        m_pMSGSock->SendMessage(big, PKT_RELIABLE, "127.0.0.1", m_otherPort, MAX_SEND_TIMES, nullptr);

        // A temporary node built without the session key that meet() attaches, sent alongside the
        // keyed node from meet(). Only frames that BuildDataPacket accepts (return 0) are sent.
        StunNode plainPeer(m_other.c_str(), "10.9.0.2", "127.0.0.1", m_otherPort, nullptr, nullptr,
                           1, 0, nullptr, nullptr);
        StunNode* keyedPeer = getStunNode("g", m_other.c_str());
        for (StunNode* to : {&plainPeer, keyedPeer}) {
            const std::string f = frameOf(m_me);
            CBiDirectionBuffer frame(2000);
            frame.push_back(f.data(), static_cast<int>(f.size()));
            if (m_pMSGSock->BuildDataPacket(frame, m_me.c_str(), to) == 0)
                m_pMSGSock->SendDataPkt(frame, "127.0.0.1", m_otherPort, 1);
        }
    }

    std::string m_me, m_other;
    CCryptogram m_session;
    unsigned short m_port = 0;
    unsigned short m_otherPort = 0;
    int m_got = 0;
    bool m_sent = false;
    ACE_Time_Value m_giveUp;
    ACE_Time_Value m_doneAt = ACE_Time_Value::zero;
    CIPAndNetmask m_vip{"10.9.0.1", "255.255.255.0"};
};

void Handler::process_pkt(char* body, int len) { m_peer->onMessage(body, len); }

}  // namespace

TEST(CStunBaseLoopback, TwoProcessesExchangeMessagesSlicesAndDataPackets)
{
    // One agreed key for the pair, as a finished negotiation leaves it.
    CCryptogram a(1), b(1);
    // Mirrors a finished negotiation. a's parameters and public key set up b (returning 1), then
    // b's public key completes a (returning 0), giving the pair one shared key.
    std::string p = a.getHexP(), g = a.getHexG(), pubA = a.getHexPubkey();
    ASSERT_EQ(b.setEncryptParameters(p.c_str(), g.c_str(), pubA.c_str()), 1);
    std::string pubB = b.getHexPubkey();
    ASSERT_EQ(a.setEncryptParameters(nullptr, nullptr, pubB.c_str()), 0);

    Peer alice("alice", "bob", a);
    Peer bob("bob", "alice", b);
    ASSERT_NE(alice.port(), 0);
    ASSERT_NE(bob.port(), 0);
    alice.meet(bob.port());
    bob.meet(alice.port());

    // Flushes buffered output so the child does not write it a second time.
    fflush(stdout);
    // Both peers and their bound sockets exist in both processes; the parent runs alice and the
    // child runs bob.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bob.run();
        // _exit skips the test framework's teardown in the child. The status carries bob's arrival
        // bits plus 16 if his backlog emptied.
        _exit(bob.got() | (bob.acknowledged() ? 16 : 0));
    }
    alice.run();

    int status = 0;
    pid_t done = 0;
    // Up to 200 waits of 100 ms, 20 s in all, which outlasts each peer's 15 s deadline.
    for (int i = 0; i < 200 && done == 0; ++i) {  // at most 20 s
        done = waitpid(child, &status, WNOHANG);
        if (done == 0)
            usleep(100000);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child never stopped";
    }
    EXPECT_EQ(alice.got(), Peer::GOT_ALL);
    EXPECT_TRUE(alice.acknowledged());
    ASSERT_TRUE(WIFEXITED(status));
    // 15 | 16 = 31: bob got all four kinds and saw his reliable messages acknowledged.
    EXPECT_EQ(WEXITSTATUS(status), Peer::GOT_ALL | 16) << "what bob received";
}
