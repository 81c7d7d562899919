// The index-server query: request, connection, reply parser, server cache and the query
// thread. The decisions taken on the result belong to the client object.
#include "CIndexClient.h"

#include "CClientConfigFile.h"
#include "CStunClient.h"
#include "MessageCodec.h"
#include "PLShmLogManager.h"

#include "Util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

const char* const kIndexSrvConnHostKey = "IndexSrvHost";
const char* const kIndexSrvConnHost2Key = "IndexSrvHost2";
const char* const kIndexQueryPath = "/group/client_group_ip.php";

std::map<int, std::string> CIndexClient::m_serverIPPortMap;
unsigned char CIndexClient::m_logID = 255;

namespace {

const int kIndexSrvPort = 80;
const int kIndexWaitSeconds = 10;
const size_t kIndexRecvChunk = 1023;

// Closes the query's own socket on every way out of the query.
struct StreamCloser {
    ACE_SOCK_Stream& stream;
    ~StreamCloser() { stream.close(); }
};

int msLeft(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The address as dotted text in a buffer of the caller's: two query threads may print at
// once, and the form without a buffer shares one inside ACE.
struct AddrText {
    explicit AddrText(const ACE_INET_Addr& addr)
    {
        if (addr.get_host_addr(text, sizeof text) == nullptr)
            snprintf(text, sizeof text, "0.0.0.0");
    }
    char text[INET6_ADDRSTRLEN];
};

// Looks an index host up as an IPv4 address on the index port. "" when it resolved, else
// the resolver's own reason, for a line that names the host beside it.
std::string LookUpIndexHost(const std::string& host, ACE_INET_Addr& addr)
{
    if (host.empty())
        return "no host name given";
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc == EAI_SYSTEM) {
        char text[128];
        return strerror_r(errno, text, sizeof text);  // the GNU form: the text it gives
    }
    if (rc != 0)
        return gai_strerror(rc);
    std::string reason = "no IPv4 address";
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in))
            continue;
        sockaddr_in sin = *reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        sin.sin_port = htons(kIndexSrvPort);
        addr.set(&sin, sizeof sin);
        reason.clear();
        break;
    }
    freeaddrinfo(list);
    return reason;
}

bool mustEncode(unsigned char c, bool keepSOH)
{
    if (keepSOH && c == 0x01)
        return false;
    return c <= 0x20 || c == 0x7f || c == '&' || c == '#' || c == '%' || c == '+';
}

}  // namespace

std::string EncodeIndexQueryValue(const std::string& value, bool keepSOH)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (mustEncode(c, keepSOH)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// GET <path>?group_name=<g>&user_name=<u>&passwd=<p> HTTP/1.0 LF Host:<host> LF LF
std::string BuildIndexSrvQuery(const std::string& group, const std::string& user,
                               const std::string& passwd, const std::string& hostName)
{
    std::string request = "GET ";
    request += kIndexQueryPath;
    request += "?group_name=" + EncodeIndexQueryValue(group, false);
    request += "&user_name=" + EncodeIndexQueryValue(user, false);
    request += "&passwd=" + EncodeIndexQueryValue(passwd, true);
    request += " HTTP/1.0\nHost:" + hostName + "\n\n";
    return request;
}

// Everything a query thread uses, shared by the CIndexClient and its thread, so that a
// thread whose CIndexClient is gone (abandoned) only ever touches this.
//
// Lock order: client lock, then query mutex (m_handBackMutex), never the other way. The
// hand-back (and the report that no host resolved) marks itself under way under the query
// mutex, drops it, and only then calls into the owner, which takes the client lock; Abandon
// waits, under the query mutex, until no hand-back is under way. Two rules keep that wait
// from closing a cycle with the client lock:
// - The owner abandons under the client lock in one place only, ContactIndexServer, and
//   there only when the running flag is clear. The flag is cleared inside the hand-back's
//   client-lock section, so by then the hand-back waits for the client lock no more: the
//   owner at most waits for the few steps that are left. While a hand-back waits for the
//   client lock the flag is still set, and ContactIndexServer refuses the contact instead.
// - The destructor of the client abandons without the client lock.
// The hand-back's own status events never end in SVRQUIT_STATUS, so it never starts a
// contact (and an abandon of itself) from inside.
class CIndexClient::Query {
public:
    Query(CStunClient* owner, const char* mainHostName, const char* backupHostName, int timeout)
        : m_bAddressSet{false, false, false},
          m_mainHostName(mainHostName ? mainHostName : ""),
          m_backupHostName(backupHostName ? backupHostName : ""),
          m_connectedServer(0),
          m_timeout(timeout),
          m_pOwner(owner),
          m_bRunning(false),
          m_bAbandoned(false),
          m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~Query()
    {
        if (m_wakeFd >= 0)
            close(m_wakeFd);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // The thread's whole run: the look-ups, then the query.
    void Run();
    // Resolves the three index hosts; the number that failed.
    int ResolveHosts();
    void Proc();
    int Connect(ACE_SOCK_Stream& stream);
    // Where attempt i goes, for its lines: the resolved address, else the host's name.
    std::string Target(int i) const;
    int Send(ACE_SOCK_Stream& stream, const std::string& request);
    int Receive(ACE_SOCK_Stream& stream, std::string& reply);
    // Parses into servers; the cache is filled by whoever takes the result.
    int Parse(std::string& reply, signed char bodyOnly, std::map<int, std::string>& servers);
    // Erases the cache entry the result came from (takenKey, -1 for none), stores the
    // servers of a reply and hands the result back; nothing when abandoned.
    void HandBack(int takenKey, const std::map<int, std::string>& servers);
    // None of the hosts resolved: the owner's start-failure path instead of a hand-back.
    void NotStarted();

    // Any thread; returns at once unless a hand-back is under way.
    void Abandon();
    bool Abandoned() const { return m_bAbandoned.load(); }
    // A line of the query's own, printed only while the query is not abandoned.
    void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Filled on the owner's thread before the thread starts.
    std::string m_connHost[3];
    std::string m_group;
    std::string m_user;
    std::string m_passwd;

    ACE_INET_Addr m_IndexSrvAddress[3];
    bool m_bAddressSet[3];
    std::string m_mainHostName;
    std::string m_backupHostName;
    unsigned char m_connectedServer;
    int m_timeout;
    CStunClient* m_pOwner;
    std::string m_resultServerAddr;
    std::string m_resultServerPort;
    std::string m_resultCode;
    std::atomic<bool> m_bRunning;

private:
    // 1 when fd is ready for events, 0 when ms passed (or poll failed), -1 when abandoned.
    int WaitReady(int fd, short events, int ms);
    int ConnectTo(ACE_SOCK_Stream& stream, const ACE_INET_Addr& addr);
    // Marks a hand-back (or the report that no host resolved) under way: false when the
    // query is abandoned, and then nothing may reach the owner. Else EndHandBack follows.
    bool BeginHandBack();
    void EndHandBack();

    std::mutex m_handBackMutex;
    std::condition_variable m_handBackDone;
    bool m_bHandingBack = false;     // under m_handBackMutex
    std::atomic<bool> m_bAbandoned;  // set under m_handBackMutex
    // Written once by Abandon, never read: it wakes every wait of the thread for good.
    // The thread's socket is never closed or shut down from outside; the thread closes it.
    int m_wakeFd;
};

void CIndexClient::Query::Abandon()
{
    {
        std::unique_lock<std::mutex> lock(m_handBackMutex);
        m_bAbandoned.store(true);
        m_bRunning.store(false);
        m_handBackDone.wait(lock, [this] { return !m_bHandingBack; });
    }
    if (m_wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(m_wakeFd, &one, sizeof one);
        (void)n;
    }
}

bool CIndexClient::Query::BeginHandBack()
{
    std::lock_guard<std::mutex> lock(m_handBackMutex);
    if (Abandoned())
        return false;
    m_bHandingBack = true;
    return true;
}

void CIndexClient::Query::EndHandBack()
{
    std::lock_guard<std::mutex> lock(m_handBackMutex);
    m_bHandingBack = false;
    m_handBackDone.notify_all();
}

void CIndexClient::Query::Say(const char* format, ...)
{
    if (Abandoned())
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

int CIndexClient::Query::WaitReady(int fd, short events, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    pollfd fds[2] = {{fd, events, 0}, {m_wakeFd, POLLIN, 0}};
    for (;;) {
        if (Abandoned())
            return -1;
        int n = poll(fds, 2, msLeft(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (fds[1].revents != 0 || Abandoned())
            return -1;
        // An error or hang-up counts as ready: the call that follows sees it.
        return n > 0 && fds[0].revents != 0 ? 1 : 0;
    }
}

int CIndexClient::Query::ResolveHosts()
{
    int failures = 0;
    for (int i = 0; i < 3 && !Abandoned(); ++i) {
        const std::string& host = m_connHost[i];
        // No third host is no attempt; an empty main or backup name is a failed one.
        if (i == 2 && host.empty())
            break;
        const std::string reason = LookUpIndexHost(host, m_IndexSrvAddress[i]);
        m_bAddressSet[i] = reason.empty();
        // A look-up ends when it ends; an owner that left meanwhile hears nothing of it.
        if (m_bAddressSet[i] || Abandoned())
            continue;
        ++failures;
        Say("cannot resolve %s: %s\n", host.empty() ? "\"\"" : host.c_str(), reason.c_str());
    }
    return failures;
}

void CIndexClient::Query::Run()
{
    int failures = ResolveHosts();
    if (Abandoned())
        return;
    // Without a third host at most two can fail, so the query runs even when both
    // built-in names failed; its connection attempts then fail.
    if (failures > 2) {
        NotStarted();
        return;
    }
    Proc();
}

void CIndexClient::Query::NotStarted()
{
    if (!BeginHandBack())
        return;
    if (m_pOwner)
        m_pOwner->IndexQueryNotStarted();
    m_bRunning.store(false);
    EndHandBack();
}

void CIndexClient::Query::HandBack(int takenKey, const std::map<int, std::string>& servers)
{
    // An abandoned query hands nothing back: no look-up for it either.
    if (Abandoned())
        return;
    // The server name is resolved here, before the lock, so that the hand-back, which an
    // abandoning owner may wait for, never waits on the network.
    std::string resolved;
    if (m_pOwner && !m_resultServerAddr.empty())
        resolved = ResolveNameToIPText(m_resultServerAddr.c_str());

    if (!BeginHandBack())
        return;
    {
        std::lock_guard<std::mutex> cache(ServerCacheMutex());
        if (takenKey >= 0)
            m_serverIPPortMap.erase(takenKey);
        for (const auto& server : servers)
            m_serverIPPortMap[server.first] = server.second;
    }
    if (m_pOwner)
        m_pOwner->IndexServerContactResult(m_resultCode.c_str(), m_resultServerAddr.c_str(),
                                           m_resultServerPort.c_str(), resolved.c_str());
    m_bRunning.store(false);
    EndHandBack();
}

void CIndexClient::Query::Proc()
{
    Say("start IndexSrv_Query_Thread_Proc thread\n");
    const std::map<int, std::string> noServers;

    int cachedKey = -1;
    std::string entry;
    {
        std::lock_guard<std::mutex> cache(ServerCacheMutex());
        if (!m_serverIPPortMap.empty()) {
            cachedKey = m_serverIPPortMap.begin()->first;
            entry = m_serverIPPortMap.begin()->second;
        }
    }
    if (cachedKey >= 0) {
        size_t colon = entry.find(':');
        if (colon != std::string::npos && colon > 0 && colon + 1 < entry.size()) {
            m_resultServerAddr = entry.substr(0, colon);
            std::string port = entry.substr(colon + 1);
            size_t next = port.find(':');
            m_resultServerPort = next == std::string::npos ? port : port.substr(0, next);
            if (m_resultCode.empty())
                m_resultCode = "00";
            Say("Now using new Server: %s:%s\n", m_resultServerAddr.c_str(),
                m_resultServerPort.c_str());
        }
        // The entry leaves the cache with the hand-back, so an abandoned query keeps it.
        HandBack(cachedKey, noServers);
        return;
    }

    Say("Enter IndexSrv_Query_Thread_Proc4\n");
    ACE_SOCK_Stream stream;
    StreamCloser closer{stream};
    if (Connect(stream) != 0) {
        if (Abandoned())
            return;
        Say("HTTP connection to the index web host failed\n");
        HandBack(-1, noServers);
        return;
    }

    const std::string& hostName = m_connectedServer == 2 ? m_backupHostName : m_mainHostName;
    std::string request = BuildIndexSrvQuery(m_group, m_user, m_passwd, hostName);
    if (Send(stream, request) != 0) {
        if (Abandoned())
            return;
        Say("fatch /group/client_group_ip.php failed\n");
        stream.close();
        HandBack(-1, noServers);
        return;
    }

    std::string reply;
    Receive(stream, reply);
    if (Abandoned())
        return;
    std::map<int, std::string> servers;
    Parse(reply, 0, servers);
    stream.close();
    HandBack(-1, servers);
}

int CIndexClient::Query::ConnectTo(ACE_SOCK_Stream& stream, const ACE_INET_Addr& addr)
{
    // Connected here rather than by ACE_SOCK_Connector, whose one call opens, waits and on
    // failure closes the socket: this wait must also end when the query is abandoned.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc = connect(fd, static_cast<const sockaddr*>(addr.get_addr()),
                     static_cast<socklen_t>(addr.get_size()));
    if (rc != 0 && errno == EINPROGRESS) {
        rc = -1;
        if (WaitReady(fd, POLLOUT, m_timeout * 1000) == 1) {
            int error = 0;
            socklen_t len = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
                rc = 0;
        }
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    stream.set_handle(fd);
    return 0;
}

std::string CIndexClient::Query::Target(int i) const
{
    if (m_bAddressSet[i])
        return AddrText(m_IndexSrvAddress[i]).text;
    return m_connHost[i].empty() ? "(no host)" : m_connHost[i];
}

int CIndexClient::Query::Connect(ACE_SOCK_Stream& stream)
{
    Say("Now connect to main index server: %s/%d\n", Target(0).c_str(), kIndexSrvPort);
    m_timeout = kIndexWaitSeconds;
    for (int i = 0; i < 3 && !Abandoned(); ++i) {
        const ACE_INET_Addr& addr = m_IndexSrvAddress[i];
        if (i > 0)
            Say("Can not connect to main index server, try backup index server:%s/%d\n", Target(i).c_str(),
                kIndexSrvPort);
        // An address that did not resolve is a failed attempt; nothing is sent to it.
        if (m_bAddressSet[i] && ConnectTo(stream, addr) == 0) {
            m_connectedServer = static_cast<unsigned char>(i + 1);
            if (i == 0)
                Say("Now connected to main index server: %s/%d\n", AddrText(addr).text,
                    addr.get_port_number());
            else
                Say("Now connected to backup index server: %s/%d\n", AddrText(addr).text,
                    addr.get_port_number());
            return 0;
        }
    }
    Say("Can not connect to backup index server!\n");
    return -1;
}

int CIndexClient::Query::Send(ACE_SOCK_Stream& stream, const std::string& request)
{
    Say("SendIndexSrvQuery\n");
    if (request.empty())
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_timeout);
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(stream.get_handle(), request.data() + sent, request.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
            WaitReady(stream.get_handle(), POLLOUT, msLeft(deadline)) == 1)
            continue;
        break;
    }
    if (sent < request.size()) {
        Say("Send index query string failed!\n");
        return -1;
    }
    return 0;
}

int CIndexClient::Query::Receive(ACE_SOCK_Stream& stream, std::string& reply)
{
    char chunk[kIndexRecvChunk + 1];
    while (reply.size() < kIndexReplyCap) {
        if (WaitReady(stream.get_handle(), POLLIN, kIndexWaitSeconds * 1000) != 1)
            break;
        ssize_t n = recv(stream.get_handle(), chunk, kIndexRecvChunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        chunk[n] = '\0';
        // Text only: a NUL ends the chunk.
        size_t len = strnlen(chunk, static_cast<size_t>(n));
        reply.append(chunk, std::min(len, kIndexReplyCap - reply.size()));
    }
    return 0;
}

// Reply: HTTP status line and headers, CRLF CRLF, then a body whose first blank-free
// token is  <any>;<code>;<addr>;<port>;<addr>;<port>;...;  with the codec's escapes.
int CIndexClient::Query::Parse(std::string& reply, signed char bodyOnly,
                               std::map<int, std::string>& servers)
{
    Say("ParseIndexSrvQueryResult\n");
    if (reply.empty())
        return -1;
    if (!bodyOnly) {
        size_t end = reply.find("\r\n\r\n");
        if (end == std::string::npos || end == 0)
            return -1;
        reply.erase(0, end + 4);
    }
    for (char& c : reply)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    size_t start = reply.find_first_not_of(' ');
    reply.erase(0, start == std::string::npos ? reply.size() : start);
    size_t stop = reply.find_first_of(std::string(" \0", 2));
    if (stop != std::string::npos)
        reply.erase(stop);
    Say("return string:%s\n", reply.c_str());

    std::vector<char> token(reply.begin(), reply.end());
    token.push_back('\0');
    MessageParser parser(token.data(), static_cast<int>(token.size()), ';', ',');
    parser.getHeader();
    const char* code = parser.getPara();
    if (code && strcmp(code, "00") == 0) {
        for (int i = 0;; ++i) {
            const char* addr = parser.getPara();
            const char* port = addr ? parser.getPara() : nullptr;
            if (!addr || !port)
                break;
            if (i == 0) {
                m_resultServerAddr = addr;
                m_resultServerPort = port;
            }
            char server[100];
            snprintf(server, sizeof server, "%s:%s", addr, port);
            Say("Adding ZR(%d): %s\n", i, server);
            servers[i] = server;
        }
    }
    if (code)
        m_resultCode = code;
    Say("Result code from index server: %s, new server address:%s:%s\n",
        m_resultCode.c_str(), m_resultServerAddr.c_str(), m_resultServerPort.c_str());
    return 0;
}

std::mutex& CIndexClient::ServerCacheMutex()
{
    static std::mutex mutex;
    return mutex;
}

CIndexClient::CIndexClient(CStunClient* owner, const char* mainHostName,
                           const char* backupHostName, int timeout)
    : m_query(std::make_shared<Query>(owner, mainHostName, backupHostName, timeout))
{
    if (m_logID == 255)
        m_logID = IPLLOGManager::getInst()->createLog("IndexClient", 0);
}

CIndexClient::~CIndexClient()
{
    m_query->Abandon();
}

int CIndexClient::StartQueryThread()
{
    printf("Now start query thread to contact index server!\n");
    Query& q = *m_query;
    q.m_bRunning.store(true);

    q.m_connHost[0] = q.m_mainHostName;
    q.m_connHost[1] = q.m_backupHostName;
    CClientConfigFile* cfg = q.m_pOwner ? q.m_pOwner->GetConfigFile() : nullptr;
    if (cfg) {
        q.m_connHost[0] = cfg->getStringConfValue(kIndexSrvConnHostKey, q.m_mainHostName.c_str(), nullptr);
        q.m_connHost[1] = cfg->getStringConfValue(kIndexSrvConnHost2Key, q.m_backupHostName.c_str(), nullptr);
        q.m_connHost[2] = cfg->getIndexSrvAddr3();
        q.m_group = cfg->getGroupName() ? cfg->getGroupName() : "";
        q.m_user = cfg->getUserName() ? cfg->getUserName() : "";
        q.m_passwd = cfg->getPassWord() ? cfg->getPassWord() : "";
    }

    // A plain detached thread: nothing may wait for a look-up that does not end, neither
    // the owner nor a thread manager at exit.
    std::shared_ptr<Query>* ref = new std::shared_ptr<Query>(m_query);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int error = pthread_create(&thread, &attr, IndexSrv_Query_Thread_Proc, ref);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        delete ref;
        printf("Create IndexSrv_Query_Thread_Proc failed! error: %d\n", error);
        q.m_bRunning.store(false);
        return -1;
    }
    return 0;
}

void* CIndexClient::IndexSrv_Query_Thread_Proc(void* arg)
{
    std::unique_ptr<std::shared_ptr<Query>> query(static_cast<std::shared_ptr<Query>*>(arg));
    if (query && *query)
        (*query)->Run();
    return nullptr;
}

void* CIndexClient::IndexSrv_Query_Proc()
{
    m_query->Proc();
    return nullptr;
}

int CIndexClient::ConnectIndexServer(ACE_SOCK_Stream& stream)
{
    return m_query->Connect(stream);
}

int CIndexClient::SendIndexSrvQuery(ACE_SOCK_Stream& stream, std::string& request)
{
    return m_query->Send(stream, request);
}

int CIndexClient::RxIndexSrvQueryResult(ACE_SOCK_Stream& stream, std::string& reply)
{
    return m_query->Receive(stream, reply);
}

int CIndexClient::ParseIndexSrvQueryResult(std::string& reply, signed char bodyOnly)
{
    std::map<int, std::string> servers;
    int result = m_query->Parse(reply, bodyOnly, servers);
    std::lock_guard<std::mutex> cache(ServerCacheMutex());
    for (const auto& server : servers)
        m_serverIPPortMap[server.first] = server.second;
    return result;
}

bool CIndexClient::isRunning() const
{
    return m_query->m_bRunning.load();
}

void CIndexClient::ClearRunningFlag()
{
    m_query->m_bRunning.store(false);
}

const std::string& CIndexClient::getResultCode() const
{
    return m_query->m_resultCode;
}

const std::string& CIndexClient::getResultServerAddr() const
{
    return m_query->m_resultServerAddr;
}

const std::string& CIndexClient::getResultServerPort() const
{
    return m_query->m_resultServerPort;
}

unsigned char CIndexClient::getConnectedServer() const
{
    return m_query->m_connectedServer;
}

int ResolveDNS(std::map<std::string, int>& addresses, const char* hostName)
{
    if (!hostName)
        return -1;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &list) != 0 || !list)
        return -1;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        char text[INET_ADDRSTRLEN];
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
            continue;
        printf("IP:%s\n", text);
        addresses[text] = 1;
    }
    freeaddrinfo(list);
    while (!addresses.empty()) {
        printf("List IP: %s\n", addresses.begin()->first.c_str());
        addresses.erase(addresses.begin());
    }
    printf("End\n");
    return 0;
}
