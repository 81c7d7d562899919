// The login road of the client object, driven by hand on a real client: "Register" as
// golden bytes, the answer "AuthResult" (refusals, forgeries, the status test that comes
// before the device is touched, the values it stores, the login texts), what every login
// starts without, "ServerQuit" from the right and the wrong port, index refusals, the delays
// after index hand-backs on a test clock, and the sends that wait for the login.
#include "CStunClient.h"

#include "CBiDirectionString.h"
#include "CClientConfigFile.h"
#include "CIndexClient.h"
#include "IndexServerCache.h"
#include "CMessageSock.h"
#include "CTapEventHandler.h"
#include "CTimerEvent.h"
#include "ClientTestSettings.h"
#include "FakeClock.h"
#include "StunClientMsgHandler.h"
#include "StunNode.h"
#include "StunNodeMap.h"
#include "TAP_Interface.h"
#include "TempDir.h"
#include "TestFrames.h"
#include "TestGatewayTables.h"
#include "TestNetns.h"

#include <gtest/gtest.h>

#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Dgram.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kDigest[] = "\x01"
                       "5f4dcc3b5aa765d61d8327deb882cf99";  // "password"

// A client whose first index contact (to loopback, where nothing answers) has come back,
// and a loopback socket standing in for its registration server.
class LoginFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_server.open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1", AF_INET)), 0); }
    void TearDown() override
    {
        m_client.reset();
        pStunClient = nullptr;
        m_server.close();
        UseNoGatewayTables();
    }

    void make(const std::string& extra = "")
    {
        writeSettings(extra);
        build();
    }
    void writeSettings(const std::string& extra = "")
    {
        m_path = m_dir.write("stun.config", ClientTestSettings(extra));
    }
    void build()
    {
        std::vector<char> path(m_path.begin(), m_path.end());
        path.push_back('\0');
        // The previous client goes first: its index query may still be handing back, and
        // the counters it touches are shared by every client of the process.
        m_client.reset();
        pStunClient = nullptr;
        ClearIndexServerCache();
        m_client.reset(new CStunClient(path.data(), "g1", "alice", kDigest));
        pStunClient = m_client.get();
        for (int i = 0; i < 1000 && m_client->getIndexResultCount() < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The count goes up at the start of the locked hand-back: taking the lock once
        // waits for the rest of it (its status change and restart timer).
        { ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex); }
        ASSERT_EQ(m_client->getIndexResultCount(), 1);
        ASSERT_EQ(m_client->getStatus(), IDLE_STATUS);
        useServer();
    }

    // The stand-in socket becomes the configured server. Under the client lock: the
    // hand-back of a contact that an earlier step started may still be at the settings.
    void useServer()
    {
        ACE_INET_Addr local;
        m_server.get_local_addr(local);
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        cfg()->setServerAddr("127.0.0.1");
        cfg()->setServerPort(local.get_port_number());
    }

    CClientConfigFile* cfg() { return m_client->GetConfigFile(); }

    // Replaces the client's timer queue with an empty one, so that only the timers the test
    // makes the client arm are pending (the first contact's restart timer is gone).
    void onlyTestTimers()
    {
        delete m_client->m_pTimerQueue;
        m_client->m_pTimerQueue = new CTimerEventQueue();
    }

    // The next datagram the stand-in server socket gets, "" after a second.
    std::string receive()
    {
        char buf[4096];
        ACE_INET_Addr from;
        ACE_Time_Value wait(1, 0);
        ssize_t n = m_server.recv(buf, sizeof buf, from, 0, &wait);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    // Hands body to the dispatcher as if it came from ip:port.
    void deliver(const std::string& body, const char* ip, unsigned short port)
    {
        std::vector<char> b(body.begin(), body.end());
        b.push_back('\0');
        m_client->m_pMSGSock->m_srcAddr.set(port, ip, 1, AF_INET);
        // A second dispatcher for the same client: the table is static, so it dispatches
        // exactly as the client's own.
        StunClientMsgHandler handler(m_client.get());
        handler.process_pkt(b.data(), static_cast<int>(b.size()));
    }
    void fromServer(const std::string& body) { deliver(body, "127.0.0.1", cfg()->getServerPort()); }

    // The index names server at the port of the stand-in; under the test clock.
    void handBackServer(const char* server)
    {
        char port[8];
        snprintf(port, sizeof port, "%u", cfg()->getServerPort());
        m_client->m_iStatus = SVRQUIT_STATUS;
        m_client->IndexServerContactResult("00", server, port);
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        ASSERT_EQ(m_client->getStatus(), IDLE_STATUS);
    }
    // The re-login timer fires after exactly delayMs of the test clock.
    void expectReLoginAfter(long delayMs)
    {
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        FakeClock::advanceMs(delayMs - 1);
        m_client->m_pTimerQueue->doEvent();
        EXPECT_EQ(m_client->getStatus(), IDLE_STATUS) << delayMs;
        FakeClock::advanceMs(1);
        m_client->m_pTimerQueue->doEvent();
        EXPECT_EQ(m_client->getStatus(), LOGINING_STATUS) << delayMs;
        // Quiet the login timer so that it starts no contact of its own.
        m_client->m_pTimerQueue->del_Timer(m_client->m_pLoginTimer);
        m_client->m_pLoginTimer = nullptr;
    }

    // Into LOGINING_STATUS without sending anything.
    void logining() { ASSERT_EQ(m_client->change_status(TX_LOGIN_EVENT, 0), 0); }

    TempDir m_dir;
    std::string m_path;
    std::unique_ptr<CStunClient> m_client;
    ACE_SOCK_Dgram m_server;
};

std::string authSuccess(const char* ip = "10.1.0.5", const char* mask = "255.255.255.0",
                        const char* interval = "30")
{
    return std::string("AuthResult;Success;") + ip + ";" + mask + ";00;" + interval +
           ";;;ISP7;198.18.1.1;70000;0;3;200;";
}

}  // namespace

TEST_F(LoginFixture, RegisterBodiesAsGoldenBytes)
{
    make("IKeyValue=KEY\n");
    CStunClient::isLoginForFirstTime = 1;
    // A gateway (on loopback) with a complete neighbour entry: its MAC is the last field.
    UseLoopbackGatewayTables(m_dir.path(), "00:1b:2c:0d:4e:5f");
    std::string unique = cfg()->getUniqueCode();
    const std::string tail = std::string(";") + unique + ";;3.4.0;001b2c0d4e5f;";
    {
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        m_client->SendLoginMsgToSrv();
    }
    EXPECT_EQ(m_client->getStatus(), LOGINING_STATUS);
    std::string dg = receive();
    ASSERT_GT(dg.size(), 17u);
    EXPECT_EQ(dg.substr(0, 5), "STUN;");
    EXPECT_EQ(dg.substr(14, 3), ";R;");
    EXPECT_EQ(dg.substr(17), std::string("Register;g1;alice;") + kDigest + "KEY;1" + tail + '\0');
    EXPECT_NE(m_client->m_pLoginTimer, nullptr);

    // Not IDLE: nothing is sent and no second timer armed.
    void* timer = m_client->m_pLoginTimer;
    {
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        m_client->SendLoginMsgToSrv();
    }
    EXPECT_EQ(m_client->m_pLoginTimer, timer);

    // The next one carries "0": the first login of the process is over.
    ASSERT_EQ(m_client->change_status(RX_AUTH_TIMEOUT_EVENT, 1), 0);
    ASSERT_EQ(m_client->change_status(RX_INDEX_SVRADDR_EVENT, 0), 0);
    {
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        m_client->SendLoginMsgToSrv();
    }
    std::string second;
    for (int i = 0; i < 5 && second.find("Register;") == std::string::npos; ++i)
        second = receive();  // skips retransmissions of the first
    EXPECT_NE(second.find(std::string("Register;g1;alice;") + kDigest + "KEY;0" + tail), std::string::npos);
}

TEST_F(LoginFixture, RefusalCodesEndOrMoveOn)
{
    make();
    struct {
        const char* code;
        int status;
    } rows[] = {{"01", AUTHFAIL_STATUS}, {"02", AUTHFAIL_STATUS}, {"05", AUTHFAIL_STATUS},
                {"50", SVRQUIT_STATUS},  {"03", SVRQUIT_STATUS}};
    for (const auto& r : rows) {
        // Back to LOGINING_STATUS at the stand-in from wherever the last row left the client.
        useServer();
        m_client->m_iStatus = IDLE_STATUS;
        logining();
        testing::internal::CaptureStdout();
        int status = -1;
        {
            // The re-selection's index contact hands back under this lock: read first.
            ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
            fromServer(std::string("AuthResult;Refused;0.0.0.0;0.0.0.0;") + r.code + ";");
            status = m_client->getStatus();
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, r.status) << r.code;
        EXPECT_EQ(m_client->m_pTapEventHandler, nullptr);
        if (r.status == AUTHFAIL_STATUS)
            EXPECT_NE(out.find(std::string(",") + r.code + ")!"), std::string::npos) << out;
        else
            EXPECT_NE(out.find("ContactIndexServer"), std::string::npos) << out;
        // A re-selection started an index contact; let it come back before the next row.
        for (int i = 0; i < 500 && m_client->m_pIndexClient && m_client->m_pIndexClient->isRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(LoginFixture, ServerMessagesFromElsewhereChangeNothing)
{
    make();
    logining();
    unsigned short port = cfg()->getServerPort();
    {
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        deliver(authSuccess(), "127.0.0.1", static_cast<unsigned short>(port + 1));
        deliver(authSuccess(), "127.0.0.2", port);
        deliver("ServerQuit;", "127.0.0.1", static_cast<unsigned short>(port + 1));
        deliver("AuthResult;Refused;0.0.0.0;0.0.0.0;01;", "127.0.0.1", static_cast<unsigned short>(port + 1));
    }
    EXPECT_EQ(m_client->getStatus(), LOGINING_STATUS);
    EXPECT_STREQ(m_client->m_VirtualIPAndNetmask.getIPAddr(), "0.0.0.0");
    EXPECT_EQ(m_client->m_myExternalIP, "");
    EXPECT_EQ(m_client->m_pTapEventHandler, nullptr);

    // The real server's "ServerQuit" re-selects.
    ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
    fromServer("ServerQuit;");
    EXPECT_EQ(m_client->getStatus(), SVRQUIT_STATUS);
}

TEST_F(LoginFixture, MessagesFromTheOwnVirtualSubnetAreDropped)
{
    make();
    m_client->m_VirtualIPAndNetmask = CIPAndNetmask("10.1.0.5", "255.255.0.0");
    struct {
        const char* source;
        int after;
    } rows[] = {{"10.1.7.7", LOGINING_STATUS}, {"10.2.0.1", SVRQUIT_STATUS}};
    for (const auto& r : rows) {
        // The source is even the configured server: inside the subnet it is still dropped.
        cfg()->setServerAddr(r.source);
        m_client->m_iStatus = LOGINING_STATUS;
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        deliver("ServerQuit;", r.source, cfg()->getServerPort());
        EXPECT_EQ(m_client->getStatus(), r.after) << r.source;
    }
}

TEST_F(LoginFixture, ServerInfoKeepsTheIdAndOneLinkPerAddress)
{
    make();
    m_client->SetSrvInfo("rs1", "198.18.0.11:198.18.0.12");
    EXPECT_EQ(m_client->m_RegSrvInfo.id, "rs1");
    ASSERT_EQ(m_client->m_RegSrvInfo.links.links.size(), 2u);
    EXPECT_EQ(m_client->m_RegSrvInfo.links.links.count("198.18.0.12"), 1u);
    m_client->SetSrvInfo("", "198.18.0.13");  // both needed: nothing changes
    EXPECT_EQ(m_client->m_RegSrvInfo.id, "rs1");
    EXPECT_EQ(m_client->m_RegSrvInfo.links.links.size(), 2u);
}

TEST_F(LoginFixture, SuccessOutsideLoginTouchesNeitherAddressNorDevice)
{
    make();
    // IDLE: a "Success" that answers no "Register" of ours.
    {
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        fromServer(authSuccess());
    }
    EXPECT_EQ(m_client->getStatus(), IDLE_STATUS);
    EXPECT_STREQ(m_client->m_VirtualIPAndNetmask.getIPAddr(), "0.0.0.0");
    EXPECT_EQ(m_client->m_pTapEventHandler, nullptr);
    // The external address is the server's view of us and is taken in any case.
    EXPECT_EQ(m_client->m_myExternalIP, "198.18.1.1");
    EXPECT_EQ(m_client->m_myExternalPort, 4464);  // 70000 wraps at 16 bits
}

TEST_F(LoginFixture, ReLoginDelaysAfterHandBacksOnTheTestClock)
{
    FakeClock clock;
    make();
    onlyTestTimers();
    CStunClient::LoginCount = 0;
    struct {
        const char* address;
        long delayMs;
    } rows[] = {
        {"127.0.0.1", 10000},  // the server configured already
        {"127.0.0.1", 10000},
        {"127.0.0.1", 10000},
        {"127.0.0.3", 30000},  // every fourth hand-back waits longer, even for a new server
        {"127.0.0.1", 10},     // a new server
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.address);
        handBackServer(r.address);
        EXPECT_STREQ(cfg()->getServerAddr(), r.address);
        expectReLoginAfter(r.delayMs);
    }
}

// The server used so far is the same server however the index spells it, by name too; an
// address of 0 is no server, so it is never the same one.
TEST_F(LoginFixture, ReLoginDelayKnowsTheSameServerInAnySpelling)
{
    FakeClock clock;
    make();
    onlyTestTimers();
    struct {
        const char* configured;
        const char* given;
        long delayMs;
    } rows[] = {
        {"127.0.0.1", "127.1", 10000},
        {"127.1", "127.0.0.1", 10000},
        {"127.0.0.1", "2130706433", 10000},
        {"127.0.0.1", "localhost", 10000},
        {"127.0.0.1", "127.0.0.2", 10},
        {"0.0.0.0", "0", 10},
        {"0", "0.0.0.0", 10},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.configured) + " then " + r.given);
        CStunClient::LoginCount = 0;
        cfg()->setServerAddr(r.configured);
        handBackServer(r.given);
        expectReLoginAfter(r.delayMs);
    }
}

// No server is empty or address 0 in any spelling (0.0.0.0 would reach this very host);
// a message goes to any other spelling of the server's address.
TEST_F(LoginFixture, AServerAddressOfZeroIsNoServer)
{
    make();
    const std::string text = "HearBeat;g1;alice;";
    struct {
        const char* address;
        int result;
    } rows[] = {{"0", -1}, {"0.0.0.0", -1}, {"0.0", -1}, {"000.0.0.0", -1}, {"", -1}, {"127.1", 0}, {"127.0.0.1", 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.address);
        m_client->m_pMSGSock->RemoveBacklogMessageMap("0.0.0.0", cfg()->getServerPort());
        m_client->m_pMSGSock->RemoveBacklogMessageMap("127.0.0.1", cfg()->getServerPort());
        cfg()->setServerAddr(r.address);
        CBiDirectionString body(2000);
        body.push_back(text.data(), static_cast<int>(text.size()));
        EXPECT_EQ(r.result, m_client->SendMessageToStunServer(body, PKT_RELIABLE, true));
        const std::string got = receive();
        EXPECT_EQ(r.result == 0 ? text + '\0' : "", got.size() > 17 ? got.substr(17) : "");
    }
}

TEST_F(LoginFixture, RestartDelaysAfterUselessHandBacksOnTheTestClock)
{
    FakeClock clock;
    struct {
        int countBefore;
        long delayMs;
    } rows[] = {{0, 10000}, {3, 40000}, {6, 10000}, {7, 40000}};
    for (const auto& r : rows) {
        make();
        onlyTestTimers();
        CStunClient::LoginCount = r.countBefore;
        m_client->m_iStatus = SVRQUIT_STATUS;
        m_client->IndexServerContactResult("", nullptr, nullptr);
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        ASSERT_EQ(m_client->getStatus(), IDLE_STATUS);
        EXPECT_STREQ(cfg()->getServerAddr(), "0.0.0.0");
        FakeClock::advanceMs(r.delayMs - 1);
        m_client->m_pTimerQueue->doEvent();
        EXPECT_EQ(m_client->getStatus(), IDLE_STATUS) << r.countBefore;
        FakeClock::advanceMs(1);
        m_client->m_pTimerQueue->doEvent();
        // The restart re-enters the no-server status and starts a new contact.
        EXPECT_EQ(m_client->getStatus(), SVRQUIT_STATUS) << r.countBefore;
    }
}

TEST_F(LoginFixture, LostReliableSendsToTheServerReSelectOnlyOutsideLogin)
{
    make();
    unsigned short port = cfg()->getServerPort();
    struct {
        int status;
        const char* peer;
        unsigned short peerPort;
        int after;
    } rows[] = {
        {LOGINING_STATUS, "127.0.0.1", port, LOGINING_STATUS},  // the login timer decides
        {ONLINE_STATUS, "127.0.0.1", static_cast<unsigned short>(port + 7), SVRQUIT_STATUS},  // port not compared
        {ONLINE_STATUS, "127.0.0.9", port, ONLINE_STATUS},      // a peer, not the server
    };
    for (const auto& r : rows) {
        useServer();
        m_client->m_iStatus = r.status;
        ACE_INET_Addr peer(r.peerPort, r.peer, AF_INET);
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        CStunClient::msg_tx_error_dealer(m_client.get(), peer);
        EXPECT_EQ(m_client->getStatus(), r.after) << r.peer;
    }
    ACE_INET_Addr any(port, "127.0.0.1", AF_INET);
    CStunClient::msg_tx_error_dealer(nullptr, any);  // no client: only the line
}

TEST_F(LoginFixture, FourthRegisterMovesTheListenPortToTheOneBound)
{
    make();
    unsigned short before = cfg()->getLocalListenPort();
    // The next port up is taken: the socket binds further up, and that is what is kept.
    // Another test process may hold it already, which serves as well.
    ACE_SOCK_Dgram taken;
    if (taken.open(ACE_INET_Addr(static_cast<unsigned short>(before + 1), "0.0.0.0", AF_INET)) != 0) {
        ASSERT_EQ(errno, EADDRINUSE);
    }
    m_client->m_registerSendCount = 3;
    {
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        m_client->SendLoginMsgToSrv();
    }
    EXPECT_EQ(m_client->m_registerSendCount, 1);
    unsigned short now = cfg()->getLocalListenPort();
    EXPECT_GT(now, before + 1);
    // The Register left from the new port.
    char buf[2048];
    ACE_INET_Addr from;
    ACE_Time_Value wait(1, 0);
    ASSERT_GT(m_server.recv(buf, sizeof buf, from, 0, &wait), 0);
    EXPECT_EQ(from.get_port_number(), now);
    taken.close();
}

// Root only: a real TAP interface in a namespace of the test.
class LoginNetns : public LoginFixture {
protected:
    void SetUp() override
    {
        if (!NetnsTestsPossible())
            GTEST_SKIP() << "needs root, ip and /dev/net/tun";
        m_ns.reset(new TestNetns("login"));
        ASSERT_TRUE(m_ns->ok());
        ASSERT_TRUE(m_ns->enter());
        LoginFixture::SetUp();
    }
    void TearDown() override
    {
        LoginFixture::TearDown();
        m_ns.reset();
    }
    std::string tap1()
    {
        std::string out;
        RunCommand({"ip", "-o", "addr", "show", "dev", "tap1"}, &out);
        return out;
    }
    std::unique_ptr<TestNetns> m_ns;
};

TEST_F(LoginNetns, SuccessOpensTheDeviceAndStoresTheSessionValues)
{
    make();
    logining();
    {
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        fromServer(authSuccess("10.1.0.5", "255.255.255.0", "0"));
    }
    ASSERT_EQ(m_client->getStatus(), ONLINE_STATUS);
    ASSERT_NE(m_client->m_pTapEventHandler, nullptr);
    EXPECT_NE(tap1().find("inet 10.1.0.5/24"), std::string::npos) << tap1();
    EXPECT_EQ(m_client->m_iServerHeartBeatInterval, 268435455);
    EXPECT_EQ(m_client->m_iServerLifeValue, 2684354550LL);  // ten times, without overflow
    EXPECT_EQ(m_client->m_ServerFeatureLevel, 3);
    EXPECT_EQ(m_client->m_MaxPktRate, 200);
    EXPECT_EQ(m_client->m_RateBuffer, 40960);
    EXPECT_EQ(m_client->m_ISPIdentityCode, "ISP7");
    EXPECT_EQ(m_client->m_RegSrvInfo.address, "127.0.0.1");
    EXPECT_EQ(m_client->m_RegSrvInfo.port, cfg()->getServerPort());

    // The same address again leaves the device alone; a new netmask re-opens it.
    TAP_Interface* device = m_client->m_pTapEventHandler->device();
    int fd = device->get_handle();
    m_client->m_iStatus = LOGINING_STATUS;
    {
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        fromServer(authSuccess());
    }
    EXPECT_EQ(m_client->m_pTapEventHandler->device(), device);
    EXPECT_EQ(m_client->m_pTapEventHandler->device()->get_handle(), fd);
    m_client->m_iStatus = LOGINING_STATUS;
    {
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        fromServer(authSuccess("10.1.0.5", "255.255.0.0"));
    }
    EXPECT_EQ(m_client->getStatus(), ONLINE_STATUS);
    EXPECT_NE(tap1().find("inet 10.1.0.5/16"), std::string::npos) << tap1();
}

TEST_F(LoginNetns, NonDottedServerAddressEndsInTapFailure)
{
    make();
    logining();
    {
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        fromServer(authSuccess("10.1.0.5;reboot", "255.255.255.0"));
    }
    EXPECT_EQ(m_client->getStatus(), TAPFAIL_STATUS);
    EXPECT_TRUE(m_client->isStopped());
    EXPECT_EQ(tap1(), "");
    // The server had taken the login: it hears that the user quits, so it does not keep
    // the user listed at an endpoint that goes with this client.
    const std::string dg = receive();
    EXPECT_EQ(dg.size() > 17 ? dg.substr(17) : dg, std::string("UserQuit;g1;alice;") + '\0');
}

TEST_F(LoginNetns, RefusedOpenFromAnUnprivilegedProcessGivesTapFailure)
{
    writeSettings();
    chmod(m_dir.path().c_str(), 0755);
    chmod(m_path.c_str(), 0644);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        build();
        logining();
        {
            ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
            fromServer(authSuccess());
        }
        int status = m_client->getStatus();
        int stopped = m_client->isStopped() ? 1 : 0;
        m_client.reset();
        _exit(status * 10 + stopped);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), TAPFAIL_STATUS * 10 + 1);
    EXPECT_EQ(tap1(), "");
}

// An index refusal leaves no server to log in at; only wrong credentials end the client,
// and no refusal arms a timer (the client waits for its front end).
TEST_F(LoginFixture, IndexRefusalsClearTheServerAndOnlyWrongCredentialsEndTheClient)
{
    make();
    onlyTestTimers();
    struct {
        const char* code;
        int status;
    } const rows[] = {{"01", AUTHFAIL_STATUS}, {"02", IDLE_STATUS}, {"99", IDLE_STATUS}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        useServer();
        m_client->m_iStatus = SVRQUIT_STATUS;
        testing::internal::CaptureStdout();
        // Servers beside a refusal are no servers.
        m_client->IndexServerContactResult(r.code, "127.0.0.9", "1800");
        testing::internal::GetCapturedStdout();
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        EXPECT_EQ(m_client->getStatus(), r.status);
        EXPECT_STREQ(cfg()->getServerAddr(), "0.0.0.0");
        EXPECT_EQ(cfg()->getServerPort(), 0);
        EXPECT_EQ(m_client->m_pTimerQueue->doEvent(), -1);  // nothing pending
    }
}

// Only the login itself and the logout go to the server before the client is online.
TEST_F(LoginFixture, UnforcedSendsToTheServerWaitUntilOnline)
{
    make();
    const int statuses[] = {IDLE_STATUS, LOGINING_STATUS, SVRQUIT_STATUS, ONLINE_STATUS};
    std::vector<std::string> expected;
    for (int status : statuses) {
        for (bool forced : {false, true}) {
            SCOPED_TRACE(std::to_string(status) + (forced ? " forced" : " not forced"));
            m_client->m_iStatus = status;
            const bool goes = forced || status == ONLINE_STATUS;
            const std::string text = "DebugMsg;g1;alice;" + std::to_string(status) + (forced ? "f" : "-") + ";";
            if (goes)
                expected.push_back(text);
            CBiDirectionString body(2000);
            body.push_back(text.data(), static_cast<int>(text.size()));
            testing::internal::CaptureStdout();
            int result = m_client->SendMessageToStunServer(body, PKT_UNRELIABLE, forced);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(result, goes ? 0 : -1);
            EXPECT_EQ(m_client->getStatus(), status);
        }
    }
    std::vector<std::string> got;
    for (std::string d = receive(); !d.empty() && got.size() < 20; d = receive())
        got.push_back(d.substr(17, d.size() - 18));
    EXPECT_EQ(got, expected);
}

// A "Register" starts the new login without the old one's messages to peers.
TEST_F(LoginFixture, RegisterDropsEveryUndeliveredMessage)
{
    make();
    ACE_SOCK_Dgram peer;
    ASSERT_EQ(peer.open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.2", AF_INET)), 0);
    ACE_INET_Addr at;
    peer.get_local_addr(at);
    const std::string text = "UserQuit;alice;";
    CBiDirectionString body(2000);
    body.push_back(text.data(), static_cast<int>(text.size()));
    ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
    int seq = m_client->m_pMSGSock->SendMessage(body, PKT_RELIABLE, "127.0.0.2", at.get_port_number(), 30, nullptr);
    ASSERT_GE(seq, 0);
    ASSERT_TRUE(m_client->m_pMSGSock->awaitsAck(at, seq));
    testing::internal::CaptureStdout();
    m_client->SendLoginMsgToSrv();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_client->getStatus(), LOGINING_STATUS);
    EXPECT_FALSE(m_client->m_pMSGSock->awaitsAck(at, seq));
    peer.close();
}

// The listen port moves up only while no peer of any group can be reached: a peer that is
// still reached, or never was, keeps it.
TEST_F(LoginFixture, ListenPortMovesOnlyWhileNoPeerIsReachable)
{
    make();
    struct {
        const char* what;
        const char* group;  // of the one peer; null: no peer
        int status;
        bool moves;
    } const rows[] = {
        {"no peer", nullptr, 0, true},
        {"a lost peer", "g1", NO_LONGER_REACHED, true},
        {"a reachable peer", "g1", CAN_BE_REACHED, false},
        {"a peer never reached", "g1", NEVER_REACHED, false},
        {"a reachable peer of another group", "g2", CAN_BE_REACHED, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
        for (const char* group : {"g1", "g2"}) {
            CStunNodeMap* table = nullptr;
            if (m_client->checkUserExist(group, "bob", nullptr, &table))
                table->eraseNodeIter(table->begin());
        }
        if (r.group) {
            m_client->create_group(r.group);
            CStunNodeMap* table = nullptr;
            m_client->checkUserExist(r.group, "bob", nullptr, &table);
            ASSERT_NE(table, nullptr);
            StunNode* n = new StunNode("bob", "10.1.0.9", "127.0.0.2", 4000, "", "3.4.0", 30, 0, "1", nullptr);
            n->status = r.status;
            table->AddUsr(n);
        }
        const unsigned short before = cfg()->getLocalListenPort();
        m_client->m_registerSendCount = 3;
        testing::internal::CaptureStdout();
        m_client->RefreshLocalListenPort();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(m_client->m_registerSendCount, 0);
        if (r.moves) {
            EXPECT_GT(cfg()->getLocalListenPort(), before);
        } else {
            EXPECT_EQ(cfg()->getLocalListenPort(), before);
        }
    }
}

namespace {

int Occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

// The login text on a refusal: the "User Message" line comes only when the server flags one.
TEST_F(LoginFixture, RefusalTextHasAUserMessageLineOnlyWhenFlagged)
{
    make();
    struct {
        const char* flag;
        int lines;
    } const rows[] = {{"", 0}, {"1", 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("flag '") + r.flag + "'");
        m_client->m_iStatus = LOGINING_STATUS;
        testing::internal::CaptureStdout();
        {
            ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
            fromServer(std::string("AuthResult;Refused;0.0.0.0;0.0.0.0;01;30;") + r.flag + ";");
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(m_client->getStatus(), AUTHFAIL_STATUS);
        const std::string text = "Wrong username or password!";
        EXPECT_NE(out.find("Login failed!\n" + text + "\n\n"), std::string::npos) << out;
        EXPECT_EQ(Occurrences(out, "User Message:"), r.lines) << out;
        if (r.lines) {
            EXPECT_NE(out.find("\nUser Message:\"" + text + "\"\n"), std::string::npos) << out;
        }
    }
}

// Each login starts afresh: the peers, their paths, the index hand-back count, the heartbeat
// count and the own server's id of the last login are gone, and the own server is asked
// about us reliably. The success text is shown at the first login only.
TEST_F(LoginNetns, EveryLoginStartsAfresh)
{
    FakeClock clock;
    make("heartBeatTxInterval=999\n");
    // The next datagram at the stand-in server, acknowledged when reliable so that the next
    // reliable one goes out at once.
    auto take = [&]() {
        std::string d = receive();
        if (d.size() > 16 && d[15] == PKT_RELIABLE) {
            ACE_INET_Addr at(cfg()->getServerPort(), "127.0.0.1", AF_INET);
            ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
            m_client->m_pMSGSock->receivedAck(at, CMessageSock::getSequenceNumber(d.data(), static_cast<int>(d.size())));
        }
        return d;
    };
    auto heartbeat = [&]() {
        FakeClock::advanceMs(1000);
        testing::internal::CaptureStdout();
        {
            ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
            m_client->SendHeartBeatMsg();
        }
        testing::internal::GetCapturedStdout();
        return take();
    };
    int successTexts = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // What a login leaves: two heartbeats, a peer with a path, the server's id, hand-backs.
        m_client->m_iStatus = ONLINE_STATUS;
        m_client->ResetToSvrHeartBeatCount();
        for (int i = 0; i < 2; ++i)
            ASSERT_NE(heartbeat(), "");
        m_client->m_pGroupNodeMap->AddUsr(
            new StunNode("bob", "10.1.0.9", "127.0.0.2", 4000, "", "3.4.0", 30, 0, "1", nullptr));
        m_client->m_UsrPathsMap.AddPathMap("bob", false);
        m_client->m_MyRegSrvID = "rs9";
        CStunClient::LoginCount = 3;

        m_client->m_iStatus = LOGINING_STATUS;
        testing::internal::CaptureStdout();
        {
            ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
            fromServer(authSuccess());
        }
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(m_client->getStatus(), ONLINE_STATUS);
        successTexts += Occurrences(out, "Login Success!");
        EXPECT_TRUE(m_client->m_pGroupNodeMap->empty());
        EXPECT_TRUE(m_client->m_UsrPathsMap.paths.empty());
        EXPECT_EQ(CStunClient::LoginCount.load(), 0);
        EXPECT_EQ(m_client->m_MyRegSrvID, "");
        std::string ask = take();
        ASSERT_GT(ask.size(), 17u);
        EXPECT_EQ(ask[15], PKT_RELIABLE);
        EXPECT_EQ(ask.substr(17), std::string("RequestPeerInfoByName;g1;alice;") + '\0');
        // The heartbeat count starts again: the next heartbeat is the first, unreliable.
        std::string beat = heartbeat();
        ASSERT_GT(beat.size(), 17u);
        EXPECT_EQ(beat.substr(17, 9), "HearBeat;");
        EXPECT_EQ(beat[15], PKT_UNRELIABLE);
    }
    EXPECT_EQ(successTexts, 1);
}

// The requests of a login end with it: a frame for a member right after a new login asks
// for him at once, though the last login asked for him moments before (its answer, if any,
// went to a login that is gone). Within one login a request stays pending as before.
TEST_F(LoginNetns, ANewLoginAsksAtOnceForAMemberTheLastOneAskedFor)
{
    FakeClock clock;
    make();
    onlyTestTimers();
    // Introduction requests at the stand-in server, each acknowledged; heartbeats and the
    // like are passed over.
    auto requests = [&]() {
        int n = 0;
        for (int i = 0; i < 20; ++i) {
            char buf[4096];
            ACE_INET_Addr from;
            ACE_Time_Value wait(0, 200000);
            ssize_t got = m_server.recv(buf, sizeof buf, from, 0, &wait);
            if (got <= 0)
                break;
            std::string d(buf, static_cast<size_t>(got));
            ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
            ACE_INET_Addr server(cfg()->getServerPort(), "127.0.0.1", AF_INET);
            if (d.size() > 16 && d[15] == PKT_RELIABLE)
                m_client->m_pMSGSock->receivedAck(server, CMessageSock::getSequenceNumber(d.data(), static_cast<int>(d.size())));
            const std::string ask = "IntroduceReqByIP;g1;alice;10.1.0.9;";
            n += d.compare(17, ask.size(), ask) == 0 ? 1 : 0;
        }
        return n;
    };
    auto frameToBob = [&]() {
        const std::string f = FrameToVirtualMac("10.1.0.9", 60, "10.1.0.5");
        CBiDirectionBuffer b(2000);
        b.push_back(f.data(), static_cast<int>(f.size()));
        testing::internal::CaptureStdout();
        {
            ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
            m_client->GetDataFromTapDevice(&b);
        }
        testing::internal::GetCapturedStdout();
    };
    auto login = [&]() {
        m_client->m_iStatus = LOGINING_STATUS;
        testing::internal::CaptureStdout();
        {
            ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
            fromServer(authSuccess());
        }
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(m_client->getStatus(), ONLINE_STATUS);
    };
    login();
    requests();
    frameToBob();
    EXPECT_EQ(requests(), 1);
    FakeClock::advanceMs(1000);
    frameToBob();
    EXPECT_EQ(requests(), 0) << "pending within the login";
    login();
    requests();
    frameToBob();
    EXPECT_EQ(requests(), 1) << "the first frame after the new login";
    frameToBob();
    EXPECT_EQ(requests(), 0) << "pending within the new login";
}

// The success text carries the result text only for codes strictly between "00" and "50",
// and the "User Message" line only when the server flags one.
TEST_F(LoginNetns, SuccessTextKeepsTheResultTextOnlyBetween00And50)
{
    make();
    struct {
        const char* code;
        const char* flag;
        const char* text;
    } const rows[] = {
        {"00", "", ""},
        {"00", "1", ""},
        {"01", "1", "Wrong username or password!"},
        {"02", "", "Group is unavailable now!"},
        {"50", "1", ""},
        {"56", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.code) + " flag '" + r.flag + "'");
        m_client->m_bLoginSuccShown = 0;
        m_client->m_iStatus = LOGINING_STATUS;
        testing::internal::CaptureStdout();
        {
            ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex);
            fromServer(std::string("AuthResult;Success;10.1.0.5;255.255.255.0;") + r.code + ";30;" + r.flag +
                       ";;ISP7;198.18.1.1;70000;0;3;200;");
        }
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(m_client->getStatus(), ONLINE_STATUS);
        const std::string text = r.text;
        EXPECT_NE(out.find("Login Success!\n" + text + "\n\n"), std::string::npos) << out;
        const bool flagged = *r.flag != '\0';
        EXPECT_EQ(Occurrences(out, "User Message:"), flagged ? 1 : 0) << out;
        if (flagged) {
            EXPECT_NE(out.find("\nUser Message:\"" + text + "\"\n"), std::string::npos) << out;
        }
    }
}
