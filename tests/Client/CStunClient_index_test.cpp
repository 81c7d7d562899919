// A client's index contacts against a fake index server on port 80 inside a namespace the
// test makes: the server holds its reply, so the client is seen mid-query without races;
// then the server list, the cache order across contacts, a delete that does not wait for a
// running query, the fall-back to the backup and the third host where only one of them
// listens, and hosts of which none resolves. Last, hand-backs raced against deletes and new
// contacts, round after round, where a broken lock rule deadlocks.
//
//     test namespace "idx": lo 127.0.0.1
//       client (this process) --TCP--> 127.0.0.1:80 fake index server (this process)
#include "CStunClient.h"

#include "CClientConfigFile.h"
#include "CIndexClient.h"
#include "ClientTestSettings.h"
#include "CTimerEvent.h"
#include "ChildProcess.h"
#include "FakeClock.h"
#include "TempDir.h"
#include "TestNetns.h"
#include "Util.h"

#include <gtest/gtest.h>

#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

const std::string kDigest = std::string("\x01") + "5ebe2294ecd0e0f08eab7690d2a6ee69";

// Accepts one connection at a time on 127.0.0.1:80, keeps the request, and answers only
// when the test releases it. Every wait is bounded.
class FakeIndexServer {
public:
    bool open()
    {
        ACE_INET_Addr addr(80, "127.0.0.1", AF_INET);
        return m_acceptor.open(addr, 1, AF_INET) == 0;
    }
    ~FakeIndexServer()
    {
        release("");
        if (m_thread.joinable())
            m_thread.join();
        m_acceptor.close();
    }

    // Serves the next connection in the background.
    void serveOne()
    {
        if (m_thread.joinable())
            m_thread.join();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = false;
            m_requestSeen = false;
        }
        m_thread = std::thread([this]() { serve(); });
    }

    bool waitForRequest(std::string* request)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        bool seen = m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_requestSeen; });
        if (request)
            *request = m_request;
        return seen;
    }

    void release(const std::string& reply)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_released)
            m_reply = reply;
        m_released = true;
        m_cv.notify_all();
    }

    int connections() const { return m_connections.load(); }
    std::atomic<bool> replied{false};

private:
    void serve()
    {
        ACE_SOCK_Stream peer;
        ACE_Time_Value wait(10);
        if (m_acceptor.accept(peer, nullptr, &wait) != 0)
            return;
        ++m_connections;
        std::string request;
        char buf[512];
        while (request.find("\n\n") == std::string::npos && request.size() < 4096) {
            ACE_Time_Value readWait(5);
            ssize_t n = peer.recv(buf, sizeof buf, &readWait);
            if (n <= 0)
                break;
            request.append(buf, static_cast<size_t>(n));
        }
        std::string reply;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_request = request;
            m_requestSeen = true;
            m_cv.notify_all();
            m_cv.wait_for(lock, std::chrono::seconds(8), [this] { return m_released; });
            reply = m_reply;
        }
        replied = true;
        peer.send_n(reply.data(), reply.size());
        peer.close();
    }

    ACE_SOCK_Acceptor m_acceptor;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_released = false;
    bool m_requestSeen = false;
    std::string m_request;
    std::string m_reply;
    std::atomic<int> m_connections{0};
};

class IndexContact : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetnsTestsPossible())
            GTEST_SKIP() << "needs root and ip netns";
        m_ns.reset(new TestNetns("idx"));
        ASSERT_TRUE(m_ns->ok());
        ASSERT_EQ(m_ns->exec({"ip", "link", "set", "lo", "up"}), 0);
        ASSERT_TRUE(m_ns->enter());
        ASSERT_TRUE(m_server.open());
        std::lock_guard<std::mutex> cache(CIndexClient::ServerCacheMutex());
        CIndexClient::m_serverIPPortMap.clear();
    }
    void TearDown() override
    {
        if (m_ns)
            m_ns->leave();
    }

    CStunClient* makeClient(const std::string& extra = "")
    {
        std::string path = m_dir.write("stun.config", ClientTestSettings(extra));
        std::vector<char> p(path.begin(), path.end());
        p.push_back('\0');
        return new CStunClient(p.data(), "g1", "alice", kDigest.c_str());
    }

    static bool waitForResults(CStunClient* client, int count)
    {
        for (int i = 0; i < 1000 && client->getIndexResultCount() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The count goes up at the start of the locked hand-back: taking the lock once
        // waits for the rest of it.
        { ACE_Guard<ACE_Thread_Mutex> g(client->m_mutex); }
        return client->getIndexResultCount() >= count;
    }

    static void contact(CStunClient* client)
    {
        ACE_Guard<ACE_Thread_Mutex> guard(client->m_mutex);
        client->ContactIndexServer();
    }

    static std::vector<std::string> result(CStunClient* client)
    {
        std::string code, addr, port;
        ACE_Guard<ACE_Thread_Mutex> guard(client->m_mutex);
        client->getIndexResult(code, addr, port);
        return {code, addr, port};
    }

    TempDir m_dir;
    std::unique_ptr<TestNetns> m_ns;
    FakeIndexServer m_server;
};

const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";

TEST_F(IndexContact, QueryIsHeldThenServersComeBackInCacheOrder)
{
    m_server.serveOne();
    std::unique_ptr<CStunClient> client(makeClient());

    std::string request;
    ASSERT_TRUE(m_server.waitForRequest(&request));
    EXPECT_EQ(request, "GET /group/client_group_ip.php?group_name=g1&user_name=alice&passwd=" +
                           kDigest + " HTTP/1.0\nHost:" +
                           client->GetConfigFile()->getIndexSrvAddr() + "\n\n");
    // The reply is held: the client waits in SVRQUIT_STATUS with its query running.
    EXPECT_EQ(client->getStatus(), SVRQUIT_STATUS);
    EXPECT_TRUE(client->m_pIndexClient->isRunning());
    EXPECT_EQ(client->getIndexResultCount(), 0);
    // A contact asked for meanwhile is refused as in progress, not started twice.
    contact(client.get());
    EXPECT_EQ(m_server.connections(), 1);

    m_server.release(kOk + "x;00;192.0.2.10;1800;192.0.2.11;1801;\n");
    // Whoever holds the lock after the hand-back finds the query over, so a contact asked
    // for at once is started, not refused as in progress.
    bool handedBack = false;
    for (int i = 0; i < 1000 && !handedBack; ++i) {
        {
            ACE_Guard<ACE_Thread_Mutex> guard(client->m_mutex);
            if (client->getIndexResultCount() == 1) {
                handedBack = true;
                EXPECT_FALSE(client->m_pIndexClient->isRunning());
            }
        }
        if (!handedBack)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(handedBack);
    EXPECT_EQ(result(client.get()), (std::vector<std::string>{"00", "192.0.2.10", "1800"}));

    // The next contacts come from the cache: pair 0 again, then pair 1.
    contact(client.get());
    ASSERT_TRUE(waitForResults(client.get(), 2));
    EXPECT_EQ(result(client.get()), (std::vector<std::string>{"00", "192.0.2.10", "1800"}));
    contact(client.get());
    ASSERT_TRUE(waitForResults(client.get(), 3));
    EXPECT_EQ(result(client.get()), (std::vector<std::string>{"00", "192.0.2.11", "1801"}));
    EXPECT_EQ(m_server.connections(), 1);

    // The cache is used up: the index service is asked again.
    m_server.serveOne();
    contact(client.get());
    ASSERT_TRUE(m_server.waitForRequest(nullptr));
    m_server.release(kOk + "x;02;");
    ASSERT_TRUE(waitForResults(client.get(), 4));
    EXPECT_EQ(result(client.get()), (std::vector<std::string>{"02", "", ""}));
    EXPECT_EQ(m_server.connections(), 2);
}

// Deleting the client while its query waits for the held reply returns at once, long before
// the reply would come, and the reply that comes after reaches nobody: the server cache
// stays empty.
TEST_F(IndexContact, DeletingTheClientDuringTheQueryReturnsAtOnceAndDropsTheReply)
{
    m_server.serveOne();
    CStunClient* client = makeClient();
    ASSERT_TRUE(m_server.waitForRequest(nullptr));

    const auto start = std::chrono::steady_clock::now();
    delete client;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_FALSE(m_server.replied.load());

    m_server.release(kOk + "x;00;192.0.2.10;1800;");
    for (int i = 0; i < 500 && !m_server.replied.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> cache(CIndexClient::ServerCacheMutex());
    EXPECT_TRUE(CIndexClient::m_serverIPPortMap.empty());
}

// The setting that names the third index host holds it with every byte shifted.
std::string ThirdHostSetting(std::string host)
{
    StringAdd(host, CClientConfigFile::kUserKey3ByteShift);
    return "UserKey3=" + host + "\n";
}

// Only 127.0.0.1 listens: the main host is elsewhere, so the query falls back, and the Host
// header names the backup only when the backup answered.
TEST_F(IndexContact, QueryFallsBackToTheBackupAndTheThirdHost)
{
    struct {
        const char* what;
        std::string settings;
        int connected;
        bool backupHeader;
    } const rows[] = {
        {"backup", "IndexSrvHost=127.0.0.4\nIndexSrvHost2=127.0.0.1\n", 2, true},
        {"third", "IndexSrvHost=127.0.0.4\nIndexSrvHost2=127.0.0.5\n" + ThirdHostSetting("127.0.0.1"), 3, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        m_server.serveOne();
        std::unique_ptr<CStunClient> client(makeClient(r.settings));
        std::string request;
        ASSERT_TRUE(m_server.waitForRequest(&request));
        CClientConfigFile* cfg = client->GetConfigFile();
        const std::string host = r.backupHeader ? cfg->getIndexSrvAddr2() : cfg->getIndexSrvAddr();
        EXPECT_NE(request.find(" HTTP/1.0\nHost:" + host + "\n\n"), std::string::npos) << request;
        m_server.release(kOk + "x;02;");
        ASSERT_TRUE(waitForResults(client.get(), 1));
        EXPECT_EQ(client->m_pIndexClient->getConnectedServer(), r.connected);
        EXPECT_EQ(result(client.get()), (std::vector<std::string>{"02", "", ""}));
    }
}

// When none of the three index hosts resolves, no request is sent and nothing is handed
// back; the client tries to register again, at whatever server it has, 10 s later. The
// look-ups run on the query's thread, so the failure arrives from there. A label of 64
// bytes is no DNS name: each look-up fails without a query being sent anywhere.
TEST_F(IndexContact, NoHostResolvesSoNoQueryIsSentAndRegisterIsTried10sLater)
{
    FakeClock clock;
    const std::string label(64, 'x');
    testing::internal::CaptureStdout();
    std::unique_ptr<CStunClient> client(makeClient("IndexSrvHost=" + label + ".main.invalid\nIndexSrvHost2=" +
                                                   label + ".backup.invalid\n" +
                                                   ThirdHostSetting(label + ".third.invalid")));
    bool failed = false;
    for (int i = 0; i < 500 && !failed; ++i) {
        {
            ACE_Guard<ACE_Thread_Mutex> guard(client->m_mutex);
            failed = client->getStatus() == IDLE_STATUS && !client->m_pIndexClient->isRunning();
        }
        if (!failed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!failed) {
        testing::internal::GetCapturedStdout();
        FAIL() << "the query never reported that it could not start";
    }
    ACE_Guard<ACE_Thread_Mutex> guard(client->m_mutex);
    EXPECT_EQ(client->getIndexResultCount(), 0);

    FakeClock::advanceMs(9999);
    client->m_pTimerQueue->doEvent();
    const int before = client->getStatus();
    FakeClock::advanceMs(1);
    client->m_pTimerQueue->doEvent();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(before, IDLE_STATUS);
    EXPECT_EQ(client->getStatus(), LOGINING_STATUS);
    EXPECT_EQ(m_server.connections(), 0);
    EXPECT_NE(out.find("add timer for ReLoginThread\n"), std::string::npos);
    // The query went no further than its look-ups.
    EXPECT_EQ(out.find("start IndexSrv_Query_Thread_Proc thread"), std::string::npos);
    EXPECT_EQ(out.find("IndexServerContactResult, rc="), std::string::npos);
}

void CountTick(void* count)
{
    ++*static_cast<std::atomic<int>*>(count);
}

// The same report while the loop runs on a thread of its own and fires a timer every
// millisecond: the report makes its status event and its timer under the client lock, so it
// never touches the timer queue while the loop does. (Only ThreadSanitizer sees it when the
// lock is left out; the tree of tools/test.sh runs this test under it.)
TEST_F(IndexContact, TheReportThatNoHostResolvedTakesTheClientLock)
{
    const std::string label(64, 'x');
    std::unique_ptr<CStunClient> client(makeClient("IndexSrvHost=" + label + ".main.invalid\nIndexSrvHost2=" +
                                                   label + ".backup.invalid\n" +
                                                   ThirdHostSetting(label + ".third.invalid")));
    std::atomic<int> ticks{0};
    {
        ACE_Guard<ACE_Thread_Mutex> guard(client->m_mutex);
        client->m_pTimerQueue->add_Timer(1, CountTick, &ticks, PERIODIC_TIMER);
    }
    std::thread loop([&client] { client->run(); });
    int reports = 0;
    for (int round = 0; round < 5; ++round) {
        bool reported = false;
        for (int i = 0; i < 500 && !reported; ++i) {
            {
                ACE_Guard<ACE_Thread_Mutex> guard(client->m_mutex);
                reported = !client->m_pIndexClient->isRunning();
                // The next contact, as the loop's restart would start it.
                if (reported)
                    client->ContactIndexServer();
            }
            if (!reported)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reports += reported;
    }
    client->stop();
    loop.join();
    EXPECT_EQ(reports, 5);
    EXPECT_GT(ticks.load(), 0) << "the loop fired no timer";
    EXPECT_EQ(client->getIndexResultCount(), 0);
}

// --- Hand-backs raced against the owner --------------------------------------------------

// A round that takes longer is stuck: a round takes milliseconds, a sanitizer tree's a few
// tens of them.
const int kRoundStuckMs = 5000;

// Runs round(0), round(1), ... in a child whose standard output goes nowhere, until `rounds`
// are done or `seconds` have passed. A watchdog ends the child when a round is stuck, so a
// deadlock fails the test in seconds instead of hanging it. "" when every round ended,
// else what failed.
std::string RunRounds(const char* what, int rounds, int seconds,
                      const std::function<std::string(int)>& round)
{
    return RunInChild(
        [&]() -> std::string {
            int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(devnull, STDOUT_FILENO);
            close(devnull);
            std::atomic<int> current{0};
            std::atomic<bool> finished{false};
            std::thread watchdog([&] {
                int seen = -1;
                auto since = std::chrono::steady_clock::now();
                while (!finished.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    int now = current.load();
                    if (now != seen) {
                        seen = now;
                        since = std::chrono::steady_clock::now();
                    } else if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(kRoundStuckMs)) {
                        fprintf(stderr, "%s: round %d has not ended after %d ms: deadlocked\n", what, now,
                                kRoundStuckMs);
                        _exit(70);
                    }
                }
            });
            std::string failure;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            for (int i = 0; i < rounds && failure.empty() && std::chrono::steady_clock::now() < end; ++i) {
                current.store(i);
                failure = round(i);
            }
            finished.store(true);
            watchdog.join();
            return failure;
        },
        seconds + kRoundStuckMs / 1000 + 30);
}

// One cached server, so that the next query hands back at once without a connection.
void CacheOneServer()
{
    std::lock_guard<std::mutex> cache(CIndexClient::ServerCacheMutex());
    CIndexClient::m_serverIPPortMap.clear();
    CIndexClient::m_serverIPPortMap[0] = "192.0.2.10:1800";
}

CStunClient* MakeRaceClient(TempDir& dir)
{
    std::string path = dir.write("stun.config", ClientTestSettings());
    std::vector<char> p(path.begin(), path.end());
    p.push_back('\0');
    return new CStunClient(p.data(), "g1", "alice", kDigest.c_str());
}

// Bounded below the watchdog's, so that a hand-back that never comes is told apart from a
// deadlock.
bool WaitForHandBacks(CStunClient* client, int count)
{
    for (int i = 0; i < 800; ++i) {
        {
            ACE_Guard<ACE_Thread_Mutex> guard(client->m_mutex);
            if (client->getIndexResultCount() >= count)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The loop thread holds the client lock across a contact and a while after it, so that the
// contact's hand-back comes and waits for the lock (as it does while the loop fires timers
// or reads a packet).
const auto kLockHeld = std::chrono::milliseconds(5);

// Round after round, a contact's hand-back waits for the client lock while the lock's holder
// asks for the next contact. The running flag is still set, so that contact is refused;
// were the flag cleared before the hand-back has the lock, the holder would abandon the query
// and wait for a hand-back that waits for the holder.
TEST(IndexHandBackRaces, AgainstANewContact)
{
    TempDir dir;
    std::unique_ptr<CStunClient> client;  // the child's own
    std::string failure = RunRounds("a hand-back against a new contact", 200, 20, [&dir, &client](int i) -> std::string {
        if (i == 0) {
            CacheOneServer();
            client.reset(MakeRaceClient(dir));
            if (!WaitForHandBacks(client.get(), 1))
                return "the client's own contact never handed back";
        }
        CacheOneServer();
        const int before = client->getIndexResultCount();
        {
            ACE_Guard<ACE_Thread_Mutex> guard(client->m_mutex);
            client->ContactIndexServer();
            std::this_thread::sleep_for(kLockHeld);
            client->ContactIndexServer();
        }
        if (!WaitForHandBacks(client.get(), before + 1))
            return "round " + std::to_string(i) + ": no hand-back";
        return "";
    });
    EXPECT_EQ(failure, "") << "(a stuck round is reported on the standard error)";
}

// Whether the cached server has been taken by a hand-back: the hand-back has begun, and the
// delete of its query waits for it.
bool CachedServerTaken()
{
    std::lock_guard<std::mutex> cache(CIndexClient::ServerCacheMutex());
    return CIndexClient::m_serverIPPortMap.empty();
}

// Round after round, a client is deleted just as the lock's holder lets go of the lock that
// its contact's hand-back waits for. The delete abandons the query without the lock and
// waits for that hand-back, which then gets the lock; a delete that took the lock first
// would wait for a hand-back that waits for the lock.
TEST(IndexHandBackRaces, AgainstADeleteOfTheClient)
{
    TempDir dir;
    std::string failure = RunRounds("a hand-back against a delete of the client", 150, 30, [&dir](int i) -> std::string {
        CacheOneServer();
        CStunClient* client = MakeRaceClient(dir);
        if (!WaitForHandBacks(client, 1))
            return "round " + std::to_string(i) + ": the client's own contact never handed back";
        CacheOneServer();
        std::atomic<bool> letGo{false}, begun{false};
        // Plays the loop thread: it lets go of the lock once the hand-back waits for it, and
        // touches the client no more.
        std::thread loop([client, &letGo, &begun] {
            client->m_mutex.acquire();
            client->ContactIndexServer();
            for (int n = 0; n < 6000 && !CachedServerTaken(); ++n)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            begun.store(CachedServerTaken());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            client->m_mutex.release();
            letGo.store(true);
        });
        while (!letGo.load())
            std::this_thread::yield();
        delete client;
        loop.join();
        return begun.load() ? "" : "round " + std::to_string(i) + ": the contact never handed back";
    });
    EXPECT_EQ(failure, "") << "(a stuck round is reported on the standard error)";
}

}  // namespace
