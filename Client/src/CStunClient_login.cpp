// The login family of the client: index contact and its hand-back, "Register" and its
// answer "AuthResult", the login time-out, server loss and re-selection, the sending
// helpers towards the own server and the logout. Heartbeats and upkeep live elsewhere.
#include "CStunClient.h"
#include "ServerSource.h"

#include "CBiDirectionString.h"
#include "CClientConfigFile.h"
#include "CIndexClient.h"
#include "CMessageSock.h"
#include "CTapEventHandler.h"
#include "DecimalField.h"
#include "GatewayMAC.h"
#include "MessageCodec.h"
#include "PeerMessageFields.h"
#include "ReIntroduceRecord.h"
#include "StunClientMsgHandler.h"
#include "StunNode.h"
#include "StunNodeMap.h"
#include "Util.h"

#include <ace/Guard_T.h>

#include <stdio.h>
#include <string.h>

// Sent as the client-version field of every "Register".
const char* const glStrLanweaveVersion = "3.4.0";


namespace {

// Capacity handed to MessageBuilder for the "Register" and "UserQuit" messages built here.
const int kLoginMsgCapacity = 2000;
// Send-attempt limit passed to each SendMessage call aimed at a server in this file.
const int kMaxSendTimes = 30;
// Heartbeat interval AuthResult uses when the server gives zero or a negative value; the server
// life value then becomes ten times it.
const int kServerLifeFallbackInterval = 268435455;
// Value m_RateBuffer is reset to whenever AuthResult receives a maxPktRate field.
const int kRateBufferRefill = 40960;
// loginText cuts its result to kLoginTextMax - 1 = 1023 characters.
const int kLoginTextMax = 1024;

// Delays of the re-login and restart timers after an index hand-back.
const unsigned int kReLoginNewServerMs = 10;
const unsigned int kReLoginSameServerMs = 10000;
// Whenever the incremented LoginCount is a multiple of four, this replaces either of the two
// delays above.
const unsigned int kReLoginEveryFourthMs = 30000;
const unsigned int kRestartMs = 10000;
// Used instead of kRestartMs when the incremented LoginCount is a multiple of four.
const unsigned int kRestartEveryFourthMs = 40000;

// Result text of a login result code, kept only for codes strictly between "00" and "50".
std::string shownResultText(const char* code)
{
    std::string text;
    // The code is parsed first and the text blanked afterwards. For example, "01" keeps its text,
    // while "00", "50" and a null code give an empty string.
    parrseResultCode(code, &text);
    if (!code || strcmp(code, "00") <= 0 || strcmp(code, "50") >= 0)
        text = "";
    return text;
}

// The login text: the heading, the result text, a blank line and, when the server flagged a
// user message, that line; at most kLoginTextMax characters.
std::string loginText(const std::string& heading, const std::string& result, const char* userMsgFlag)
{
    // With heading "Login failed!" and an empty result, the text is "Login failed!\n\n\n".
    std::string text = heading + "\n" + result + "\n\n";
    // A non-empty flag appends the result text again, quoted, as the user-message line.
    if (userMsgFlag && *userMsgFlag)
        text += "User Message:\"" + result + "\"\n";
    if (text.size() > kLoginTextMax - 1)
        text.resize(kLoginTextMax - 1);
    return text;
}

}  // namespace

// --- Index hand-back ---------------------------------------------------------------------

void CStunClient::IndexServerContactResult(const char* resultCode, const char* serverAddress,
                                           const char* serverPort, const char* resolvedAddress)
{
    printf("IndexServerContactResult, rc=%s\n", resultCode ? resultCode : "");
    // Three cases. A non-empty code other than "00" is a refusal. "00" with a non-empty address
    // and port is a server. Anything else, such as a null code or "00" without a port, goes to the
    // restart branch.
    bool refusal = resultCode && *resultCode && strcmp(resultCode, "00") != 0;
    bool server = !refusal && resultCode && strcmp(resultCode, "00") == 0 && serverAddress && *serverAddress &&
                  serverPort && *serverPort;
    // Before the lock: a look-up may block. The index client hands the address in resolved.
    std::string resolved;
    // The name is resolved only when a server will be used. The index client's resolved form is
    // preferred over a fresh look-up.
    if (server)
        resolved = resolvedAddress ? resolvedAddress : ResolveNameToIPText(serverAddress);

    ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
    // The last hand-back and a running count are stored under the lock, together with the status
    // changes below.
    m_indexResultCode = resultCode ? resultCode : "";
    m_indexResultAddr = serverAddress ? serverAddress : "";
    m_indexResultPort = serverPort ? serverPort : "";
    ++m_indexResultCount;
    // Cleared under the lock: a contact asked for as soon as the lock is free must not
    // find this query still "in progress".
    if (m_pIndexClient)
        m_pIndexClient->ClearRunningFlag();
    CClientConfigFile* cfg = GetConfigFile();
    // A refusal sets no timer, so no re-login follows from this call. Code "01" counts as an
    // authentication failure; every other refusal counts as an index failure.
    if (refusal) {
        if (strcmp(resultCode, "01") == 0)
            change_status(RX_AUTH_FAILED_EVENT, 0);
        else
            change_status(RX_INDEX_FAILED_EVENT, 0);
        std::string text;
        parrseIndexResultCode(resultCode, &text);
        cfg->setServerAddr("0.0.0.0");
        cfg->setServerPort(0);
        printf("%s", text.c_str());
        printf("\n");
        fflush(stdout);
        return;
    }
    if (server) {
        // A refused status change is only logged; the re-login below is still scheduled.
        if (change_status(RX_INDEX_SVRADDR_EVENT, 0) != 0)
            PrintRefusedEvent(__FUNCTION__, __LINE__, __FILE__);
        unsigned int delay = kReLoginNewServerMs;
        // The same server by value: the index may spell it another way, or by name.
        ACE_INET_Addr given;
        // This comparison must run before the settings are overwritten, otherwise it would always
        // match. A server equal to the configured one waits 10 s instead of 10 ms.
        if (ParseIPv4Endpoint(resolved.c_str(), 0, given) == 0 && IsConfiguredServerHost(cfg, given))
            delay = kReLoginSameServerMs;
        printf("Now try to login to the new server: %s:%s!\n", serverAddress, serverPort);
        cfg->setServerAddr(resolved.c_str());
        cfg->setServerPort(DecimalFieldPort(serverPort));
        // LoginCount grows with each hand-back and is reset only by a successful AuthResult. For
        // example, the fourth hand-back without a login in between waits 30 s.
        if (++LoginCount % 4 == 0)
            delay = kReLoginEveryFourthMs;
        printf("IndexServerContactResult: re-login in %u ms (status:%d)\n", delay, getStatus());
        // One-shot timer: ReLogin_CB calls SendLoginMsgToSrv with this client as context.
        m_pTimerQueue->add_Timer(delay, ReLogin_CB, this, ONE_SHOT_TIMER);
    } else {
        // Reached for a null or empty code, or for "00" without an address or port. The server is
        // cleared and the whole login is restarted later.
        change_status(RX_INDEX_FAILED_EVENT, 0);
        cfg->setServerAddr("0.0.0.0");
        cfg->setServerPort(0);
        printf("Contact current login server and index server failed!\n");
        printf("\n");
        fflush(stdout);
        printf("Contact current login server and index server failed!\n");
        unsigned int delay = kRestartMs;
        if (++LoginCount % 4 == 0)
            delay = kRestartEveryFourthMs;
        printf("IndexServerContactResult: restart in %u ms (status:%d)\n", delay, getStatus());
        // RestartLogin_CB calls ServerQuit when the timer fires.
        m_pTimerQueue->add_Timer(delay, RestartLogin_CB, this, ONE_SHOT_TIMER);
    }
}

// Timer callback; the context is the CStunClient registered in IndexServerContactResult.
void CStunClient::ReLogin_CB(void* client)
{
    printf("ReLoginThread\n");
    CStunClient* self = static_cast<CStunClient*>(client);
    if (!self)
        return;
    printf("ReLogin_CB (status:%d)\n", self->getStatus());
    self->SendLoginMsgToSrv();
}

// Timer callback for the restart branch. It hands over to ServerQuit rather than sending
// "Register" directly.
void CStunClient::RestartLogin_CB(void* client)
{
    printf("RestartLogin\n");
    CStunClient* self = static_cast<CStunClient*>(client);
    if (!self)
        return;
    printf("RestartLogin_CB (status:%d)\n", self->getStatus());
    self->ServerQuit();
}

// --- Register and its answer -------------------------------------------------------------

// "Register", reliable, to the configured server:
//   group; user; password followed by IKeyValue; first-login flag "1"/"0"; UniqueCode;
//   GUI language; client version; default gateway MAC (12 hex digits or "0").
void CStunClient::SendLoginMsgToSrv()
{
    printf("SendLoginMsgToSrv\n");
    // When the state machine refuses the login event, nothing is sent and no login timer is armed.
    if (change_status(TX_LOGIN_EVENT, 0) != 0) {
        PrintRefusedEvent(__FUNCTION__, __LINE__, __FILE__);
        return;
    }
    CClientConfigFile* cfg = GetConfigFile();
    // Messages still queued for the server and the route tables of the previous login are dropped
    // before a new "Register" goes out.
    m_pMSGSock->RemoveBacklogMessageMap(cfg->getServerAddr(), cfg->getServerPort());
    m_routeTables.Stop();
    // After three sends, RefreshLocalListenPort resets the counter to 0 even when it keeps the
    // port. For example, a count of 3 becomes 0 and then 1 after this send.
    if (m_registerSendCount >= 3)
        RefreshLocalListenPort();
    printf("Send Register msg to login g=%s u=%s\n", cfg->getGroupName(), cfg->getUserName());
    m_pMSGSock->FlushUndeliveredMessage();

    MessageBuilder msg("Register", kLoginMsgCapacity);
    msg.addPara(cfg->getGroupName());
    msg.addPara(cfg->getUserName());
    // Password and IKeyValue travel as one field, joined with no separator.
    msg.addPara(std::string(cfg->getPassWord()) + cfg->getIKeyValue());
    msg.addPara(isLoginForFirstTime == 1 ? "1" : "0");
    msg.addPara(cfg->getUniqueCode());
    msg.addPara(cfg->getGUILanguage());
    msg.addPara(glStrLanweaveVersion);
    std::string gwMac = GetDefaultGWMAC();
    printf("Local LAN ID: %s\n", gwMac.c_str());
    msg.addPara(gwMac);
    // Forced, so "Register" is sent even when the RX_DATA_FROM_TAP status change is refused.
    SendMessageToStunServer(msg.getMessageString(), 'R', true);

    ++m_registerSendCount;
    isLoginForFirstTime = 0;
    // Only one login timer is live at a time; a re-send replaces the earlier one.
    if (m_pLoginTimer) {
        m_pTimerQueue->del_Timer(m_pLoginTimer);
        printf("SendLoginMsgToSrv: previous login timer deleted\n");
    }
    // The answer is awaited for the configured login timeout; if the timer fires first,
    // LoginTimeout_CB runs.
    m_pLoginTimer = m_pTimerQueue->add_Timer(cfg->getLoginTimeout(), LoginTimeout_CB, this, ONE_SHOT_TIMER);
}

void CStunClient::LoginTimeout_CB(void* client)
{
    // A null context is ignored.
    if (client)
        static_cast<CStunClient*>(client)->LoginTimeout();
}

void CStunClient::LoginTimeout()
{
    printf("LoginTimeout\n");
    // Clearing the handle keeps SendLoginMsgToSrv from deleting a timer that has already fired.
    m_pLoginTimer = nullptr;  // the timer has fired: its handle is void
    printf("Current status: %d\n", getStatus());
    // Whatever follows a time-out is driven by the state machine; this method only reports it.
    if (change_status(RX_AUTH_TIMEOUT_EVENT, 0) != 0) {
        printf("change_status failed in LoginTimeout, Current status: %d\n", getStatus());
        return;
    }
    printf("LoginTimeout: status now %d\n", getStatus());
    printf("Login time out. Current server may be down!\n");
}

void CStunClient::AuthResult(const char* result, CIPAndNetmask& ipAndMask, const char* resultCode,
                             int heartBeatInterval, const char* userMsgFlag, const char* field7,
                             const char* ispIdentityCode, const char* routingFlag,
                             const char* serverFeatureLevel, const char* maxPktRate)
{
    (void)field7;
    printf("AuthResult\n");
    if (!result || strcmp(result, "Success") != 0) {
        printf("AuthResult=faild\n");
        // A null code, "01", "02" and "05" count as credential failures and end in
        // RX_AUTH_FAILED_EVENT. Any other failure code asks for another server.
        bool credentials = !resultCode || strcmp(resultCode, "01") == 0 || strcmp(resultCode, "02") == 0 ||
                           strcmp(resultCode, "05") == 0;
        if (!credentials) {
            if (change_status(RX_AUTH_TRY_OTHER_EVENT, 0) != 0)
                PrintRefusedEvent(__FUNCTION__, __LINE__, __FILE__);
            return;
        }
        if (change_status(RX_AUTH_FAILED_EVENT, 0) != 0) {
            PrintRefusedEvent(__FUNCTION__, __LINE__, __FILE__);
            return;
        }
        std::string text;
        parrseResultCode(resultCode, &text);
        printf("Login failed(%s,%s)!\n", text.c_str(), resultCode ? resultCode : "");
        std::string shown = shownResultText(resultCode);
        // The raw parsed text goes to the log above. The user sees only the text of codes between
        // "00" and "50".
        printf("%s\n", loginText(getGUILanguageStr("LoginFailed", "Login failed!"), shown, userMsgFlag).c_str());
        printf("\n");
        fflush(stdout);
        return;
    }

    printf("AuthResult=Success\n");
    // Only an answer to our own "Register" may touch the address and the device.
    if (!m_pStatusMatrix[RX_AUTH_SUCCESS_EVENT][getStatus()].allowed) {
        PrintRefusedEvent(__FUNCTION__, __LINE__, __FILE__);
        return;
    }
    m_IP2UserNameMap.Init(GetConfigFile());
    // The previous address is compared before being overwritten. An existing TAP handler is
    // reopened only when compare returned 0; the first success creates the handler.
    int same = m_VirtualIPAndNetmask.compare(ipAndMask);
    m_VirtualIPAndNetmask = ipAndMask;
    if (!m_pTapEventHandler)
        m_pTapEventHandler = new CTapEventHandler(m_pEventHandler, this);
    else if (!same)
        m_pTapEventHandler->ReOpenTap();
    if (change_status(RX_AUTH_SUCCESS_EVENT, 0) != 0) {
        PrintRefusedEvent(__FUNCTION__, __LINE__, __FILE__);
        return;
    }

    CClientConfigFile* cfg = GetConfigFile();
    // Stores which server this login was made with.
    m_RegSrvInfo.address = cfg->getServerAddr();
    m_RegSrvInfo.port = cfg->getServerPort();
    ResetToSvrHeartBeatCount();
    if (serverFeatureLevel)
        m_ServerFeatureLevel = static_cast<unsigned char>(DecimalFieldInt(serverFeatureLevel));
    if (maxPktRate) {
        m_MaxPktRate = DecimalFieldInt(maxPktRate);
        m_RateBuffer = kRateBufferRefill;
    }
    std::string shown = shownResultText(resultCode);
    // The success text is shown once per client object, because nothing here clears the flag
    // again.
    if (!m_bLoginSuccShown)
        printf("%s\n", loginText(getGUILanguageStr("LoginSucc", "Login Success!"), shown, userMsgFlag).c_str());
    m_bLoginSuccShown = 1;

    // Resetting LoginCount restarts the every-fourth count used in IndexServerContactResult.
    LoginCount = 0;
    m_UsrPathsMap.MyClear();
    // Nodes are erased one at a time through eraseNodeIter, always from the front, until the map
    // is empty.
    if (m_pGroupNodeMap)
        while (!m_pGroupNodeMap->empty())
            m_pGroupNodeMap->eraseNodeIter(m_pGroupNodeMap->begin());
    // The requests of the last login end with it: their answers went to a login that is
    // gone, and a pending one would hold back the first request for that member now.
    ForgetPeerRequests();
    AddUNPNPortMapping();

    m_MyRegSrvID = "";
    // If the client was stopped during GetMyInfo, the heartbeat, routing and ISP settings below
    // are skipped.
    GetMyInfo('R');
    if (m_bStop)
        return;
    m_iServerHeartBeatInterval = heartBeatInterval;
    if (m_iServerHeartBeatInterval <= 0) {
        printf("ERROR: The heartbeat interval server given to us is wrong!\n");
        m_iServerHeartBeatInterval = kServerLifeFallbackInterval;
    }
    // The cast comes before the multiplication, so the fallback interval times ten cannot overflow
    // int. For example, an interval of 30 gives a life value of 300.
    m_iServerLifeValue = static_cast<long long>(m_iServerHeartBeatInterval) * 10;
    // A non-zero routing flag turns on the route tables, using the upper-cased virtual NIC ID and
    // the current server and index addresses.
    if (routingFlag && DecimalFieldInt(routingFlag) != 0) {
        std::string id = CClientConfigFile::get_VirtualNICID();
        MakeUpper(id);
        CRouteCommand::VirtualNICID = id;
        m_routeTables.EnableRoutingTables(this, cfg->getServerAddr(), cfg->getIndexSrvAddr(),
                                          cfg->getIndexSrvAddr2(), cfg->getGroupName(), cfg->getUserName(),
                                          cfg->getPassWord());
    }
    // An empty or missing code keeps the earlier ISPIdentityCode.
    if (ispIdentityCode && *ispIdentityCode) {
        m_ISPIdentityCode = ispIdentityCode;
        printf("My ISPIdentityCode: %s\n", m_ISPIdentityCode.c_str());
    }
}

void CStunClient::SetMyExtAddressPort(const char* ip, const char* port)
{
    // A missing or empty IP or port leaves the previous external address unchanged.
    if (!ip || !*ip || !port || !*port)
        return;
    m_myExternalIP = ip;
    m_myExternalPort = DecimalFieldPort(port);
}

// --- Server loss -------------------------------------------------------------------------

void CStunClient::RxServerQuit()
{
    if (!m_pMSGSock)
        return;
    ACE_INET_Addr& src = m_pMSGSock->m_srcAddr;
    char text[64] = {0};
    src.get_host_addr(text, sizeof text);
    printf("ServerQuit received from: %s:%u\n", text, static_cast<unsigned>(src.get_port_number()));
    // A "ServerQuit" is honoured only when its source is the configured server; from any other
    // source it is only logged.
    if (!IsFromConfiguredServer(GetConfigFile(), src))
        return;
    printf("Calling ServerQuit to relogin\n");
    ServerQuit();
}

void CStunClient::msg_tx_error_dealer(void* context, ACE_INET_Addr& peer)
{
    char text[64] = {0};
    peer.get_host_addr(text, sizeof text);
    printf("Message send to %s:%d failed\n", text, static_cast<int>(peer.get_port_number()));
    CStunClient* self = static_cast<CStunClient*>(context);
    if (!self)
        return;
    // A failed send to the configured server host outside the login process counts as server loss.
    // Failures during login are left to the login timer.
    if (IsConfiguredServerHost(self->GetConfigFile(), peer) && !self->DuringLoginProcess()) {
        printf("Message send to server failed, server may crash!\n");
        if (self->change_status(RX_SERVER_QUIT_EVENT, 0) != 0)
            self->PrintRefusedEvent(__FUNCTION__, __LINE__, __FILE__);
        else
            printf("msg_tx_error_dealer: server lost (status:%d)\n", self->getStatus());
        return;
    }
    std::string me = self->GetConfigFile()->getUserName();
    // In each group, only the first member whose external address matches the failed peer is
    // examined.
    for (auto& group : self->m_groupMap) {
        StunNode* node = nullptr;
        for (auto& member : group.second)
            if (member.second &&
                PeerMessageFields::SourceIs(peer, member.second->externalIP.c_str(), member.second->externalPort)) {
                node = member.second;
                break;
            }
        if (!node)
            continue;
        int before = node->status;
        node->change_status(NODE_TX_FAILED_EVENT);
        // Only a member that drops out of CAN_BE_REACHED because of this failure gets a
        // re-introduction.
        if (before != CAN_BE_REACHED || node->status == CAN_BE_REACHED)
            continue;
        // At most one pending re-introduction exists per user name.
        if (self->m_ReIntroduceMap.count(node->userName))
            continue;
        printf("CAN_BE_REACHED Start a timer to send xxx message to server \n");
        node->inSameLan = 0;
        // The record owns a new copy of the name and a counter of 3. ReIntroduceRecord::Free is
        // the cleanup passed with the timer.
        ReIntroduceRecord* record = new ReIntroduceRecord{self, new std::string(node->userName), 3};
        // The two ends of a pair choose different delays: the end whose name sorts higher waits 20
        // s, the other 40 s.
        void* timer = self->AddOneShotTimer(me > node->userName ? 20000 : 40000, AskServerToReIntroduceMe_CB,
                                            record, ReIntroduceRecord::Free);
        // If no timer was created, the record is freed here and no map entry is made.
        if (!timer) {
            ReIntroduceRecord::Free(record);
            continue;
        }
        self->m_ReIntroduceMap[node->userName] = timer;
    }
}

// --- Sending to the own server -----------------------------------------------------------

int CStunClient::SendMessageToStunServer(CBiDirectionBuffer& message, char packetType, bool forced)
{
    printf("SendMessageToStunServer\n");
    // Returns -1 when an unforced send finds the status change refused, when the socket or
    // settings are missing, or when the server address is 0. Otherwise it returns 0, whatever
    // SendMessage does.
    if (change_status(RX_DATA_FROM_TAP, 0) != 0 && !forced)
        return -1;
    CClientConfigFile* cfg = GetConfigFile();
    if (!m_pMSGSock || !cfg)
        return -1;
    // Address 0, however it is spelt, is no server: the system would take it for itself.
    if (cfg->getServerIPv4() == 0)
        return -1;
    m_pMSGSock->SendMessage(message, packetType, cfg->getServerAddr(), cfg->getServerPort(), kMaxSendTimes, nullptr);
    return 0;
}

void CStunClient::SendMessageToStunServer(CBiDirectionBuffer& message, char packetType, std::string& server)
{
    printf("SendMessageToStunServer\n");
    if (!m_pMSGSock || !GetConfigFile())
        return;
    // An empty destination falls back to the configured server, unforced.
    if (server.empty()) {
        printf("Dst Server Info is empty\n");
        SendMessageToStunServer(message, packetType, false);
        return;
    }
    // The destination is "address:port"; any further colon-separated parts are ignored.
    MsgParse parts(server.c_str(), ':', true);
    char* addr = parts.getPara();
    char* port = parts.getPara();
    if (!addr || !*addr || !port || !*port)
        return;
    int r = m_pMSGSock->SendMessage(message, packetType, addr, DecimalFieldPort(port), kMaxSendTimes, nullptr);
    printf("m_pMSGSock->SendMessage[%d]\n", r);
}

// "UserQuit" to the own server, reliable: group; user.
void CStunClient::SendUserQuitMsgToSrv()
{
    printf("SendUserQuitMsgToSrv\n");
    // A refused quit event sends nothing.
    if (change_status(TX_USER_QUIT_EVENT, 0) != 0) {
        PrintRefusedEvent(__FUNCTION__, __LINE__, __FILE__);
        return;
    }
    CClientConfigFile* cfg = GetConfigFile();
    MessageBuilder msg("UserQuit", kLoginMsgCapacity);
    msg.addPara(cfg->getGroupName());
    msg.addPara(cfg->getUserName());
    SendMessageToStunServer(msg.getMessageString(), 'R', true);
}

void CStunClient::DisConnectWithServer()
{
    // The server is told first, then the clients.
    SendUserQuitMsgToSrv();
    SendUserQuitMsgToClients();
}

// --- Gateway and listen port -------------------------------------------------------------

std::string CStunClient::GetDefaultGWMAC()
{
    std::string mac = QueryDefaultGatewayMAC();
    printf("gw_mac=%s\n", mac.c_str());
    return mac;
}

std::string CStunClient::getDefaultGW()
{
    return "";
}

void CStunClient::RefreshLocalListenPort()
{
    // The counter is reset before the check, so the three-send wait starts again even when the
    // port is kept.
    m_registerSendCount = 0;
    printf("Entering RefreshLocalListenPort\n");
    // The port moves only when no member is in any status other than NO_LONGER_REACHED.
    for (auto& group : m_groupMap)
        for (auto& member : group.second)
            if (member.second && member.second->status != NO_LONGER_REACHED)
                return;
    CClientConfigFile* cfg = GetConfigFile();
    // The next port is saved first. For example, 4000 becomes 4001, and if the socket binds
    // higher, that port replaces it.
    unsigned short port = static_cast<unsigned short>(cfg->getLocalListenPort() + 1);
    cfg->setLocalListenPort(port);
    // The socket may move further up; the settings keep the port it really bound.
    int bound = m_pMSGSock->RefreshLocalListenPort(port);
    if (bound > 0)
        cfg->setLocalListenPort(static_cast<unsigned short>(bound));
}

void CStunClient::SetSrvInfo(const char* id, const char* addresses)
{
    printf("SetSrvInfo %s : %s\n", id ? id : "", addresses ? addresses : "");
    if (!id || !*id || !addresses || !*addresses)
        return;
    // The id and address list are replaced as a whole. Each colon-separated part becomes a key,
    // and a repeated part replaces its earlier link.
    m_RegSrvInfo.id = id;
    m_RegSrvInfo.links.MyClear();
    MsgParse parts(addresses, ':', true);
    for (char* part = parts.getPara(); part; part = parts.getPara()) {
        printf("Adding IP: %s\n", part);
        CIPLink*& link = m_RegSrvInfo.links.links[part];
        delete link;
        link = new CIPLink();
    }
}

// The re-introduction timer fired: the record is ours again; the request itself belongs to
// the introductions.
void CStunClient::AskServerToReIntroduceMe_CB(void* context)
{
    ReIntroduceRecord* record = static_cast<ReIntroduceRecord*>(context);
    if (!record)
        return;
    // The fields are copied before the record is deleted. The record is removed from the client's
    // timer bookkeeping before deletion.
    CStunClient* self = record->client;
    std::string* name = record->name;
    int counter = record->counter;
    if (self)
        self->ForgetTimerContext(record);
    delete record;
    if (!self) {
        delete name;
        return;
    }
    // Erasing the map entry lets a later send failure schedule a new re-introduction for this
    // name. Ownership of the name string passes to AskServerToReIntroduceMe.
    self->m_ReIntroduceMap.erase(*name);
    self->AskServerToReIntroduceMe(name, counter);
}

// --- Member objects of the login: the dispatcher and the TAP handler ---------------------

MessageHandler* CStunClient::CreateMsgHandler()
{
    // The new dispatcher is bound to this client.
    return new StunClientMsgHandler(this);
}

void CStunClient::DeleteTapEventHandler()
{
    // The handle is cleared, so the next successful AuthResult creates a fresh handler.
    delete m_pTapEventHandler;
    m_pTapEventHandler = nullptr;
}
