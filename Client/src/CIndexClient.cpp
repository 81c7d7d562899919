// The index-server query: request, connection, reply parser, server cache and the query
// thread. The decisions taken on the result belong to the client object.
#include "CIndexClient.h"

#include "CClientConfigFile.h"
#include "CStunClient.h"
#include "MessageCodec.h"
#include "PLShmLogManager.h"

#include <ace/OS_NS_errno.h>
#include <ace/SOCK_Connector.h>
#include <ace/Thread_Manager.h>
#include <ace/Time_Value.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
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

CIndexClient::CIndexClient(CStunClient* owner, const char* mainHostName,
                           const char* backupHostName, int timeout)
    : m_bAddressSet{false, false, false},
      m_mainHostName(mainHostName ? mainHostName : ""),
      m_backupHostName(backupHostName ? backupHostName : ""),
      m_connectedServer(0),
      m_timeout(timeout),
      m_pOwner(owner),
      m_threadID(),
      m_bThreadSpawned(false),
      m_bRunning(false)
{
    if (m_logID == 255)
        m_logID = IPLLOGManager::getInst()->createLog("IndexClient", 0);
}

CIndexClient::~CIndexClient()
{
    m_bRunning.store(false);
    if (m_bThreadSpawned) {
        ACE_Thread_Manager::instance()->join(m_threadID);
        m_bThreadSpawned = false;
    }
}

int CIndexClient::StartQueryThread()
{
    printf("Now start query thread to contact index server!\n");
    m_bRunning.store(true);
    int failures = 0;

    std::string mainHost = m_mainHostName;
    std::string backupHost = m_backupHostName;
    std::string thirdHost;
    CClientConfigFile* cfg = m_pOwner ? m_pOwner->GetConfigFile() : nullptr;
    if (cfg) {
        mainHost = cfg->getStringConfValue(kIndexSrvConnHostKey, m_mainHostName.c_str(), nullptr);
        backupHost =
            cfg->getStringConfValue(kIndexSrvConnHost2Key, m_backupHostName.c_str(), nullptr);
        thirdHost = cfg->getIndexSrvAddr3();
        m_group = cfg->getGroupName() ? cfg->getGroupName() : "";
        m_user = cfg->getUserName() ? cfg->getUserName() : "";
        m_passwd = cfg->getPassWord() ? cfg->getPassWord() : "";
    }

    const std::string* hosts[2] = {&mainHost, &backupHost};
    for (int i = 0; i < 2; ++i) {
        m_bAddressSet[i] = !hosts[i]->empty() &&
                           m_IndexSrvAddress[i].set(kIndexSrvPort, hosts[i]->c_str(), 1, AF_INET) == 0;
        if (!m_bAddressSet[i]) {
            ++failures;
            printf("m_IndexSrvAddress.set failed! error: %d\n", ACE_OS::last_error());
        }
    }
    if (!thirdHost.empty()) {
        m_bAddressSet[2] =
            m_IndexSrvAddress[2].set(kIndexSrvPort, thirdHost.c_str(), 1, AF_INET) == 0;
        if (!m_bAddressSet[2]) {
            ++failures;
            printf("m_IndexSrvAddress.set failed! error: %d, try:%s\n", ACE_OS::last_error(),
                   thirdHost.c_str());
        }
    }
    if (failures > 2) {
        m_bRunning.store(false);
        return -1;
    }

    if (ACE_Thread_Manager::instance()->spawn(IndexSrv_Query_Thread_Proc, this,
                                              THR_NEW_LWP | THR_JOINABLE, &m_threadID) == -1) {
        printf("Create IndexSrv_Query_Thread_Proc failed! error: %d\n", ACE_OS::last_error());
        m_bRunning.store(false);
        return -1;
    }
    m_bThreadSpawned = true;
    return 0;
}

ACE_THR_FUNC_RETURN CIndexClient::IndexSrv_Query_Thread_Proc(void* arg)
{
    if (arg)
        static_cast<CIndexClient*>(arg)->IndexSrv_Query_Proc();
    return 0;
}

void CIndexClient::HandBack()
{
    if (m_pOwner)
        m_pOwner->IndexServerContactResult(m_resultCode.c_str(), m_resultServerAddr.c_str(),
                                           m_resultServerPort.c_str());
    m_bRunning.store(false);
}

void* CIndexClient::IndexSrv_Query_Proc()
{
    printf("start IndexSrv_Query_Thread_Proc thread\n");

    if (!m_serverIPPortMap.empty()) {
        std::map<int, std::string>::iterator first = m_serverIPPortMap.begin();
        std::string entry = first->second;
        m_serverIPPortMap.erase(first);
        size_t colon = entry.find(':');
        if (colon != std::string::npos && colon > 0 && colon + 1 < entry.size()) {
            m_resultServerAddr = entry.substr(0, colon);
            std::string port = entry.substr(colon + 1);
            size_t next = port.find(':');
            m_resultServerPort = next == std::string::npos ? port : port.substr(0, next);
            if (m_resultCode.empty())
                m_resultCode = "00";
            printf("Now using new Server: %s:%s\n", m_resultServerAddr.c_str(),
                   m_resultServerPort.c_str());
        }
        HandBack();
        return nullptr;
    }

    printf("Enter IndexSrv_Query_Thread_Proc4\n");
    ACE_SOCK_Stream stream;
    if (ConnectIndexServer(stream) != 0) {
        printf("HTTP connection to the index web host failed\n");
        HandBack();
        return nullptr;
    }

    const std::string& hostName = m_connectedServer == 2 ? m_backupHostName : m_mainHostName;
    std::string request = BuildIndexSrvQuery(m_group, m_user, m_passwd, hostName);
    if (SendIndexSrvQuery(stream, request) != 0) {
        printf("fatch /group/client_group_ip.php failed\n");
        stream.close();
        HandBack();
        return nullptr;
    }

    std::string reply;
    RxIndexSrvQueryResult(stream, reply);
    ParseIndexSrvQueryResult(reply, 0);
    stream.close();
    HandBack();
    return nullptr;
}

int CIndexClient::ConnectIndexServer(ACE_SOCK_Stream& stream)
{
    ACE_SOCK_Connector connector;
    printf("Now connect to main index server: %s/%d\n", m_IndexSrvAddress[0].get_host_addr(),
           m_IndexSrvAddress[0].get_port_number());
    m_timeout = kIndexWaitSeconds;
    for (int i = 0; i < 3; ++i) {
        const ACE_INET_Addr& addr = m_IndexSrvAddress[i];
        if (i > 0)
            printf("Can not connect to main index server, try backup index server:%s/%d\n",
                   addr.get_host_addr(), addr.get_port_number());
        ACE_Time_Value timeout(m_timeout);
        // An address that did not resolve is a failed attempt; nothing is sent to it.
        if (m_bAddressSet[i] && connector.connect(stream, addr, &timeout) == 0) {
            m_connectedServer = static_cast<unsigned char>(i + 1);
            printf(i == 0 ? "Now connected to main index server: %s/%d\n"
                          : "Now connected to backup index server: %s/%d\n",
                   addr.get_host_addr(), addr.get_port_number());
            return 0;
        }
    }
    printf("Can not connect to backup index server!\n");
    return -1;
}

int CIndexClient::SendIndexSrvQuery(ACE_SOCK_Stream& stream, std::string& request)
{
    printf("SendIndexSrvQuery\n");
    if (request.empty())
        return -1;
    ACE_Time_Value timeout(m_timeout);
    size_t sent = 0;
    ssize_t n = stream.send_n(request.data(), request.size(), &timeout, &sent);
    if (n < 0 || sent < request.size()) {
        printf("Send index query string failed!\n");
        return -1;
    }
    return 0;
}

int CIndexClient::RxIndexSrvQueryResult(ACE_SOCK_Stream& stream, std::string& reply)
{
    char chunk[kIndexRecvChunk + 1];
    while (reply.size() < kIndexReplyCap) {
        ACE_Time_Value timeout(kIndexWaitSeconds);
        ssize_t n = stream.recv(chunk, kIndexRecvChunk, &timeout);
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
int CIndexClient::ParseIndexSrvQueryResult(std::string& reply, signed char bodyOnly)
{
    printf("ParseIndexSrvQueryResult\n");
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
    printf("return string:%s\n", reply.c_str());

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
            printf("Adding ZR(%d): %s\n", i, server);
            m_serverIPPortMap[i] = server;
        }
    }
    if (code)
        m_resultCode = code;
    printf("Result code from index server: %s, new server address:%s:%s\n",
           m_resultCode.c_str(), m_resultServerAddr.c_str(), m_resultServerPort.c_str());
    return 0;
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
