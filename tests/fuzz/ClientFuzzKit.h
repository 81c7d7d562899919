// Builds the client object for the fuzzers that drive the client core. Not a fuzzer itself.
#ifndef CLIENTFUZZKIT_H
#define CLIENTFUZZKIT_H

#include "CClientConfigFile.h"
#include "CStunClient.h"
#include "StunNode.h"
#include "StunNodeMap.h"

#include <ace/Guard_T.h>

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

}  // namespace fuzzkit

#endif
