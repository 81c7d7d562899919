// Builds the client object for the fuzzers that drive the client core. Not a fuzzer itself.
#ifndef CLIENTFUZZKIT_H
#define CLIENTFUZZKIT_H

#include "CClientConfigFile.h"
#include "CCryptogram.h"
#include "CStunClient.h"
#include "MessageFuzzKit.h"
#include "StunNode.h"
#include "StunNodeMap.h"

#include <ace/Guard_T.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzkit {

// A client of group "g1", user "alice", built on `settings` (written to a temporary file,
// which is removed again: settings are read once, at construction). Its first index contact
// goes to loopback, where nothing answers; it has handed back when this returns. Null when
// the file cannot be written.
inline CStunClient* MakeClient(const std::string& settings, const char* passwd)
{
    char path[] = "/tmp/fuzz_client_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return nullptr;
    bool written = write(fd, settings.data(), settings.size()) == static_cast<ssize_t>(settings.size());
    close(fd);
    if (!written) {
        unlink(path);
        return nullptr;
    }
    CStunClient* c = new CStunClient(path, "g1", "alice", passwd);
    unlink(path);
    for (int i = 0; i < 1000 && c->getIndexResultCount() < 1; ++i)
        usleep(10000);
    // The count goes up at the start of the locked hand-back: the lock waits for the rest.
    { ACE_Guard<ACE_Thread_Mutex> g(c->m_mutex); }
    return c;
}

// Sends the client's diagnostics to /dev/null, once per run: the fuzzer's own output stays.
inline void QuietStdout()
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
}

// MakeClient brought to what a successful login leaves: online at 10.1.2.3/24, the
// data-packet prefixes built, the server on loopback's discard port. Aborts when the
// client cannot be built.
inline CStunClient* MakeOnlineClient(const std::string& settings)
{
    CStunClient* s = MakeClient(settings, "\x01" "0123456789abcdef0123456789abcdef");
    if (s == nullptr)
        abort();
    ACE_Guard<ACE_Thread_Mutex> guard(s->m_mutex);
    s->GetConfigFile()->setServerAddr("127.0.0.1");
    s->GetConfigFile()->setServerPort(9);
    s->m_iStatus.store(ONLINE_STATUS);
    s->m_VirtualIPAndNetmask = CIPAndNetmask("10.1.2.3", "255.255.255.0");
    s->m_IP2UserNameMap.Init(s->GetConfigFile());
    return s;
}

// The node of user at 127.0.0.2:port with the given status, made (virtual IP vip) when the
// group has none; *made says whether it was. Null when the table refused it.
inline StunNode* ResetMember(CStunClient& c, const char* user, const char* vip, unsigned short port, int status,
                             bool* made = nullptr)
{
    StunNode* n = c.getStunNodebyName(user);
    if (made != nullptr)
        *made = n == nullptr;
    if (n == nullptr)
        n = c.m_pGroupNodeMap->AddUsr(new StunNode(user, vip, "127.0.0.2", port, "", "3.4.0", 30, 0, "1", nullptr));
    if (n == nullptr)
        return nullptr;
    n->externalIP = "127.0.0.2";
    n->externalPort = port;
    n->status = status;
    return n;
}

// MakeOnlineClient for the harnesses that send to what an input names: the process first
// enters a network namespace of its own (only a loopback that is down), so nothing leaves
// it (aborts when it cannot), and starts quietly on the fuzzer's clock (quietStart). The
// server is 127.0.0.1:7000, also as the registration-server record; `extra` is added to
// the settings of group g1, user alice.
inline CStunClient* MakeIsolatedOnlineClient(const char* harness, const std::string& extra)
{
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        fprintf(stderr, "%s: no network namespace of its own; refusing to run\n", harness);
        abort();
    }
    if (!quietStart())
        return nullptr;
    CStunClient* c = MakeOnlineClient("IndexSrvHost=127.0.0.1\nIndexSrvHost2=127.0.0.1\ngroupname=g1\n"
                                      "username=alice\npasswd=x\n" + extra);
    ACE_Guard<ACE_Thread_Mutex> guard(c->m_mutex);
    c->GetConfigFile()->setServerPort(7000);
    c->m_RegSrvInfo.address = "127.0.0.1";
    c->m_RegSrvInfo.port = 7000;
    return c;
}

// A session with a fixed key, ready at once: group generation is too slow per input.
inline CCryptogram* KeyedSession()
{
    CCryptogram* c = new CCryptogram(0);
    unsigned char secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    c->DeriveSessionKey(secret, 16);
    c->m_bKeyReady = 1;
    return c;
}

}  // namespace fuzzkit

#endif
