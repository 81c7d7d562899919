// The client object: one per login, built from a settings file and a profile, run by the
// client base's loop, moved through its login statuses by change_status only. Its methods
// live in several sources, one per message family; this header declares them all.
#ifndef CSTUNCLIENT_H
#define CSTUNCLIENT_H

#include "CIPAndNetmask.h"
#include "CRouteCommand.h"
#include "CStunBase.h"
#include "CTimerEvent.h"
#include "IPLinkPath.h"

#include <ace/INET_Addr.h>
#include <ace/Thread_Mutex.h>
#include <ace/Thread_Semaphore.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <string>

class CBiDirectionBuffer;
class CCryptogram;
class CIndexClient;
class CPacketParser;
class CTapEventHandler;
class MessageParser;
class StunNode;
class CStunNodeMap;
class CClientConfigFile;

// Client statuses, read by the front ends.
enum {
    IDLE_STATUS = 0,
    LOGINING_STATUS = 1,
    ONLINE_STATUS = 2,
    AUTHFAIL_STATUS = 3,
    SVRQUIT_STATUS = 4,
    TAPFAIL_STATUS = 5,
    LOGINELSEWHERE_STATUS = 6,
    ADMINKICK_STATUS = 7
};
const int kClientStatusCount = 8;

// The events that move the client status; change_status is the only way it changes.
enum EVENT_ACTION_enum : int {
    TX_USER_QUIT_EVENT = 0,
    TX_LOGIN_EVENT = 1,
    TX_HEARTBEAT_EVENT = 2,
    RX_AUTH_SUCCESS_EVENT = 3,
    RX_AUTH_FAILED_EVENT = 4,
    RX_AUTH_TRY_OTHER_EVENT = 5,
    RX_AUTH_NO_SVRADDR_EVENT = 6,
    RX_AUTH_TIMEOUT_EVENT = 7,
    RX_SERVER_QUIT_EVENT = 8,
    RX_INDEX_SVRADDR_EVENT = 9,
    RX_INDEX_FAILED_EVENT = 10,
    RX_DATA_FROM_TAP = 11,
    TAP_OPEN_FAILED_EVENT = 12,
    RX_LOGIN_ELSEWHERE_EVENT = 13,
    RX_ADMIN_KICKOFF_EVENT = 14
};
const int kClientEventCount = 15;

// One cell of the status table: whether the event is allowed in a status, and the status
// it leads to (-1 keeps the current one).
struct StatusMatrixCell {
    bool allowed;
    int nextStatus;
};

// Released once at every status change. Nothing waits on it.
class VPNSemaphore {
public:
    VPNSemaphore();
    ~VPNSemaphore();
    VPNSemaphore(const VPNSemaphore&) = delete;
    VPNSemaphore& operator=(const VPNSemaphore&) = delete;
    void notify();
    ACE_Thread_Semaphore& semaphore() { return m_sem; }

private:
    ACE_Thread_Semaphore m_sem;
};

class CStunClient : public CStunBase {
public:
    // Data-packet prefixes of this login, rebuilt at each successful login.
    class CIP2UserNameMap {
    public:
        CIP2UserNameMap();
        // Rebuilds the prefixes from the settings' user name; nothing for null.
        void Init(CClientConfigFile* cfg);
        // A text-to-text map kept empty: nothing in the client fills or reads it.
        std::map<std::string, std::string> IP2UserName;
        // "DataMsg;" group ";" user ";": the head of every relayed packet; "" before a login.
        std::string RelayDataPrefix;
        // "STUN;000000000;D;" user ";": the head of every data packet; "" before a login.
        std::string DirectDataPrefix;
    };

    // Builds the client on the calling thread: settings, member objects, periodic timers;
    // the first index query is already running when it returns (status SVRQUIT_STATUS).
    // A non-empty group, user or passwd replaces the settings file's value; an empty or
    // null one leaves "" in its place.
    CStunClient(char* settingsPath, const char* group, const char* user, const char* passwd);
    explicit CStunClient(char* settingsPath);
    // Runs after the loop has ended: abandons a running index query without waiting for
    // it, tells the server and the peers that the user quits when online, frees the member
    // objects. Without the client lock.
    ~CStunClient() override;
    CStunClient(const CStunClient&) = delete;
    CStunClient& operator=(const CStunClient&) = delete;

    // The client settings (the base holds them as their base class).
    CClientConfigFile* GetConfigFile() const;

    // The client lock, taken by threads other than the loop's (the index query's
    // hand-back, the front ends' address read); not recursive.
    using CStunBase::m_mutex;
    // The message socket (null before construction has made it); core thread, under the lock.
    using CStunBase::m_pMSGSock;
    // The timer queue; under the lock.
    using CStunBase::m_pTimerQueue;

    // Sets the stop flag; any thread, also a signal handler.
    void stop();
    // The status; any thread, without the lock.
    int getStatus() const { return m_iStatus.load(); }

    // -1 in the terminal statuses, so the loop stops; else 0. Under the lock.
    int otherActions() override;
    void updateMsgIDMap() override;
    // The virtual address and netmask of this login ("0.0.0.0" before one); core thread.
    const CIPAndNetmask& getVirtualIPAndNetmask() const override;
    // Takes ownership of packet (a data packet from a peer).
    void RecvData(CBiDirectionBuffer* packet, ACE_INET_Addr& from) override;
    // An acknowledgement that answers nothing sent to its source, from one of a member's own
    // sources (IsMemberSource) that is not where the member is sent to, may answer what was
    // sent there: where each member who claims the source is sent to. None when someone is
    // sent to at the source itself, and none for one from the server's host.
    void AcknowledgedDestinations(const ACE_INET_Addr& from, std::vector<ACE_INET_Addr>& destinations) override;
    // The configured server's partial long messages are spared (ConfiguredServerEndpoint).
    bool SparedSliceSender(ACE_INET_Addr& sender) const override;

    // The status machine: 0 when the event is allowed in the current status, -1 when it
    // is refused. Under the client lock (or during construction). With noServerQuit 0,
    // ending in SVRQUIT_STATUS starts a new server contact (ServerQuit).
    int change_status(EVENT_ACTION_enum event, int noServerQuit);
    // 1 in LOGINING_STATUS, else 0.
    int DuringLoginProcess() const;
    // The line a caller prints when change_status refused its event; file is reduced to
    // its base name. Use it as PrintRefusedEvent(__FUNCTION__, __LINE__, __FILE__).
    void PrintRefusedEvent(const char* function, unsigned int line, const char* file) const;

    // Called by the TAP handler, under the client lock, when the device cannot be opened;
    // the handler then stops the client. Moves to TAPFAIL_STATUS (change_status's result).
    // When the server had accepted the login (logging in or online), says "UserQuit" to the
    // server and the peers first, so that the server does not keep the user listed at an
    // endpoint that is about to go.
    int OpenTapNICFailedEvent();
    static void CheckRoutingTable_CB(void* client);
    static void show_fs_CB(void*);
    void AddUNPNPortMapping();
    void DeleteUNPNPortMapping();
    int ValidateAppServerZR();

    // One-shot timers whose context is a heap record: the client frees the records of the
    // timers that never fired when it is destroyed. The callback calls
    // ForgetTimerContext(context) first and then owns and frees the record as usual;
    // DeleteOneShotTimer removes such a timer before it fires and frees its record.
    // Under the client lock.
    void* AddOneShotTimer(unsigned int ms, TimerCallback callback, void* context,
                          void (*freeContext)(void*));
    void ForgetTimerContext(void* context);
    void DeleteOneShotTimer(void* handle, void* context);

    // Login, registration and server re-selection.
    void SendLoginMsgToSrv();
    static void LoginTimeout_CB(void* client);
    void LoginTimeout();
    static void ReLogin_CB(void* client);
    static void RestartLogin_CB(void* client);
    void ServerQuit();
    // Replaces the index client and starts its query thread. On the constructing thread or
    // on the core thread with the lock held.
    void ContactIndexServer();
    // The index client's hand-back, on its query thread; takes the client lock itself.
    // resolvedAddress is serverAddress as a dotted text, resolved by the caller so that
    // nothing here waits on the network; null resolves it here.
    void IndexServerContactResult(const char* resultCode, const char* serverAddress,
                                  const char* serverPort, const char* resolvedAddress = nullptr);
    // The index client's report that its query could not start because none of the index
    // hosts resolved, on its query thread instead of a hand-back; takes the client lock.
    void IndexQueryNotStarted();
    void AuthResult(const char* result, CIPAndNetmask& ipAndMask, const char* resultCode,
                    int heartBeatInterval, const char* userMsgFlag, const char* field7,
                    const char* ispIdentityCode, const char* routingFlag,
                    const char* serverFeatureLevel, const char* maxPktRate);
    void SetMyExtAddressPort(const char* ip, const char* port);
    void RxServerQuit();
    static void msg_tx_error_dealer(void* context, ACE_INET_Addr& peer);
    int SendMessageToStunServer(CBiDirectionBuffer& message, char packetType, bool forced);
    void SendMessageToStunServer(CBiDirectionBuffer& message, char packetType,
                                 std::string& server);
    void SendUserQuitMsgToSrv();
    void DisConnectWithServer();
    std::string GetDefaultGWMAC();
    std::string getDefaultGW();
    void RefreshLocalListenPort();
    void SetSrvInfo(const char* id, const char* addresses);

    // Heartbeats and server upkeep.
    static void SendHeartBeatMsg_CB(void* client);
    void SendHeartBeatMsg();
    void SendRefreshHeartBeatMsg();
    // Starts the count of due heartbeats again (after each successful login).
    void ResetToSvrHeartBeatCount();
    std::string SendHelloMessageToOtherOnLineClients();
    int RxServerHeartBeat();
    static void CheckServerLifeValue(void* client);
    void RxServerKickMeOut(const char* group, const char* user, const char* dupExtIP,
                           const char* dupExtPort, const char* dupRegSrvID, const char* kickMode);
    static void AskServerRefreshMe_CB(void* client);
    void ProcessTM_KickOffYou();
    void SendUserQuitMsgToClients();
    int UpdateMyExtIPPort(const char* group, const char* user, const char* extIP,
                          const char* extPort);
    void GetMyInfo(char type);
    void ProcessRequestPeerInfoByName(const char* group, const char* user);
    void ProcessRequestPeerInfoByNameAck(const char* group, const char* user,
                                         const char* virtualIP, const char* extIP,
                                         const char* extPort, const char* regSrvID);
    void SendDbgMsgToServer(char* text);

    // Introductions to peers.
    void AskServerIntroductPeer(std::string target, int byName, CCryptogram* session);
    // Agrees a key with the member of node the only way an agreement starts: asks the
    // server to introduce him by name, and the introduction carries the CryptParas. For a
    // node whose session is not ready while encryption is on; nothing with encryption off,
    // with a ready session, or while a request for the member (by name or by his virtual
    // address) is pending. Core thread, client lock held.
    void AskIntroductionForKey(const StunNode& node);
    // A Hello carries only the sender's own word for his name and virtual address, so the
    // node it makes is held back until the server vouches for the member: asks for his
    // introduction by name (also with encryption off), held to the pending rule above and
    // to the bound of AskForUnknownSender.
    void AskToVouchFor(const StunNode& node);
    // Whether a frame may go to node, and what comes in its name is heard: false for a node
    // a Hello made that no introduction ("IntroduceAck", "ContactReq") has replaced yet. A
    // frame for its address, or a packet in its name, is handled as for a member without a
    // node.
    bool MaySendFramesTo(const StunNode& node) const
    {
        return m_unvouchedNodes.empty() || m_unvouchedNodes.count(node.userName) == 0;
    }
    // The node a frame for the virtual address ip goes to: its node, unless it may get no
    // frame yet (MaySendFramesTo); null without one.
    StunNode* FrameDestinationNode(std::string& ip);
    // Whether a request for the member target names is pending, whichever way it was
    // asked: by his name, or by his virtual address, tied to each other by his node.
    bool IntroductionPending(const std::string& target, int byName);
    // Something from outside named sender, a member this side did not choose to reach (a
    // data packet or path-test data from a sender without a node, a Hello's node): asks
    // for him by name, held to the pending rule, and at most kUnknownSenderRequestsPerSecond
    // such requests of every kind together in any one second. The requests for members
    // this side wants to reach (its frames, re-introductions, keys) do not count and are
    // not held back.
    void AskForUnknownSender(const std::string& sender);
    // Ends the requests and key repairs of the last login (a new login forgets every peer).
    void ForgetPeerRequests();
    static void CheckIntroduceReqMap_CB(void* client);
    void CheckIntroduceReqMap();
    void RxIntroduceAck(const char* user, const char* internalIP, const char* externalIP,
                        unsigned short externalPort, const char* peerLocalNICIPList,
                        const char* peerLineID, const char* peerServer, const char* cryptParas,
                        const char* peerVersion, const char* mappingPort);
    void CreateNewStunNode(const char* user, const char* internalIP, const char* externalIP,
                           unsigned short externalPort, const char* lineID,
                           const char* peerServer, const char* peerVersion,
                           unsigned short mappingPort);
    void RxIntroduceNak(const char* iu, const char* reson, const char* byNameFlag);
    void CheckOldNode(const char* name);
    static void AskServerToReIntroduceMe_CB(void* record);
    void AskServerToReIntroduceMe(std::string* name, int counter);
    StunNode* getStunNodebyName(const char* name);
    StunNode* findDstIPInStunNodeMap(std::string& ip);

    // Contact requests and hello probes.
    int SendHelloMessage(const char* ip, unsigned short port, int lanProbe, int reply, char type);
    void ScanSendHelloMsg(const char* externalIP, unsigned short port, const char* lanList);
    void RxHello(const char* user, const char* interIP, const char* lanProbeFlag,
                 const char* lineID, const char* helloReplyFlag, const char* version,
                 const char* lanList, const char* peerServer, const char* ninth);
    int IsPrivateIP(const char* ip);
    void RxContactReq(const char* user, const char* internalIP, const char* externalIP,
                      unsigned short externalPort, const char* lanList, const char* lineID,
                      const char* peerServer, const char* cryptParas, const char* version,
                      const char* mappingPort);
    CCryptogram* SendContactAckNak(const char* requester, const char* cryptParas,
                                   const char* requesterIP, int ok);
    void kickOut(const char* name);
    void RxUserQuit(const char* name);
    // True when the datagram being handled came from the configured server or from one of
    // node's own sources (IsMemberSource; null: the server only). Under the lock, inside a
    // handler.
    bool FromServerOrNode(const StunNode* node) const;
    // Whether from is one of node's own sources: one of his own places (IsOwnPlace) or where
    // his last packet that opened with his key came from (StunNode::IsOwnSource). Where he is
    // sent to does not count by itself: without a key, a datagram from another port of his
    // host may have put him there.
    bool IsMemberSource(const StunNode& node, const ACE_INET_Addr& from) const;
    // Whether from is one of the member's own places: exactly the endpoint his server gave
    // (StunNode::IsOwnPlace), or one of his introduced LAN endpoints when he is behind this
    // client's own public address (IsVouchedLanPlace). Another port of his public address is
    // none: many machines may share it. What of his counts from an own place moves him back
    // there at once, even while he is reachable elsewhere.
    bool IsOwnPlace(const StunNode& node, const ACE_INET_Addr& from) const
    {
        return node.IsOwnPlace(from) || IsVouchedLanPlace(node, from);
    }
    // Whether a key is agreed with the member or being agreed (both sides encrypt): then only
    // his own places, or a packet that opens with his key, tell where he is.
    bool KeyAgreedOrBeingAgreed(const StunNode& node) const;
    // Whether a datagram in the member's name without proof (a Hello, a plain data packet)
    // counts from from: from his own places always; from another port of the host of his
    // introduced public endpoint (a NAT may give each destination a port of its own) only
    // while no key is agreed or being agreed with him. False for a node no introduction gave
    // places (one a Hello made).
    bool MayHearUnprovenFrom(const StunNode& node, const ACE_INET_Addr& from) const
    {
        return IsOwnPlace(node, from) || (node.IsIntroducedHost(from) && !KeyAgreedOrBeingAgreed(node));
    }
    // A direct path test counts from his own sources and from where he is sent to: a probe
    // tests that very endpoint, and its answer comes back from there.
    bool IsPathSource(const StunNode& node, const ACE_INET_Addr& from) const
    {
        const ACE_INET_Addr* sentTo = node.externalEndpoint();
        return IsMemberSource(node, from) || (sentTo != nullptr && *sentTo == from);
    }
    // A Hello from one of the reachable member's own places while he is sent to elsewhere:
    // moves him back there. Nothing for any other place.
    void TakeBackToOwnPlace(StunNode& node, const ACE_INET_Addr& from);
    // One enciphered packet without a frame, straight to the member, for a member with an
    // agreed key who is not reachable yet: a member behind a NAT that gives each destination
    // a new port is heard only from a port his server never saw, which counts once a packet
    // of his opens there. Nothing without a ready key or an endpoint.
    void SendKeyProbe(StunNode& node);
    // Whether from is one of the member's introduced LAN endpoints, mapped or not, for a
    // member behind this client's own public address.
    bool IsVouchedLanPlace(const StunNode& node, const ACE_INET_Addr& from) const;
    // Notes on user's node whether his introduction asked for or offered a key while this
    // side encrypts (StunNode::keyWanted).
    void NoteKeyWanted(const char* user, const char* cryptParas);
    // Keeps, for user's node, the external endpoint an introduction gave and the private LAN
    // endpoints of the LAN list it passed on. The LAN endpoints are no sources by themselves:
    // IsMemberSource takes one only from a member behind the own public address.
    void NoteIntroducedEndpoints(const char* user, const char* externalIP, unsigned short externalPort,
                                 const char* lanList);
    // The same, or from the member's own server as its introduction announced it: the
    // sources a member's messages to this client may take.
    bool FromPeerSources(const StunNode* node) const;

    // Introducer role.
    void PlsIntroduceMeTo(const char* group, const char* requester, const char* target,
                          const char* requesterLanList, const char* rest, int restLength,
                          int byName);
    void refuseStarterIntroReq(const char* group, const char* requester, const char* target,
                               const char* reason);
    void letFirstContactSecond(const char* group, StunNode* node, const char* requester,
                               const char* requesterLanList, const char* rest, int restLength);
    void RxContactAck(const char* group, const char* member, const char* requester,
                      const char* answer, const char* memberLanList, const char* rest,
                      int restLength);
    void tellStarterPeerInfo(const char* group, const char* member, const char* requester,
                             const char* memberLanList, const char* memberLineID,
                             const char* rest, int restLength);
    void RxDataMsg(const char* group, const char* sender, const char* dstVirtualIP,
                   const char* data, int dataLength);

    // Per-peer key negotiation. All of it runs on the core thread under the client lock.
    // The introduced side's key step while it builds "ContactAck" (encryption on, the
    // requester's CryptParas beginning with "encrypt"): sets answer to the CryptParas to
    // send and returns the session for the requester's new node, detached from its old node
    // when it was that node's. The caller owns it (null: none).
    CCryptogram* ContactAckCryptParas(const char* requester, const char* cryptParas,
                                      const char* requesterIP, std::string& answer);
    // The requester's first key step on an "IntroduceAck" whose CryptParas begin with
    // "encrypt": may send a "CryptPara" through the own server, and returns the session for
    // the member's new node as ContactAckCryptParas does.
    CCryptogram* StartKeyNegotiation(const char* user, const char* cryptParas);
    void RxCryptParaMsg(const char* group, const char* sender, const char* senderVirtualIP,
                        const char* receiver, const char* crypHead, MessageParser* parser);
    // An enciphered packet from the member's own endpoint that did not open with the key
    // held for him, and one that did. Packets that keep failing while the pair hears each
    // other mean the two hold different keys: the key is agreed again (RepairKey), as the
    // member's key-reply budget allows (TakeKeyRepair). A packet that opens ends the count
    // of failures, not the budget.
    void NoteUnopenedPacket(const StunNode& node);
    void NoteOpenedPacket(const StunNode& node);
    // Tells the member the key this side holds, so that the two agree again: the boss offers
    // its session again, the other side sends its answer again (or asks to begin when it
    // holds no agreed session). No new key pair, and the session in use stays in use.
    void RepairKey(StunNode& node);
    // Whether one more key message that what someone else sent calls for (a repair, an
    // offer again, a request to begin again, taking a second answer to an agreed session)
    // may go to the member now: at most kKeyRepliesPerMinute in any kKeyReplyWindowSec, at
    // least kKeyRepairSpacingSec apart; counts it. Only time gives the budget back: whatever
    // arrives meanwhile (packets that open, confirmations), anyone who can send in the
    // member's name could make arrive.
    bool TakeKeyRepair(const std::string& name);
    // The boss's offer in answer to a request to begin: free the first time a session is
    // offered so (an agreement starts), else one of TakeKeyRepair's; counts it.
    bool TakeOfferOnRequest(const std::string& name, const std::string& pub);
    // Ends the count of the member's packets that failed to open: a packet opened, or the
    // two sides were seen to hold one key.
    void EndKeyFailures(const std::string& name);
    void negotiateEncryptionWithPeer(const char* name, StunNode* node, char* a, char* b, char* c);
    void SendCryptParaToPeer(const char* name, StunNode& node, const char* text);

    // Path tests and path choice.
    static void IPLinkTestThread_CB(void* client);
    void ProcessPathTest(const char* groupName, const char* fromUser, const char* toUser,
                         const char* msgID, const char* pathID, const char* data, int dataLen,
                         const char* senderExt);
    void ProcessPathTestAck(const char* groupName, const char* fromUser, const char* msgID,
                            const char* pathID, const char* extra);
    void ProcessNetRTTTestAck(const char* first, const char* msgID, const char* serverKey);
    int StartServerLinkTest(CIPLinkMaps* maps);
    void EndServerLinkTest();
    void SendServerLinkPkt(CIPLinkMap* links, const char* ip, unsigned short port);
    bool SendUsrData(const char* pathID, const char* dstUser, const char* data, int len);

    // Frames from the virtual interface.
    void GetDataFromTapDevice(CBiDirectionBuffer* frame);
    int ProcessArpReqPacket(CPacketParser* parser);
    int ProcessUniCastPkt(CPacketParser* parser, CBiDirectionBuffer* frame);
    int AddToWhiteList(unsigned int ip);
    int DeleteFromWhiteList(unsigned int ip);
    int FindInWhileList(unsigned int ip);
    int SetUserWhiteList(char* userInfo);
    void SetGroupAllMemInfo(std::map<std::string, std::string>& members);
    int GetAllMemNum(std::map<std::string, std::string>* out);
    int ProcessIPPacket(CPacketParser* parser, CBiDirectionBuffer* frame);
    void SendIPPacket(CBiDirectionBuffer* packet, unsigned int dst);

    // Data packets and relays.
    // 0 when the frame became a data packet; -1 when it could not (no login yet, no room in
    // the head-room, enciphering failed): the caller drops the frame.
    int BuildDataPacketHdr(CBiDirectionBuffer& frame, StunNode* node);
    void LetServerForward(CBiDirectionBuffer& packet, std::string& dst);
    void LetServerForward(CBiDirectionBuffer& packet, std::string& dst, std::string& server);
    void ForceServerForward(CBiDirectionBuffer& frame, std::string& dst, StunNode* node);
    void ForceServerForward(CBiDirectionBuffer& frame, std::string& dst);
    int CheckSendingRate(ACE_Time_Value& now, int len, int* update);

    // The last index result handed back (code, address, port) and how many came back.
    // Under the client lock.
    void getIndexResult(std::string& code, std::string& address, std::string& port) const;
    int getIndexResultCount() const { return m_indexResultCount; }

    // Login process counters shared by every client object of the process. LoginCount is
    // raised by each client's hand-back, and isLoginForFirstTime taken by each client's
    // "Register", under that client's own lock, and the C interface lets two clients run
    // at once: both are atomic.
    static std::atomic<int> isLoginForFirstTime;
    static std::atomic<int> LoginCount;

    // Members in the order the rest of the client relies on.
    const StatusMatrixCell (*m_pStatusMatrix)[kClientStatusCount];
    CTapEventHandler* m_pTapEventHandler;
    std::atomic<int> m_iStatus;
    CStunNodeMap* m_pGroupNodeMap;
    CIP2UserNameMap m_IP2UserNameMap;
    std::map<std::string, ACE_Time_Value> m_IntroduceReqMap;
    CIndexClient* m_pIndexClient;
    long long m_iServerLifeValue;  // ten times a server-given interval: never overflows
    int m_iServerHeartBeatInterval;
    std::string m_ISPIdentityCode;
    std::string m_myExternalIP;
    unsigned short m_myExternalPort;
    std::string m_MyRegSrvID;
    void* m_pLoginTimer;
    CUsrPathsMap m_UsrPathsMap;
    unsigned char m_ServerFeatureLevel;
    int m_MaxPktRate;
    ACE_Time_Value m_lastRateTime;
    int m_RateBuffer;
    std::string m_groupName;
    std::string m_userName;
    std::string m_passwd;
    std::string m_extraIntroduceIP;
    ACE_Time_Value m_lastHeartBeatTime;
    VPNSemaphore m_VPNSemaphore;
    CRouteTables m_routeTables;
    int m_bLoginSuccShown;
    CIPAndNetmask m_VirtualIPAndNetmask;
    CRegSrvInfo m_RegSrvInfo;
    std::map<std::string, std::string> m_groupMemberMap;
    std::set<unsigned int> m_whiteList;
    int m_registerSendCount;
    // Pending re-introductions by peer name: the one-shot timer's handle.
    std::map<std::string, void*> m_ReIntroduceMap;

private:

    void BasicInit();
    // An index contact that could not start: the status goes back to IDLE_STATUS and
    // "Register" is tried again 10 s later. Under the client lock.
    void IndexContactNotStarted();
    void CreateMemberObjects();
    // Frees the TAP handler; it exists only after a successful login.
    void DeleteTapEventHandler();
    // The message dispatcher of this client.
    MessageHandler* CreateMsgHandler();
    void FreePendingTimerContexts();

    // The most nodes unsolicited "Hello"s may make in one second.
    static const int kHelloNodesPerSecond = 20;
    // Whether an unsolicited "Hello" from user may make a node now; prints why not.
    bool MayMakeNodeFromHello(const char* user);
    // Whether a Hello in user's name, whose node (after RxHello's steps) is node or none,
    // gets an answer; prints why not.
    bool AnswersHelloOf(const StunNode* node, const char* user);
    // Whether interIP belongs to another member's node that an introduction made; prints
    // why the Hello makes no node then.
    bool AddressHeldByVouchedNode(const char* user, const char* interIP);

    std::map<void*, void (*)(void*)> m_timerContexts;
    // The most introductions by name asked for names that others chose (data packets and
    // path-test data from senders without a node, Hellos from names no introduction
    // vouched for) in any one second, all kinds together, and when the last of them were
    // sent (oldest first).
    static const int kUnknownSenderRequestsPerSecond = 20;
    std::deque<ACE_Time_Value> m_unknownSenderRequests;
    // Per member, by name: his packets that failed to open since the last one that opened
    // or the last confirmation, and when the key messages TakeKeyRepair allowed were sent
    // (oldest first, those of the last kKeyReplyWindowSec).
    struct KeyRepair {
        int failures = 0;
        ACE_Time_Value firstFailure;
        std::deque<ACE_Time_Value> replies;
        // The public key of the last session offered in answer to a request to begin: the
        // first offer of a session is the start of an agreement, a second one a repeat.
        std::string offeredPub;
        // This side (the boss) offered a session since it last took an answer: the answer
        // that offer asks for is no repeat.
        bool offerOutstanding = false;
    };
    static const int kFailuresBeforeKeyRepair = 3;
    static const int kKeyRepairSpacingSec = 2;
    static const int kKeyRepliesPerMinute = 6;
    static const int kKeyReplyWindowSec = 60;
    std::map<std::string, KeyRepair> m_keyRepairs;
    // The fresh session the boss offered a member whose agreed key it still uses, by name:
    // it replaces the agreed one when his answer to it arrives, so frames stay enciphered
    // meanwhile. Owned.
    std::map<std::string, CCryptogram*> m_nextSessions;
    time_t m_helloNodeSecond = 0;
    int m_helloNodesInSecond = 0;
    // The members whose node a Hello made and no introduction has replaced yet, by name.
    // Only CreateNewStunNode makes nodes: it drops the name and RxHello puts it back, so an
    // entry always speaks of the node now under that name. CheckIntroduceReqMap removes
    // such a node once no request for the member is pending, and drops entries whose node
    // is gone.
    std::set<std::string> m_unvouchedNodes;
    std::string m_indexResultCode;
    std::string m_indexResultAddr;
    std::string m_indexResultPort;
    std::atomic<int> m_indexResultCount;

    static unsigned char m_logID;
};

// The client in use, set and cleared by the front ends; the console's signal handler and
// the TAP handler reach the client through it.
extern CStunClient* pStunClient;

// The client's version text, carried by the messages to servers and peers.
extern const char* const glStrLanweaveVersion;

#endif
