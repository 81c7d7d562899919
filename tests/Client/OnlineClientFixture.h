// A client object brought to the state a successful login leaves (online, virtual address
// 10.1.2.3/24, prefixes built, a server address on loopback) without a server or a TAP
// device, with loopback sockets that stand for the server and for peers. The
// loop is not run: tests call the client's operations directly, as the loop would, with
// the client lock held. Test support for the client's message families.
#ifndef ONLINECLIENTFIXTURE_H
#define ONLINECLIENTFIXTURE_H

#include "CBiDirectionString.h"
#include "CClientConfigFile.h"
#include "CIndexClient.h"
#include "IndexServerCache.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "ClientTestSettings.h"
#include "FakeClock.h"
#include "StunNode.h"
#include "StunNodeMap.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Dgram.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A UDP socket on 127.0.0.1 that stands for a server or a peer.
class LoopbackPeer {
public:
    // Servers sit on 127.0.0.1 and peers on 127.0.0.2, so that the client tells them apart
    // by host as it does on a network.
    explicit LoopbackPeer(const char* ip = "127.0.0.2")
    {
        ACE_INET_Addr any(static_cast<unsigned short>(0), ip, AF_INET);
        m_sock.open(any, AF_INET);
        m_sock.get_local_addr(m_addr);
    }
    ~LoopbackPeer() { m_sock.close(); }
    unsigned short port() const { return m_addr.get_port_number(); }
    std::string host() const { char t[32] = ""; m_addr.get_host_addr(t, sizeof t); return t; }
    // The next datagram, or "" after timeoutMs.
    std::string recv(int timeoutMs = 500)
    {
        ACE_INET_Addr from;
        return recv(timeoutMs, from);
    }
    // The same, also telling where it came from.
    std::string recv(int timeoutMs, ACE_INET_Addr& from)
    {
        char buf[4096];
        ACE_Time_Value t(0, timeoutMs * 1000);
        ssize_t n = m_sock.recv(buf, sizeof buf, from, 0, &t);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // Sends bytes from this socket to ip:port.
    void send(const std::string& bytes, const char* ip, unsigned short port)
    {
        m_sock.send(bytes.data(), bytes.size(), ACE_INET_Addr(port, ip, AF_INET));
    }
    // Every datagram that arrives within timeoutMs of the previous one.
    std::vector<std::string> drain(int timeoutMs = 200)
    {
        std::vector<std::string> out;
        for (int i = 0; i < 200; ++i) {
            std::string d = recv(timeoutMs);
            if (d.empty())
                break;
            out.push_back(d);
        }
        return out;
    }

private:
    ACE_SOCK_Dgram m_sock;
    ACE_INET_Addr m_addr;
};

// The body of a datagram: what follows its 17-byte header, without the final NUL.
inline std::string BodyOf(const std::string& datagram)
{
    if (datagram.size() < 18)
        return "";
    return datagram.substr(17, datagram.size() - 18);
}

class OnlineClient : public ::testing::Test {
protected:
    void SetUp() override { make(""); }

    void make(const std::string& extra, const std::string& group = "g1")
    {
        teardown();
        m_client = build(m_dir, m_server, "alice", "10.1.2.3", extra, group);
        m_path = m_dir.path() + "/alice.config";
    }

    // An online client of the group (g1 unless given) as user at virtual address vip/24,
    // whose server is `server`; its settings file sits in dir.
    static std::unique_ptr<CStunClient> build(TempDir& dir, LoopbackPeer& server, const std::string& user,
                                              const char* vip, const std::string& extra,
                                              const std::string& group = "g1")
    {
        std::string path = dir.write(user + ".config", ClientTestSettings("groupname=" + group + "\nusername=" + user +
                                                                          "\npasswd=x\nenable_encrypt=0\n" + extra));
        std::vector<char> text(path.begin(), path.end());
        text.push_back('\0');
        ClearIndexServerCache();
        std::unique_ptr<CStunClient> c(new CStunClient(text.data(), group.c_str(), user.c_str(),
                                                       "\x01" "0123456789abcdef0123456789abcdef"));
        // Let the first index contact (to loopback port 80, where nothing answers) end, so
        // that its hand-back does not change the status under the test.
        for (int i = 0; i < 1000 && c->getIndexResultCount() < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ACE_Guard<ACE_Thread_Mutex> guard(c->m_mutex);
        CClientConfigFile* cfg = c->GetConfigFile();
        cfg->setServerAddr("127.0.0.1");
        cfg->setServerPort(server.port());
        c->m_iStatus.store(ONLINE_STATUS);
        c->m_VirtualIPAndNetmask = CIPAndNetmask(vip, "255.255.255.0");
        c->m_IP2UserNameMap.Init(cfg);
        c->m_ServerFeatureLevel = 2;
        c->m_ISPIdentityCode = "1";
        c->m_RegSrvInfo.address = "127.0.0.1";
        c->m_RegSrvInfo.port = server.port();
        return c;
    }

    void TearDown() override { teardown(); }

    void teardown()
    {
        if (m_client) {
            m_client->m_iStatus.store(IDLE_STATUS);
            m_client.reset();
        }
    }

    // A member's node as an introduction leaves it, with a chosen status, at a peer socket.
    StunNode* addPeer(const char* user, const char* vip, LoopbackPeer& at, int status = CAN_BE_REACHED)
    {
        StunNode* n = new StunNode(user, vip, "127.0.0.2", at.port(), "", "3.4.0", 30, 0, "1", nullptr);
        n->status = status;
        // The server's word for where he is, as the introduction gives it.
        n->SetIntroducedEndpoint("127.0.0.2", at.port());
        return m_client->m_pGroupNodeMap->AddUsr(n);
    }

    // Sets the datagram source the message handlers read.
    void from(const char* ip, unsigned short port)
    {
        ACE_INET_Addr a(port, ip, AF_INET);
        m_client->m_pMSGSock->m_srcAddr = a;
    }

    CClientConfigFile* cfg() { return m_client->GetConfigFile(); }

    // What the client sent to p, each reliable message acknowledged as p would, so that the
    // next one queued for p goes out at once (the loop is not run to read real ones).
    std::vector<std::string> sent(LoopbackPeer& p, int timeoutMs = 100)
    {
        std::vector<std::string> got;
        ACE_INET_Addr at(p.port(), p.host().c_str(), AF_INET);
        for (int i = 0; i < 100; ++i) {
            std::string d = p.recv(timeoutMs);
            if (d.empty())
                break;
            got.push_back(d);
            if (d.size() > 16 && d[15] == PKT_RELIABLE)
                m_client->m_pMSGSock->receivedAck(at, CMessageSock::getSequenceNumber(d.data(), static_cast<int>(d.size())));
        }
        return got;
    }

    // A text as a message field carries it: the level-two separator is escaped.
    static std::string Escaped(std::string s)
    {
        std::string out;
        for (char ch : s) {
            if (ch == ',' || ch == ';' || ch == '\\')
                out += '\\';
            out += ch;
        }
        return out;
    }

    FakeClock m_clock;
    TempDir m_dir;
    std::string m_path;
    LoopbackPeer m_server{"127.0.0.1"};
    std::unique_ptr<CStunClient> m_client;
};

#endif
