// The client object: its status machine cell by cell, construction with a profile and with
// a taken listen port, the terminal statuses, and the one-shot timer records it frees.
#include "CStunClient.h"

#include "CClientConfigFile.h"
#include "CIndexClient.h"
#include "IndexServerCache.h"
#include "ClientTestSettings.h"
#include "FakeClock.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Dgram.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Builds a client on a settings file of the test; the first index contact goes to
// loopback port 80, where nothing answers, and is waited for.
class ClientFixture : public ::testing::Test {
protected:
    void make(const std::string& settings, const char* group = nullptr,
              const char* user = nullptr, const char* passwd = nullptr, bool withProfile = true)
    {
        ClearIndexServerCache();
        build(settings, group, user, passwd, withProfile);
    }
    // make() without the cache's clearing, for a test that holds the cache's mutex.
    void build(const std::string& settings, const char* group, const char* user,
               const char* passwd, bool withProfile = true)
    {
        m_path = m_dir.write("stun.config", settings);
        std::vector<char> path(m_path.begin(), m_path.end());
        path.push_back('\0');
        m_client.reset(withProfile ? new CStunClient(path.data(), group, user, passwd)
                                   : new CStunClient(path.data()));
    }

    // Bounded: about 10 s at most.
    bool waitForIndexResults(int count)
    {
        for (int i = 0; i < 1000 && m_client->getIndexResultCount() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The count goes up at the start of the locked hand-back: taking the lock once
        // waits for the rest of it.
        { ACE_Guard<ACE_Thread_Mutex> g(m_client->m_mutex); }
        return m_client->getIndexResultCount() >= count;
    }

    int drainSemaphore()
    {
        int n = 0;
        while (n < 100 && m_client->m_VPNSemaphore.semaphore().tryacquire() == 0)
            ++n;
        return n;
    }

    TempDir m_dir;
    std::string m_path;
    std::unique_ptr<CStunClient> m_client;
};

// The status table by event (rows) and current status (columns): a digit is the next
// status, "=" allowed with the status kept, "-" refused.
const char* const kStatusMatrix[kClientEventCount] = {
    "-00-----",  // TX_USER_QUIT_EVENT
    "1-------",  // TX_LOGIN_EVENT
    "--=-----",  // TX_HEARTBEAT_EVENT
    "-2------",  // RX_AUTH_SUCCESS_EVENT
    "-3--3---",  // RX_AUTH_FAILED_EVENT
    "-4--=---",  // RX_AUTH_TRY_OTHER_EVENT
    "4---=---",  // RX_AUTH_NO_SVRADDR_EVENT
    "-4--=---",  // RX_AUTH_TIMEOUT_EVENT
    "4444=---",  // RX_SERVER_QUIT_EVENT
    "----0---",  // RX_INDEX_SVRADDR_EVENT
    "----0---",  // RX_INDEX_FAILED_EVENT
    "--=-----",  // RX_DATA_FROM_TAP
    "55555---",  // TAP_OPEN_FAILED_EVENT
    "66666666",  // RX_LOGIN_ELSEWHERE_EVENT
    "77777777",  // RX_ADMIN_KICKOFF_EVENT
};

TEST_F(ClientFixture, StatusMatrixEveryCell)
{
    make(ClientTestSettings(), "g", "u", "p");
    ASSERT_TRUE(waitForIndexResults(1));
    // Stopping keeps ServerQuit from starting more index contacts: each ends in its first
    // line after "ContactIndexServer".
    m_client->stop();

    for (int noServerQuit = 0; noServerQuit <= 1; ++noServerQuit) {
        for (int ev = 0; ev < kClientEventCount; ++ev) {
            for (int st = 0; st < kClientStatusCount; ++st) {
                SCOPED_TRACE("event " + std::to_string(ev) + " status " + std::to_string(st) +
                             " noServerQuit " + std::to_string(noServerQuit));
                const char cell = kStatusMatrix[ev][st];
                m_client->m_iStatus.store(st);
                drainSemaphore();

                testing::internal::CaptureStdout();
                int result;
                {
                    ACE_Guard<ACE_Thread_Mutex> guard(m_client->m_mutex);
                    result = m_client->change_status(static_cast<EVENT_ACTION_enum>(ev),
                                                     noServerQuit);
                }
                fflush(stdout);
                std::string out = testing::internal::GetCapturedStdout();

                if (cell == '-') {
                    EXPECT_EQ(result, -1);
                    EXPECT_EQ(m_client->getStatus(), st);
                    EXPECT_EQ(out, "change_status failed current status:" + std::to_string(st) +
                                       " action: " + std::to_string(ev) + "\n");
                    EXPECT_EQ(drainSemaphore(), 0);
                    continue;
                }
                const int next = cell == '=' ? st : cell - '0';
                EXPECT_EQ(result, 0);
                EXPECT_EQ(m_client->getStatus(), next);
                EXPECT_EQ(drainSemaphore(), next != st ? 1 : 0);
                if (noServerQuit == 0 && next == SVRQUIT_STATUS)
                    EXPECT_EQ(out,
                              "Client's status changed to SVRQUIT_STATUS\n"
                              "Entering CStunClient::ServerQuit to contact index server\n"
                              "ContactIndexServer\n");
                else
                    EXPECT_EQ(out, "");
            }
        }
    }
}

TEST_F(ClientFixture, EventsOutsideTheTableAreRefused)
{
    make(ClientTestSettings(), "g", "u", "p");
    ASSERT_TRUE(waitForIndexResults(1));
    m_client->stop();
    // The failed first contact has left the client in IDLE_STATUS with a restart pending.
    const int status = m_client->getStatus();
    for (int ev : {-1, 15, 16, 1000}) {
        testing::internal::CaptureStdout();
        int result = m_client->change_status(static_cast<EVENT_ACTION_enum>(ev), 0);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, -1) << ev;
        EXPECT_EQ(out, "change_status failed current status:" + std::to_string(status) +
                           " action: " + std::to_string(ev) + "\n");
        EXPECT_EQ(m_client->getStatus(), status);
    }
}

TEST_F(ClientFixture, StartsInServerQuitWithTheFirstIndexQuery)
{
    ClearIndexServerCache();
    {
        // The contact fails at once on loopback, and its hand-back moves the status at any
        // moment after the client is made; held at its first look at the server cache, the
        // query hands back nothing until the cache is let go.
        std::lock_guard<std::mutex> cache(CIndexClient::ServerCacheMutex());
        build(ClientTestSettings(), "g", "u", "p");
        EXPECT_EQ(m_client->getStatus(), SVRQUIT_STATUS);
        ASSERT_NE(m_client->m_pIndexClient, nullptr);
        EXPECT_TRUE(m_client->m_pIndexClient->isRunning());
        EXPECT_EQ(m_client->getIndexResultCount(), 0);
    }
    ASSERT_TRUE(waitForIndexResults(1));
    EXPECT_FALSE(m_client->m_pIndexClient->isRunning());
    std::string code, addr, port;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_client->m_mutex);
        m_client->getIndexResult(code, addr, port);
    }
    // Nothing listens on loopback port 80: no server, no code.
    EXPECT_EQ(code, "");
    EXPECT_EQ(addr, "");
}

TEST_F(ClientFixture, ProfileReplacesTheFileValuesEvenWhenEmpty)
{
    const std::string file = ClientTestSettings("groupname=fg\nusername=fu\npasswd=fp\n");
    struct Case {
        bool withProfile;
        const char *group, *user, *passwd;
        const char *wantGroup, *wantUser, *wantPasswd;
    } const cases[] = {
        {true, "g", "u", "", "g", "u", ""},
        {true, "g", nullptr, "pw", "g", "", "pw"},
        {false, nullptr, nullptr, nullptr, "", "", ""},
    };
    for (const Case& c : cases) {
        make(file, c.group, c.user, c.passwd, c.withProfile);
        CClientConfigFile* cfg = m_client->GetConfigFile();
        EXPECT_STREQ(cfg->getGroupName(), c.wantGroup);
        EXPECT_STREQ(cfg->getUserName(), c.wantUser);
        EXPECT_STREQ(cfg->getPassWord(), c.wantPasswd);
        // The own peer table is the profile group's.
        EXPECT_TRUE(m_client->ExistGroup(c.wantGroup));
        ASSERT_TRUE(waitForIndexResults(1));
        m_client.reset();
    }
}

TEST_F(ClientFixture, TakenListenPortMovesUpAndIsStored)
{
    const unsigned short first = ClientTestFirstPort();
    ACE_SOCK_Dgram holder;
    ACE_INET_Addr held(first, static_cast<ACE_UINT32>(INADDR_ANY));
    ASSERT_EQ(holder.open(held, AF_INET), 0) << "port " << first << " is in use";

    make(ClientTestSettings(), "g", "u", "p");
    unsigned short stored = m_client->GetConfigFile()->getLocalListenPort();
    EXPECT_GT(stored, first);
    // The stored port is the one the client's socket holds.
    ACE_SOCK_Dgram probe;
    ACE_INET_Addr probeAddr(stored, static_cast<ACE_UINT32>(INADDR_ANY));
    EXPECT_EQ(probe.open(probeAddr, AF_INET), -1);
    probe.close();
    ASSERT_TRUE(waitForIndexResults(1));
    holder.close();
}

TEST_F(ClientFixture, OnlyTerminalStatusesStopTheLoop)
{
    make(ClientTestSettings(), "g", "u", "p");
    ASSERT_TRUE(waitForIndexResults(1));
    const int expected[kClientStatusCount] = {0, 0, 0, -1, 0, 0, -1, -1};
    for (int st = 0; st < kClientStatusCount; ++st) {
        m_client->m_iStatus.store(st);
        EXPECT_EQ(m_client->otherActions(), expected[st]) << st;
        EXPECT_EQ(m_client->DuringLoginProcess(), st == LOGINING_STATUS ? 1 : 0);
    }
}

TEST_F(ClientFixture, AuthFailEndsTheRunLoop)
{
    make(ClientTestSettings(), "g", "u", "p");
    ASSERT_TRUE(waitForIndexResults(1));
    m_client->m_iStatus.store(AUTHFAIL_STATUS);
    // One pass: otherActions answers -1 and the loop sets its stop flag.
    m_client->run();
    EXPECT_EQ(m_client->getStatus(), AUTHFAIL_STATUS);
}

// The path test runs on its 1 s timer only when nothing is forced through the servers.
TEST_F(ClientFixture, PathTestTimerOnlyWithoutForcedForwarding)
{
    FakeClock clock;
    struct {
        const char* forceForward;
        bool pathTest;
    } const rows[] = {{"0", true}, {"1", false}, {"2", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("ForceForward ") + r.forceForward);
        make(ClientTestSettings(std::string("ForceForward=") + r.forceForward + "\n"), "g", "u", "p");
        ASSERT_TRUE(waitForIndexResults(1));
        ACE_Guard<ACE_Thread_Mutex> guard(m_client->m_mutex);
        // A path record of a user without a node: the path test's first pass drops it.
        m_client->m_UsrPathsMap.AddPathMap("ghost", false);
        FakeClock::advanceMs(1000);
        testing::internal::CaptureStdout();
        m_client->m_pTimerQueue->doEvent();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(m_client->m_UsrPathsMap.paths.empty(), r.pathTest);
    }
}

int freedRecords = 0;
void freeRecord(void* record)
{
    ++freedRecords;
    delete static_cast<int*>(record);
}
void neverCalled(void*) {}

TEST_F(ClientFixture, OneShotRecordsThatNeverFiredAreFreedAtTeardown)
{
    make(ClientTestSettings(), "g", "u", "p");
    ASSERT_TRUE(waitForIndexResults(1));
    freedRecords = 0;
    int* pending = new int(1);
    int* forgotten = new int(2);
    int* deleted = new int(3);
    void* deletedHandle;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_client->m_mutex);
        EXPECT_NE(m_client->AddOneShotTimer(600000, neverCalled, pending, freeRecord), nullptr);
        m_client->AddOneShotTimer(600000, neverCalled, forgotten, freeRecord);
        deletedHandle = m_client->AddOneShotTimer(600000, neverCalled, deleted, freeRecord);
        // As a callback does when its timer fires: the record is its own again.
        m_client->ForgetTimerContext(forgotten);
        m_client->DeleteOneShotTimer(deletedHandle, deleted);
    }
    EXPECT_EQ(freedRecords, 1);
    m_client.reset();
    EXPECT_EQ(freedRecords, 2);
    delete forgotten;
}

}  // namespace
