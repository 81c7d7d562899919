// The index-server client: one HTTP/1.0 query on a thread of its own that asks the index
// service for the registration servers of the client's group, and the process-wide cache
// of the servers the last reply named. It is not the login: the result goes back to the
// client object, which decides what follows.
#ifndef CINDEXCLIENT_H
#define CINDEXCLIENT_H

#include <ace/INET_Addr.h>
#include <ace/SOCK_Stream.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

class CStunClient;

// Settings that name the hosts the query connects to (TCP port 80). Without them the
// client connects to the hosts it names in the Host header (the client settings' index
// server names), so a deployment or a test namespace's hosts file decides where they are.
extern const char* const kIndexSrvConnHostKey;   // "IndexSrvHost"
extern const char* const kIndexSrvConnHost2Key;  // "IndexSrvHost2"

// The reply is read up to this many bytes; the rest is dropped unread.
const size_t kIndexReplyCap = 64 * 1024;

// The path of the query; its values follow as group_name, user_name and passwd.
extern const char* const kIndexQueryPath;

// Percent-encodes the bytes of a query value that could end or split the value or the
// request line (controls, blanks, DEL, '&', '#', '%', '+') and leaves every other byte as
// it is. With keepSOH the byte 0x01 is kept: the password digest the service expects
// begins with it.
std::string EncodeIndexQueryValue(const std::string& value, bool keepSOH);

// The whole request, byte for byte: request line, Host header, empty line, LF line ends.
std::string BuildIndexSrvQuery(const std::string& group, const std::string& user,
                               const std::string& passwd, const std::string& hostName);

class CIndexClient {
public:
    // owner is not owned; the query reaches it only through the hand-back, and never once
    // this object is gone. The host names go into the Host header; timeout is kept but
    // every wait of the query is the fixed 10 s.
    CIndexClient(CStunClient* owner, const char* mainHostName, const char* backupHostName,
                 int timeout);
    // Abandons an unfinished query and returns at once: a connect, send or receive under
    // way ends, a look-up under way is left to end on its own, and nothing the thread does
    // afterwards reaches the owner or the server cache. Waits only for a hand-back that has
    // already begun (it never waits on the network). Without the client lock, or with it
    // only once isRunning() is false (see the lock order in the source).
    ~CIndexClient();
    CIndexClient(const CIndexClient&) = delete;
    CIndexClient& operator=(const CIndexClient&) = delete;

    // On the owner's thread (the constructing thread or the core thread with the client
    // lock held): copies the index hosts and the profile and starts the query thread, which
    // resolves the hosts itself, so this never waits on the network. 0 when the thread
    // runs, -1 when it could not start; then nothing is handed back. When none of the hosts
    // resolves the thread reports it through CStunClient::IndexQueryNotStarted instead of
    // a hand-back.
    int StartQueryThread();

    // The thread entry; arg is a heap copy of the query's shared state, which the thread
    // frees. The thread is detached: nothing joins it and nothing waits for it at exit.
    static void* IndexSrv_Query_Thread_Proc(void* arg);
    // The query's body on the calling thread, after the look-ups: a cached server, or one
    // index query; ends in exactly one hand-back unless the query is abandoned.
    void* IndexSrv_Query_Proc();

    int ConnectIndexServer(ACE_SOCK_Stream& stream);
    int SendIndexSrvQuery(ACE_SOCK_Stream& stream, std::string& request);
    // Appends what arrives until the peer closes, 10 s pass without data, the reply
    // reaches kIndexReplyCap or the query is abandoned. Always 0.
    int RxIndexSrvQueryResult(ACE_SOCK_Stream& stream, std::string& reply);
    // Takes the result code and servers out of a reply (with its HTTP header unless
    // bodyOnly) and fills the server cache. 0 parsed, -1 no usable reply. The reply is
    // outside input; it is changed in place.
    int ParseIndexSrvQueryResult(std::string& reply, signed char bodyOnly);

    // True from StartQueryThread until the result has been handed back (or the failure
    // reported); false once abandoned. Any thread.
    bool isRunning() const;
    // The owner's hand-back clears the flag while it holds the client lock, so a contact
    // asked for right after the result is taken is never refused as "in progress".
    void ClearRunningFlag();

    // Read these only when no query thread runs.
    const std::string& getResultCode() const;
    const std::string& getResultServerAddr() const;
    const std::string& getResultServerPort() const;
    unsigned char getConnectedServer() const;

    // Registration servers of the last successful reply, "address:port" at keys 0, 1, ...
    // in reply order; consumed lowest key first. Query threads touch it under
    // ServerCacheMutex(); an abandoned query neither fills nor consumes it.
    static std::map<int, std::string> m_serverIPPortMap;
    static std::mutex& ServerCacheMutex();

private:
    class Query;
    std::shared_ptr<Query> m_query;

    static unsigned char m_logID;
};

// Prints the IPv4 addresses of a host name and lists them back in order; -1 for a null
// name or one that does not resolve. Nothing in the client calls it.
int ResolveDNS(std::map<std::string, int>& addresses, const char* hostName);

#endif
