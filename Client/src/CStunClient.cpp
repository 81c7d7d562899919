// The client object as a whole: construction of its member objects and periodic timers,
// teardown, the status machine and the small operations that belong to no message family.
#include "CStunClient.h"

#include "CClientConfigFile.h"
#include "CConfigFile.h"
#include "CIndexClient.h"
#include "CMessageSock.h"
#include "CSystemClock.h"
#include "CTimerEvent.h"
#include "EventHandler.h"
#include "MessageHandler.h"
#include "PLShmLogManager.h"
#include "ServerSource.h"
#include "StunNodeMap.h"
#include "Util.h"

#include <cstdio>
#include <cstring>

CStunClient* pStunClient = nullptr;

// 255 means no log has been made yet; the first client's BasicInit creates it and later clients
// share it.
unsigned char CStunClient::m_logID = 255;
int CStunClient::isLoginForFirstTime = 1;
std::atomic<int> CStunClient::LoginCount{0};

// Starts at 0; each release adds one, up to a maximum of 2147483647.
VPNSemaphore::VPNSemaphore() : m_sem(0, nullptr, nullptr, 2147483647) {}

VPNSemaphore::~VPNSemaphore()
{
    m_sem.release();
    m_sem.remove();
}

void VPNSemaphore::notify()
{
    m_sem.release();
}

CStunClient::CStunClient(char* settingsPath, const char* group, const char* user,
                         const char* passwd)
    : CStunBase(new CClientConfigFile(settingsPath, "", 0, "", "", "", 0)),
      m_pStatusMatrix(nullptr),
      m_pTapEventHandler(nullptr),
      m_iStatus(IDLE_STATUS),
      m_pGroupNodeMap(nullptr),
      m_pIndexClient(nullptr),
      m_iServerLifeValue(0),
      m_iServerHeartBeatInterval(0),
      m_ISPIdentityCode("0"),
      m_myExternalPort(0),
      m_pLoginTimer(nullptr),
      m_ServerFeatureLevel(2),
      m_MaxPktRate(0),
      m_lastRateTime(CSystemClock::now()),
      m_RateBuffer(0),
      m_lastHeartBeatTime(ACE_Time_Value::zero),
      m_bLoginSuccShown(0),
      m_VirtualIPAndNetmask(nullptr, nullptr),
      m_registerSendCount(0),
      m_indexResultCount(0)
{
    // BasicInit empties the group, user and password, so the given values are set after it.
    // CreateMemberObjects then hands them to the settings as the profile.
    BasicInit();
    if (group && *group)
        m_groupName = group;
    if (user && *user)
        m_userName = user;
    if (passwd && *passwd)
        m_passwd = passwd;
    CreateMemberObjects();
}

CStunClient::CStunClient(char* settingsPath) : CStunClient(settingsPath, nullptr, nullptr, nullptr)
{
}

void CStunClient::BasicInit()
{
    // Indexed [event][status]. K: allowed, status kept. R: refused.
    static const StatusMatrixCell K = {true, -1};
    static const StatusMatrixCell R = {false, -1};
    // Static, so m_pStatusMatrix stays valid for every client for the whole process. Rows are
    // events and columns are statuses; {true, n} moves to status n. Example: TX_LOGIN_EVENT in
    // IDLE moves to 1 (LOGINING), RX_AUTH_SUCCESS_EVENT then moves to 2 (ONLINE), and
    // RX_SERVER_QUIT_EVENT there moves to 4 (SVRQUIT). In TAPFAIL, ELSEWHERE and KICKED only the
    // last two events are allowed.
    static const StatusMatrixCell status_matrix[kClientEventCount][kClientStatusCount] = {
        // IDLE       LOGINING   ONLINE     AUTHFAIL   SVRQUIT    TAPFAIL    ELSEWHERE  KICKED
        {R,          {true, 0}, {true, 0}, R,          R,          R,         R,         R},           // TX_USER_QUIT_EVENT
        {{true, 1},  R,         R,         R,          R,          R,         R,         R},           // TX_LOGIN_EVENT
        {R,          R,         K,         R,          R,          R,         R,         R},           // TX_HEARTBEAT_EVENT
        {R,          {true, 2}, R,         R,          R,          R,         R,         R},           // RX_AUTH_SUCCESS_EVENT
        {R,          {true, 3}, R,         R,          {true, 3},  R,         R,         R},           // RX_AUTH_FAILED_EVENT
        {R,          {true, 4}, R,         R,          K,          R,         R,         R},           // RX_AUTH_TRY_OTHER_EVENT
        {{true, 4},  R,         R,         R,          K,          R,         R,         R},           // RX_AUTH_NO_SVRADDR_EVENT
        {R,          {true, 4}, R,         R,          K,          R,         R,         R},           // RX_AUTH_TIMEOUT_EVENT
        {{true, 4},  {true, 4}, {true, 4}, {true, 4},  K,          R,         R,         R},           // RX_SERVER_QUIT_EVENT
        {R,          R,         R,         R,          {true, 0},  R,         R,         R},           // RX_INDEX_SVRADDR_EVENT
        {R,          R,         R,         R,          {true, 0},  R,         R,         R},           // RX_INDEX_FAILED_EVENT
        {R,          R,         K,         R,          R,          R,         R,         R},           // RX_DATA_FROM_TAP
        {{true, 5},  {true, 5}, {true, 5}, {true, 5},  {true, 5},  R,         R,         R},           // TAP_OPEN_FAILED_EVENT
        {{true, 6},  {true, 6}, {true, 6}, {true, 6},  {true, 6},  {true, 6}, {true, 6}, {true, 6}},   // RX_LOGIN_ELSEWHERE_EVENT
        {{true, 7},  {true, 7}, {true, 7}, {true, 7},  {true, 7},  {true, 7}, {true, 7}, {true, 7}},   // RX_ADMIN_KICKOFF_EVENT
    };

    if (m_logID == 255)
        m_logID = IPLLOGManager::getInst()->createLog("StunClient", 0);

    m_pTapEventHandler = nullptr;
    m_iStatus.store(IDLE_STATUS);
    m_pStatusMatrix = status_matrix;

    // The group first comes from the settings file. The pointer into m_groupMap stays valid until
    // that group is erased from the map.
    CClientConfigFile* cfg = GetConfigFile();
    const char* group = cfg ? cfg->getGroupName() : "";
    create_group(group ? group : "");
    std::map<std::string, CStunNodeMap>::iterator it = m_groupMap.find(group ? group : "");
    m_pGroupNodeMap = it == m_groupMap.end() ? nullptr : &it->second;

    m_iServerLifeValue = 0;
    m_iServerHeartBeatInterval = 0;
    m_ISPIdentityCode = "0";
    m_myExternalIP = "";
    m_myExternalPort = 0;
    m_MyRegSrvID = "";
    m_pLoginTimer = nullptr;
    m_ServerFeatureLevel = 2;
    m_MaxPktRate = 0;
    m_lastRateTime = CSystemClock::now();
    m_RateBuffer = 0;
    m_groupName = "";
    m_userName = "";
    m_passwd = "";
    m_extraIntroduceIP = "";
    m_lastHeartBeatTime = ACE_Time_Value::zero;
    m_bLoginSuccShown = 0;
    m_registerSendCount = 0;
}

void CStunClient::CreateMemberObjects()
{
    CClientConfigFile* cfg = GetConfigFile();
    if (cfg) {
        cfg->SetUserProfile(m_groupName, m_userName, m_passwd);
        // The own group is the profile's: the peer table the client keeps a pointer to is
        // the one every lookup by the configured group name finds.
        create_group(m_groupName.c_str());
        std::map<std::string, CStunNodeMap>::iterator it = m_groupMap.find(m_groupName);
        if (it != m_groupMap.end())
            m_pGroupNodeMap = &it->second;
    }
    unsigned short port = cfg ? cfg->getLocalListenPort() : 0;

    // The language settings are one global object: a client built while another exists replaces
    // it, and each client's destructor deletes it.
    if (pGUILanguageCfgFile) {
        delete pGUILanguageCfgFile;
        pGUILanguageCfgFile = nullptr;
    }
    std::string languagePath = cfg ? cfg->getBaseDir() : std::string();
    // The path is the base directory, then "//", then the settings' language file name; without
    // settings it is just "//".
    languagePath += "//";
    if (cfg && cfg->getGUILanguageCfgFile())
        languagePath += cfg->getGUILanguageCfgFile();
    pGUILanguageCfgFile = new CConfigFile(languagePath.c_str());
    pGUILanguageCfgFile->loadSetting();

    m_pEventHandler = new SelectEventHandler();
    m_extraIntroduceIP = "";
    m_pMsgHandler = CreateMsgHandler();
    // The socket is given the event handler and message dispatcher made just before, and
    // msg_tx_error_dealer gets this client as its context.
    m_pMSGSock = new CMessageSock(port, m_pEventHandler, m_pMsgHandler,
                                  CStunClient::msg_tx_error_dealer, this);
    if (cfg)
        cfg->setLocalListenPort(port);

    // Periodic timers: introduction requests every 5 s, path tests every 1 s only while the
    // force-forward setting is 0, the routing table every 60 s, and heartbeats every 5 s. None is
    // added without both a timer queue and settings.
    if (m_pTimerQueue && cfg) {
        m_pTimerQueue->add_Timer(5000, CheckIntroduceReqMap_CB, this, PERIODIC_TIMER);
        if (cfg->getForceForwardFlag() == 0)
            m_pTimerQueue->add_Timer(1000, IPLinkTestThread_CB, this, PERIODIC_TIMER);
        m_pTimerQueue->add_Timer(60000, CheckRoutingTable_CB, this, PERIODIC_TIMER);
        m_pTimerQueue->add_Timer(5000, SendHeartBeatMsg_CB, this, PERIODIC_TIMER);
    }

    printf("start the main loop\n");
    printf("Server address is empty, so change status to ServerQuit to contact Index server!\n");
    printf("this is the start point of the loop\n");
    printf("Server address is empty, so change status to ServerQuit to contact Index server!\n");
    // From IDLE_STATUS this event leads to SVRQUIT_STATUS, and with noServerQuit 0 change_status
    // then calls ServerQuit. The line is printed only when the event is refused.
    if (change_status(RX_AUTH_NO_SVRADDR_EVENT, 0) != 0)
        printf("Received RX_AUTH_NO_SVRADDR_EVENT, (current status:%d)\n", getStatus());
}

CStunClient::~CStunClient()
{
    printf("Enter CStunClient::~CStunClient\n");
    // Abandons a query still at work: nothing is handed back to a client being destroyed,
    // and the delete does not wait for the network. A hand-back already under way is let
    // finish first; it needs the client lock, which nobody holds here.
    delete m_pIndexClient;
    m_pIndexClient = nullptr;

    if (getStatus() == ONLINE_STATUS)
        DisConnectWithServer();

    // The default route and its bypass host routes come off the host while the route tables are
    // still whole; the deletion inside WaitStop alone would leave the default route's own route in
    // place.
    m_routeTables.DelGataWay("0.0.0.0");
    m_routeTables.Stop();
    DeleteUNPNPortMapping();
    if (GetConfigFile())
        delete_group(GetConfigFile()->getGroupName());
    // Cleared after delete_group, since it pointed into the group map.
    m_pGroupNodeMap = nullptr;
    m_routeTables.WaitStop();

    // The socket goes before the message handler and the event handler it was built with.
    delete m_pMSGSock;
    m_pMSGSock = nullptr;
    delete m_pMsgHandler;
    m_pMsgHandler = nullptr;
    DeleteTapEventHandler();
    delete m_pEventHandler;
    m_pEventHandler = nullptr;
    delete pGUILanguageCfgFile;
    pGUILanguageCfgFile = nullptr;

    ForgetPeerRequests();
    m_UsrPathsMap.MyClear();
    // The timer queue goes with the client base and never calls its pending timers.
    FreePendingTimerContexts();
}

CClientConfigFile* CStunClient::GetConfigFile() const
{
    return static_cast<CClientConfigFile*>(m_pConfigFile);
}

void CStunClient::stop()
{
    CStunBase::stop();
}

int CStunClient::otherActions()
{
    // TAPFAIL_STATUS is not among these; the TAP handler stops the client itself in that case.
    int status = getStatus();
    if (status == AUTHFAIL_STATUS || status == LOGINELSEWHERE_STATUS ||
        status == ADMINKICK_STATUS)
        return -1;
    return 0;
}

void CStunClient::updateMsgIDMap() {}

const CIPAndNetmask& CStunClient::getVirtualIPAndNetmask() const
{
    return m_VirtualIPAndNetmask;
}

bool CStunClient::SparedSliceSender(ACE_INET_Addr& sender) const
{
    return ConfiguredServerEndpoint(GetConfigFile(), sender);
}

int CStunClient::change_status(EVENT_ACTION_enum event, int noServerQuit)
{
    int current = m_iStatus.load();
    int ev = static_cast<int>(event);
    // The event and status are checked against the table bounds, then the cell. Example:
    // RX_INDEX_SVRADDR_EVENT (9) in ONLINE_STATUS (2) is R, so the result is -1 and nothing
    // changes.
    if (!m_pStatusMatrix || ev < 0 || ev >= kClientEventCount || current < 0 ||
        current >= kClientStatusCount || !m_pStatusMatrix[ev][current].allowed) {
        printf("change_status failed current status:%d action: %d\n", current, ev);
        return -1;
    }
    int next = m_pStatusMatrix[ev][current].nextStatus;
    if (next >= 0 && next < kClientStatusCount)
        m_iStatus.store(next);
    // The semaphore is released only on a real change; a kept status releases nothing.
    if (m_iStatus.load() != current)
        m_VPNSemaphore.notify();
    // This also runs when SVRQUIT_STATUS is kept: RX_AUTH_TIMEOUT_EVENT in SVRQUIT_STATUS stays at
    // 4 and calls ServerQuit again.
    if (noServerQuit == 0 && m_iStatus.load() == SVRQUIT_STATUS) {
        printf("Client's status changed to SVRQUIT_STATUS\n");
        ServerQuit();
    }
    return 0;
}

int CStunClient::DuringLoginProcess() const
{
    return getStatus() == LOGINING_STATUS ? 1 : 0;
}

int CStunClient::OpenTapNICFailedEvent()
{
    // The device is opened on a successful "AuthResult", before the status says online;
    // the teardown says goodbye only when online, which this client will never be.
    int status = getStatus();
    if (status == LOGINING_STATUS || status == ONLINE_STATUS)
        DisConnectWithServer();
    // From IDLE, LOGINING, ONLINE, AUTHFAIL or SVRQUIT the event leads to TAPFAIL_STATUS. In
    // TAPFAIL, ELSEWHERE and KICKED it is refused and -1 is returned.
    return change_status(TAP_OPEN_FAILED_EVENT, 0);
}

void CStunClient::CheckRoutingTable_CB(void* client)
{
    CStunClient* self = static_cast<CStunClient*>(client);
    if (!self)
        return;
    // Routes are checked only while online; the 60 s timer fires in every status.
    if (self->getStatus() == ONLINE_STATUS)
        self->m_routeTables.CheckAndSetRoutingTable();
}

void CStunClient::show_fs_CB(void*)
{
    printf("show_fs\n");
}

void CStunClient::AddUNPNPortMapping() {}

void CStunClient::DeleteUNPNPortMapping() {}

int CStunClient::ValidateAppServerZR()
{
    return 0;
}

void* CStunClient::AddOneShotTimer(unsigned int ms, TimerCallback callback, void* context,
                                   void (*freeContext)(void*))
{
    if (!m_pTimerQueue)
        return nullptr;
    // The context is recorded for freeing only when the timer was added and both context and
    // freeContext are given; if the timer could not be added, the context stays with the caller.
    // Entries are keyed by context, so one context used for two timers keeps a single entry.
    void* handle = m_pTimerQueue->add_Timer(ms, callback, context, ONE_SHOT_TIMER);
    if (handle && context && freeContext)
        m_timerContexts[context] = freeContext;
    return handle;
}

void CStunClient::ForgetTimerContext(void* context)
{
    m_timerContexts.erase(context);
}

void CStunClient::DeleteOneShotTimer(void* handle, void* context)
{
    // A context that is no longer recorded (its callback called ForgetTimerContext, or none was
    // given) is not freed here.
    if (handle && m_pTimerQueue)
        m_pTimerQueue->del_Timer(handle);
    std::map<void*, void (*)(void*)>::iterator it = m_timerContexts.find(context);
    if (it != m_timerContexts.end()) {
        void (*freeContext)(void*) = it->second;
        // The entry is erased before freeContext runs, so it leaves the map before its memory is
        // freed.
        m_timerContexts.erase(it);
        freeContext(context);
    }
}

void CStunClient::FreePendingTimerContexts()
{
    std::map<void*, void (*)(void*)> pending;
    // The map is swapped out first, so a freeContext that calls ForgetTimerContext or adds a timer
    // does not change the map being walked, and each record is freed once.
    pending.swap(m_timerContexts);
    for (std::map<void*, void (*)(void*)>::iterator it = pending.begin(); it != pending.end(); ++it)
        it->second(it->first);
}

void CStunClient::getIndexResult(std::string& code, std::string& address,
                                 std::string& port) const
{
    code = m_indexResultCode;
    address = m_indexResultAddr;
    port = m_indexResultPort;
}

void CStunClient::PrintRefusedEvent(const char* function, unsigned int line,
                                    const char* file) const
{
    // Only the text after the last '/' is kept: "Client/src/CStunClient.cpp" prints as
    // "CStunClient.cpp". A name with no '/' prints whole, and a null one prints as "".
    const char* base = file ? strrchr(file, '/') : nullptr;
    printf("change_status failed in function %s(line:%u) of file %s (current status:%d)\n",
           function ? function : "", line, base ? base + 1 : (file ? file : ""), getStatus());
}
