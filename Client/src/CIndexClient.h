// The index-server client: one HTTP/1.0 query on a thread of its own that asks the index
// service for the registration servers of the client's group, and the process-wide cache
// of the servers the last reply named. It is not the login: the result goes back to the
// client object, which decides what follows.
#ifndef CINDEXCLIENT_H
#define CINDEXCLIENT_H

#include <ace/INET_Addr.h>
#include <ace/SOCK_Stream.h>
#include <ace/Thread.h>

#include <atomic>
#include <map>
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
    // owner is not owned and must outlive this object (the client deletes its index client
    // before it is destroyed). The host names go into the Host header; timeout is kept but
    // every wait of the query is the fixed 10 s.
    CIndexClient(CStunClient* owner, const char* mainHostName, const char* backupHostName,
                 int timeout);
    // Clears the running flag and waits for the query thread, its remaining connection
    // attempts included, so no result reaches an owner that is going away.
    ~CIndexClient();
    CIndexClient(const CIndexClient&) = delete;
    CIndexClient& operator=(const CIndexClient&) = delete;

    // On the owner's thread (the constructing thread or the core thread with the client
    // lock held): resolves the index hosts (this blocks) and starts the query thread.
    // 0 when the thread runs, -1 when it could not start; then nothing is handed back.
    int StartQueryThread();

    static ACE_THR_FUNC_RETURN IndexSrv_Query_Thread_Proc(void* arg);
    // The query thread's body: a cached server, or one index query; always ends in
    // exactly one hand-back to the owner.
    void* IndexSrv_Query_Proc();

    int ConnectIndexServer(ACE_SOCK_Stream& stream);
    int SendIndexSrvQuery(ACE_SOCK_Stream& stream, std::string& request);
    // Appends what arrives until the peer closes, 10 s pass without data, or the reply
    // reaches kIndexReplyCap. Always 0.
    int RxIndexSrvQueryResult(ACE_SOCK_Stream& stream, std::string& reply);
    // Takes the result code and servers out of a reply (with its HTTP header unless
    // bodyOnly) and fills the server cache. 0 parsed, -1 no usable reply. The reply is
    // outside input; it is changed in place.
    int ParseIndexSrvQueryResult(std::string& reply, signed char bodyOnly);

    // True from StartQueryThread until the result has been handed back. Any thread.
    bool isRunning() const { return m_bRunning.load(); }
    // The owner's hand-back clears the flag while it holds the client lock, so a contact
    // asked for right after the result is taken is never refused as "in progress".
    void ClearRunningFlag() { m_bRunning.store(false); }

    const std::string& getResultCode() const { return m_resultCode; }
    const std::string& getResultServerAddr() const { return m_resultServerAddr; }
    const std::string& getResultServerPort() const { return m_resultServerPort; }
    unsigned char getConnectedServer() const { return m_connectedServer; }

    // Registration servers of the last successful reply, "address:port" at keys 0, 1, ...
    // in reply order; consumed lowest key first. Touched only by query threads, one at a
    // time (the owner never runs two contacts at once).
    static std::map<int, std::string> m_serverIPPortMap;

private:
    void HandBack();

    ACE_INET_Addr m_IndexSrvAddress[3];
    bool m_bAddressSet[3];
    std::string m_mainHostName;
    std::string m_backupHostName;
    unsigned char m_connectedServer;
    int m_timeout;
    CStunClient* m_pOwner;
    ACE_thread_t m_threadID;
    bool m_bThreadSpawned;
    std::string m_resultServerAddr;
    std::string m_resultServerPort;
    std::string m_resultCode;
    std::atomic<bool> m_bRunning;

    // The profile, copied on the owner's thread so the query thread reads no settings.
    std::string m_group;
    std::string m_user;
    std::string m_passwd;

    static unsigned char m_logID;
};

// Prints the IPv4 addresses of a host name and lists them back in order; -1 for a null
// name or one that does not resolve. Nothing in the client calls it.
int ResolveDNS(std::map<std::string, int>& addresses, const char* hostName);

#endif
