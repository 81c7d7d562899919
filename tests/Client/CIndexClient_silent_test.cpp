// The index contact on a network that does not answer: a resolver that never replies, an
// index host that takes the connection and never answers, and one whose connection never
// completes. Whatever the query waits for, the thread that builds the client, runs its loop
// or deletes it does not wait with it, no abandoned query reaches its owner or the server
// cache or looks up another name, and every query thread ends once its look-up does. A connect and a reply
// each end after their 10 s at the latest.
//
//     child process, network and mount namespace of its own, lo only:
//       client (this child) --UDP--> 127.0.0.1:53  resolver stand-in: holds every query
//                           --TCP--> 127.0.0.2:80  accepts, never reads or writes
//                           --TCP--> 127.0.0.3:80  backlog full: a connect never completes
//                           --TCP--> 127.0.0.1:80  index stand-in of one test: one reply
//       /etc/resolv.conf, /etc/nsswitch.conf: bind-mounted, naming only the stand-in
#include "CStunClient.h"

#include "CIndexClient.h"
#include "CTimerEvent.h"
#include "ChildProcess.h"
#include "ClientTestSettings.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <ace/Guard_T.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Far below what the fault waits for: the resolver stand-in holds a query 30 s, a reply or
// a connect is waited for 10 s.
const int kReturnsAtOnceMs = 2000;

long msSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool waitUntil(const std::function<bool()>& done, int ms)
{
    Clock::time_point start = Clock::now();
    while (!done()) {
        if (msSince(start) > ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int threadCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            count += e->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

int leakCheck()
{
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check();
#else
    return 0;
#endif
}

int listenOn(const char* ip, int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// The three silent peers, served by one thread of the child. release() makes them answer:
// the resolver says "no such name" to every held and later query, the silent host closes its
// connections, the full host goes away (a connect still trying is refused at its next try).
class SilentPeers {
public:
    std::string start()
    {
        m_dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_dns < 0 || bind(m_dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return std::string("resolver stand-in: ") + strerror(errno);
        m_silent = listenOn("127.0.0.2", 64);
        m_full = listenOn("127.0.0.3", 0);
        if (m_silent < 0 || m_full < 0)
            return std::string("listen: ") + strerror(errno);
        // Backlog 0 holds one connection that is never accepted: the queue is full.
        m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in f{};
        f.sin_family = AF_INET;
        f.sin_port = htons(80);
        inet_pton(AF_INET, "127.0.0.3", &f.sin_addr);
        if (connect(m_filler, reinterpret_cast<sockaddr*>(&f), sizeof f) != 0)
            return std::string("filler: ") + strerror(errno);
        m_thread = std::thread([this] { serve(); });
        return "";
    }
    ~SilentPeers()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : m_held)
            close(fd);
        for (int fd : {m_dns, m_silent, m_full, m_filler})
            if (fd >= 0)
                close(fd);
    }

    void release() { m_release = true; }
    // Back to holding every later query (the silent and full hosts stay as released).
    void hold() { m_release = false; }
    int queries() const { return m_queries.load(); }
    // Whether a query so far named `label` (one label of a name, as it stands in the query).
    bool asked(const std::string& label) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& q : m_asked)
            if (q.find(label) != std::string::npos)
                return true;
        return false;
    }
    // Connections of the silent host whose request has arrived (and is never read).
    int requestsWaiting() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (int fd : m_held) {
            pollfd p = {fd, POLLIN, 0};
            n += poll(&p, 1, 0) == 1;
        }
        return n;
    }

private:
    void serve()
    {
        std::vector<std::pair<sockaddr_in, std::string>> heldQueries;
        while (!m_stop) {
            pollfd fds[2] = {{m_dns, POLLIN, 0}, {m_silent, POLLIN, 0}};
            poll(fds, 2, 20);
            if (fds[0].revents & POLLIN) {
                char buf[512];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(m_dns, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n >= 12) {
                    std::string query(buf, static_cast<size_t>(n));
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_asked.push_back(query);
                    }
                    ++m_queries;
                    heldQueries.emplace_back(from, query);
                }
            }
            if (fds[1].revents & POLLIN) {
                int fd = accept4(m_silent, nullptr, nullptr, SOCK_CLOEXEC);
                std::lock_guard<std::mutex> lock(m_mutex);
                if (fd >= 0)
                    m_held.push_back(fd);
            }
            if (!m_release)
                continue;
            for (auto& q : heldQueries) {
                // The query itself, turned into an answer: response, recursion available,
                // "no such name", nothing more.
                q.second[2] = static_cast<char>(0x80 | (q.second[2] & 0x79));
                q.second[3] = static_cast<char>(0x83);
                sendto(m_dns, q.second.data(), q.second.size(), 0,
                       reinterpret_cast<sockaddr*>(&q.first), sizeof q.first);
            }
            heldQueries.clear();
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int fd : m_held)
                close(fd);
            m_held.clear();
            if (m_full >= 0) {
                close(m_full);
                close(m_filler);
                m_full = m_filler = -1;
            }
        }
    }

    int m_dns = -1, m_silent = -1, m_full = -1, m_filler = -1;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<int> m_held;
    std::vector<std::string> m_asked;
    std::atomic<bool> m_stop{false}, m_release{false};
    std::atomic<int> m_queries{0};
};

const char* const kSilentResolverHosts = "IndexSrvHost=idx-main.test\nIndexSrvHost2=idx-backup.test\n";

// Where each kind of silence is met, as the settings of the index hosts.
struct Silence {
    const char* what;
    std::string hosts;
    // What goes up by one when a query starts to wait there; null when nothing shows it.
    int (SilentPeers::*waiting)() const;
    // A look-up cannot be cut short: its thread ends only when the look-up does. A wait on
    // a socket ends when the query is abandoned.
    bool inLookUp;
};

const Silence kSilences[] = {
    {"the resolver does not answer", kSilentResolverHosts, &SilentPeers::queries, true},
    {"the index host never replies", "IndexSrvHost=127.0.0.2\nIndexSrvHost2=127.0.0.2\n",
     &SilentPeers::requestsWaiting, false},
    {"the connection never completes", "IndexSrvHost=127.0.0.3\nIndexSrvHost2=127.0.0.3\n", nullptr,
     false},
};

// Waits until a query started after `before` was taken waits where s says.
bool reached(const Silence& s, const SilentPeers& peers, int before)
{
    if (!s.waiting) {
        // The dropped SYN shows nowhere: a moment is enough to be in the connect.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
    }
    return waitUntil([&] { return (peers.*s.waiting)() > before; }, 5000);
}

int waitingNow(const Silence& s, const SilentPeers& peers)
{
    return s.waiting ? (peers.*s.waiting)() : 0;
}

// What the child reports on a failure, with the silence it happened in.
class Report {
public:
    void fail(const std::string& what) { m_text << what << "\n"; }
    void expectFast(const char* step, const char* silence, long ms)
    {
        if (ms > kReturnsAtOnceMs)
            fail(std::string(step) + " took " + std::to_string(ms) + " ms (" + silence + ")");
    }
    std::string text() const { return m_text.str(); }

private:
    std::ostringstream m_text;
};

// Runs body in a child inside the silent network, with standard output going to a file
// whose text body gets afterwards. Returns what the child reported: "" when all held.
std::string RunSilent(const std::function<void(TempDir&, SilentPeers&, Report&)>& body,
                      const std::function<void(const std::string& out, Report&)>& output)
{
    TempDir dir;
    return RunInChild(
        [&]() -> std::string {
            std::string err = EnterSilentNetwork(dir.path());
            if (!err.empty())
                return err;
            std::string outPath = dir.path() + "/stdout";
            fflush(stdout);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
                return "cannot redirect stdout";
            close(out);
            Report report;
            {
                SilentPeers peers;
                err = peers.start();
                if (!err.empty())
                    return err;
                body(dir, peers, report);
            }
            fflush(stdout);
            std::ifstream in(outPath);
            std::stringstream text;
            text << in.rdbuf();
            output(text.str(), report);
            return report.text();
        },
        120);
}

CStunClient* MakeClient(TempDir& dir, const std::string& hosts)
{
    std::string path = dir.write("stun.config", ClientTestSettings(hosts));
    std::vector<char> p(path.begin(), path.end());
    p.push_back('\0');
    return new CStunClient(p.data(), "g1", "alice", "\x01" "5ebe2294ecd0e0f08eab7690d2a6ee69");
}

// After release() every look-up ends and every abandoned thread with it.
void ExpectThreadsEnd(SilentPeers& peers, int baseline, Report& report)
{
    peers.release();
    if (!waitUntil([&] { return threadCount() <= baseline; }, 20000))
        report.fail("threads left behind: " + std::to_string(threadCount()) + ", before " +
                    std::to_string(baseline));
}

// No abandoned query reaches its owner: nothing is handed back, no failure is reported.
void ExpectNoHandBack(const std::string& out, Report& report)
{
    for (const char* line : {"IndexServerContactResult, rc=", "add timer for ReLoginThread"})
        if (out.find(line) != std::string::npos)
            report.fail(std::string("an abandoned query reached its owner: ") + line);
}

TEST(IndexQueryOnASilentNetwork, BuildingAndDeletingNeverWaitForTheQuery)
{
    if (!CanMakeNetworkNamespaces())
        GTEST_SKIP() << "needs root for a network and mount namespace of its own";
    std::string failures = RunSilent(
        [](TempDir& dir, SilentPeers& peers, Report& report) {
            const int baseline = threadCount();
            for (const Silence& s : kSilences) {
                const int threadsBefore = threadCount();
                int before = waitingNow(s, peers);
                Clock::time_point start = Clock::now();
                CStunClient* client = MakeClient(dir, s.hosts);
                report.expectFast("building the client", s.what, msSince(start));
                if (!reached(s, peers, before))
                    report.fail(std::string("the client's query never got there: ") + s.what);

                // A second query of the same owner (the same hosts), deleted on its own.
                before = waitingNow(s, peers);
                start = Clock::now();
                std::unique_ptr<CIndexClient> query(new CIndexClient(client, "idx-main.test", "idx-backup.test", 5));
                if (query->StartQueryThread() != 0)
                    report.fail("the query did not start");
                report.expectFast("StartQueryThread", s.what, msSince(start));
                if (!reached(s, peers, before))
                    report.fail(std::string("the second query never got there: ") + s.what);
                start = Clock::now();
                query.reset();
                report.expectFast("deleting the index client", s.what, msSince(start));

                start = Clock::now();
                delete client;
                report.expectFast("deleting the client", s.what, msSince(start));
                if (!s.inLookUp && !waitUntil([&] { return threadCount() <= threadsBefore; }, kReturnsAtOnceMs))
                    report.fail(std::string("abandoned queries still wait: ") + s.what);
            }
            ExpectThreadsEnd(peers, baseline, report);
        },
        ExpectNoHandBack);
    EXPECT_EQ(failures, "");
}

// Over and over, as a user who logs in and out on a dead network would: each delete still
// returns at once, and once the look-ups end no thread and no memory is left (the sanitizer
// tree checks the memory).
TEST(IndexQueryOnASilentNetwork, ManyContactsInARowLeaveNothingBehind)
{
    if (!CanMakeNetworkNamespaces())
        GTEST_SKIP() << "needs root for a network and mount namespace of its own";
    std::string failures = RunSilent(
        [](TempDir& dir, SilentPeers& peers, Report& report) {
            const int baseline = threadCount();
            long slowest = 0;
            for (int i = 0; i < 50; ++i) {
                const Silence& s = kSilences[i % 3];
                Clock::time_point start = Clock::now();
                CStunClient* client = MakeClient(dir, s.hosts);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                delete client;
                slowest = std::max(slowest, msSince(start) - 20);
            }
            report.expectFast("the slowest build and delete", "all of them", slowest);
            ExpectThreadsEnd(peers, baseline, report);
            if (leakCheck() != 0)
                report.fail("memory leaked (see the sanitizer's report)");
        },
        ExpectNoHandBack);
    EXPECT_EQ(failures, "");
}

void CountTick(void* count)
{
    ++*static_cast<std::atomic<int>*>(count);
}

// A contact started on the loop thread (the restart after a failed contact) while the
// resolver is silent: the loop goes on firing its timers, and stops when asked.
TEST(IndexQueryOnASilentNetwork, TheLoopKeepsFiringItsTimersWhileALookUpHangs)
{
    if (!CanMakeNetworkNamespaces())
        GTEST_SKIP() << "needs root for a network and mount namespace of its own";
    std::string failures = RunSilent(
        [](TempDir& dir, SilentPeers& peers, Report& report) {
            // First a contact that fails at once: the resolver says "no such name".
            peers.release();
            std::unique_ptr<CStunClient> client(MakeClient(dir, kSilentResolverHosts));
            if (!waitUntil([&] { return client->getIndexResultCount() == 1; }, 5000)) {
                report.fail("the first contact did not end");
                return;
            }
            // The next contact asks names the resolver never answers.
            peers.hold();
            std::atomic<int> ticks{0};
            {
                ACE_Guard<ACE_Thread_Mutex> guard(client->m_mutex);
                client->m_pTimerQueue->add_Timer(100, CountTick, &ticks, PERIODIC_TIMER);
                client->m_pTimerQueue->add_Timer(10, CStunClient::RestartLogin_CB, client.get(), ONE_SHOT_TIMER);
            }
            const int before = peers.queries();
            std::atomic<bool> ended{false};
            std::thread loop([&] {
                client->run();
                ended = true;
            });
            if (!waitUntil([&] { return peers.queries() > before; }, 5000))
                report.fail("the restarted contact asked the resolver nothing");
            const int atLookUp = ticks.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            const int during = ticks.load() - atLookUp;
            // 15 are due; a loop held by the look-up fires none.
            if (during < 8)
                report.fail("the loop fired its 100 ms timer " + std::to_string(during) +
                            " times in 1.5 s while the look-up hung");
            client->stop();
            if (!waitUntil([&] { return ended.load(); }, kReturnsAtOnceMs)) {
                report.fail("the loop did not stop while the look-up hung");
                loop.detach();
                client.release();  // still in use by the stuck loop
                return;
            }
            loop.join();
            Clock::time_point start = Clock::now();
            client.reset();
            report.expectFast("deleting the client", "the resolver does not answer", msSince(start));
            peers.release();
        },
        // The first contact's hand-back is the only one.
        [](const std::string& out, Report& report) {
            const std::string handBack = "IndexServerContactResult, rc=";
            size_t first = out.find(handBack);
            if (first == std::string::npos || out.find(handBack, first + 1) != std::string::npos)
                report.fail("not exactly one hand-back");
        });
    EXPECT_EQ(failures, "");
}

// Above the 10 s that the bounds are, with room for a busy machine and a sanitizer build,
// and below twice that: a bound of 20 s is no bound of 10 s either.
const long kBoundCeilingMs = 15000;
// A bound that ends the wait much earlier than its 10 s is no bound of 10 s either.
const long kBoundFloorMs = 9000;

// Each of the two 10 s bounds at its real length, both queries at once: a connect that never
// completes gives up and the query tries the backup host, and a reply that never comes ends
// the receive, so that the query hands back.
TEST(IndexQueryOnASilentNetwork, AConnectAndAReplyEachEndAfterTenSeconds)
{
    if (!CanMakeNetworkNamespaces())
        GTEST_SKIP() << "needs root for a network and mount namespace of its own";
    std::string failures = RunSilent(
        [](TempDir&, SilentPeers& peers, Report& report) {
            const int baseline = threadCount();
            // Its request stands at the silent host at once; its reply never comes.
            std::unique_ptr<CIndexClient> silentReply(new CIndexClient(nullptr, "127.0.0.2", "127.0.0.2", 5));
            // Its main host never completes the connection; its backup is the silent host.
            std::unique_ptr<CIndexClient> silentConnect(new CIndexClient(nullptr, "127.0.0.3", "127.0.0.2", 5));
            const Clock::time_point start = Clock::now();
            if (silentReply->StartQueryThread() != 0 || silentConnect->StartQueryThread() != 0) {
                report.fail("a query did not start");
                return;
            }
            if (!waitUntil([&] { return peers.requestsWaiting() >= 1; }, 5000)) {
                report.fail("the silent host got no request");
                return;
            }
            const Clock::time_point requested = Clock::now();
            long replyEnded = -1, backupTried = -1;
            while (msSince(start) < kBoundCeilingMs && (replyEnded < 0 || backupTried < 0)) {
                if (replyEnded < 0 && !silentReply->isRunning())
                    replyEnded = msSince(requested);
                if (backupTried < 0 && peers.requestsWaiting() >= 2)
                    backupTried = msSince(start);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const struct {
                const char* what;
                long ms;
            } rows[] = {
                {"the receive ended by 10 s of silence", replyEnded},
                {"the connect gave up after 10 s and the backup was tried", backupTried},
            };
            for (const auto& r : rows) {
                if (r.ms < 0)
                    report.fail(std::string("not within ") + std::to_string(kBoundCeilingMs) + " ms: " + r.what);
                else if (r.ms < kBoundFloorMs)
                    report.fail(std::string("after only ") + std::to_string(r.ms) + " ms: " + r.what);
            }
            // Abandoned where they still wait, they end at once.
            silentReply.reset();
            silentConnect.reset();
            if (!waitUntil([&] { return threadCount() <= baseline; }, kReturnsAtOnceMs))
                report.fail("abandoned queries still wait");
        },
        [](const std::string&, Report&) {});
    EXPECT_EQ(failures, "");
}

// An abandoned query asks the resolver nothing more: not for the next index host once the
// look-up under way ends, and not for the server name of the entry it took, whose hand-back
// it drops.
TEST(IndexQueryOnASilentNetwork, AnAbandonedQueryLooksUpNoFurtherName)
{
    if (!CanMakeNetworkNamespaces())
        GTEST_SKIP() << "needs root for a network and mount namespace of its own";
    std::string failures = RunSilent(
        [](TempDir& dir, SilentPeers& peers, Report& report) {
            const int baseline = threadCount();
            {
                // Abandoned while the resolver holds the main host's look-up.
                std::unique_ptr<CIndexClient> query(new CIndexClient(nullptr, "idx-main.test", "idx-backup.test", 5));
                if (query->StartQueryThread() != 0 || !waitUntil([&] { return peers.asked("idx-main"); }, 5000)) {
                    report.fail("the main host was never looked up");
                    return;
                }
                query.reset();
                peers.release();
                if (!waitUntil([&] { return threadCount() <= baseline; }, 5000))
                    report.fail("the abandoned query did not end with its look-up");
                if (peers.asked("idx-backup"))
                    report.fail("the abandoned query looked up the backup host");
            }

            // The reply's server name, from the cache: the query is held at its first line
            // (the test holds the standard output's lock) and abandoned there.
            peers.hold();
            {
                std::lock_guard<std::mutex> cache(CIndexClient::ServerCacheMutex());
                CIndexClient::m_serverIPPortMap.clear();
            }
            // Its index hosts are 127.0.0.1, where nothing listens: its contact ends at once.
            std::unique_ptr<CStunClient> client(MakeClient(dir, ""));
            if (!waitUntil([&] { return client->getIndexResultCount() == 1; }, 5000)) {
                report.fail("the client's own contact did not end");
                return;
            }
            const int before = threadCount();
            {
                std::lock_guard<std::mutex> cache(CIndexClient::ServerCacheMutex());
                CIndexClient::m_serverIPPortMap[0] = "srv-cached.test:1800";
            }
            flockfile(stdout);
            std::unique_ptr<CIndexClient> query(new CIndexClient(client.get(), "main", "backup", 5));
            bool started = query->StartQueryThread() == 0;
            // The numeric hosts need no look-up: the thread is soon at its first line.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            query.reset();
            funlockfile(stdout);
            if (!started)
                report.fail("the query did not start");
            if (!waitUntil([&] { return threadCount() <= before; }, 3000) || peers.asked("srv-cached"))
                report.fail("the abandoned query looked up the server name of its cache entry");
            client.reset();
            peers.release();
        },
        [](const std::string& out, Report& report) {
            // Once for the client's own contact, once for the query held at that line: else
            // the query was stopped before its hand-back, and the second half showed nothing.
            const std::string first = "start IndexSrv_Query_Thread_Proc thread\n";
            size_t at = out.find(first);
            if (at == std::string::npos || out.find(first, at + 1) == std::string::npos)
                report.fail("the held query never got past its look-ups");
            if (out.find("srv-cached") != std::string::npos)
                report.fail("the abandoned query printed its cache entry");
        });
    EXPECT_EQ(failures, "");
}

size_t countOf(const std::string& text, const std::string& line)
{
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        ++n;
    return n;
}

// Index hosts whose names the resolver does not know: each try names each host with the
// resolver's reason once, and the connection attempts name the hosts rather than an
// address that was never set. The first try is the client's own contact (its hosts from
// the settings), two more follow as the retry cycle makes them.
TEST(IndexQueryOnASilentNetwork, AHostThatDoesNotResolveIsNamedWithTheReasonOncePerTry)
{
    if (!CanMakeNetworkNamespaces())
        GTEST_SKIP() << "needs root for a network and mount namespace of its own";
    const int kTries = 3;
    std::string failures = RunSilent(
        [](TempDir& dir, SilentPeers& peers, Report& report) {
            peers.release();  // "no such name" to every query
            std::unique_ptr<CStunClient> client(MakeClient(dir, kSilentResolverHosts));
            if (!waitUntil([&] { return client->getIndexResultCount() == 1; }, 5000)) {
                report.fail("the client's own contact did not end");
                return;
            }
            client.reset();
            for (int i = 1; i < kTries; ++i) {
                CIndexClient query(nullptr, "idx-main.test", "idx-backup.test", 5);
                if (query.StartQueryThread() != 0 || !waitUntil([&] { return !query.isRunning(); }, 5000))
                    report.fail("try " + std::to_string(i + 1) + " did not end");
            }
        },
        [kTries](const std::string& out, Report& report) {
            const struct {
                const char* line;
                size_t count;
            } expected[] = {
                {"cannot resolve idx-main.test: Name or service not known\n", kTries},
                {"cannot resolve idx-backup.test: Name or service not known\n", kTries},
                {"Now connect to main index server: idx-main.test/80\n", kTries},
                {"try backup index server:idx-backup.test/80\n", kTries},
                {"set failed", 0},
                {": ::/", 0},
            };
            for (const auto& e : expected)
                if (countOf(out, e.line) != e.count)
                    report.fail("\"" + std::string(e.line) + "\" " + std::to_string(countOf(out, e.line)) +
                                " times, not " + std::to_string(e.count) + ", in:\n" + out);
        });
    EXPECT_EQ(failures, "");
}

// For one connection on listener: reads the request and answers with an index reply
// naming `body`, then closes. Bounded.
void ServeOneReply(int listener, const std::string& body)
{
    pollfd p = {listener, POLLIN, 0};
    int conn = poll(&p, 1, 5000) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (conn < 0)
        return;
    std::string request;
    char buf[512];
    pollfd c = {conn, POLLIN, 0};
    while (request.find("\n\n") == std::string::npos && poll(&c, 1, 5000) == 1) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
    }
    const std::string reply = "HTTP/1.0 200 OK\r\n\r\n" + body + "\n";
    ssize_t sent = write(conn, reply.data(), reply.size());
    (void)sent;
    close(conn);
}

// A query abandoned while its hand-back looks up the server name of its result, taken from
// the cache or from the index's reply. That look-up cannot be cut short; once it ends,
// nothing of the query reaches its owner (here a client that is still there, so that a
// hand-back shows instead of reaching freed memory) or the server cache: the entry it took
// is still there, the reply's servers are not.
//
//       query --TCP--> 127.0.0.1:80  index stand-in: one reply naming srv-reply.test
TEST(IndexQueryOnASilentNetwork, AnAbandonedHandBackLeavesItsOwnerAndTheCacheAlone)
{
    if (!CanMakeNetworkNamespaces())
        GTEST_SKIP() << "needs root for a network and mount namespace of its own";
    std::string failures = RunSilent(
        [](TempDir& dir, SilentPeers& peers, Report& report) {
            // The owner's own contact goes to 127.0.0.1, where nothing listens yet: it ends at once.
            std::unique_ptr<CStunClient> client(MakeClient(dir, ""));
            if (!waitUntil([&] { return client->getIndexResultCount() == 1; }, 5000)) {
                report.fail("the client's own contact did not end");
                return;
            }
            int index = listenOn("127.0.0.1", 4);
            if (index < 0) {
                report.fail("the index stand-in cannot listen");
                return;
            }
            const struct {
                const char* what;
                const char* cached;  // the cache's one entry, or none
                const char* name;    // the name the hand-back looks up
            } rows[] = {
                {"the cached server", "srv-cached.test:1800", "srv-cached"},
                {"the reply's server", nullptr, "srv-reply"},
            };
            for (const auto& r : rows) {
                peers.hold();
                std::map<int, std::string> cache;
                if (r.cached)
                    cache[0] = r.cached;
                {
                    std::lock_guard<std::mutex> lock(CIndexClient::ServerCacheMutex());
                    CIndexClient::m_serverIPPortMap = cache;
                }
                // Before the stand-in's thread, which ends first.
                const int before = threadCount();
                std::thread server;
                if (!r.cached)
                    server = std::thread(ServeOneReply, index, "x;00;srv-reply.test;1800;");
                const int handBacks = client->getIndexResultCount();
                std::unique_ptr<CIndexClient> query(new CIndexClient(client.get(), "main", "backup", 5));
                if (query->StartQueryThread() != 0)
                    report.fail(std::string("the query did not start: ") + r.what);
                else if (!waitUntil([&] { return peers.asked(r.name); }, 5000))
                    report.fail(std::string("the hand-back never looked up ") + r.what);
                Clock::time_point start = Clock::now();
                query.reset();
                report.expectFast("deleting the index client", r.what, msSince(start));
                peers.release();
                if (server.joinable())
                    server.join();
                if (!waitUntil([&] { return threadCount() <= before; }, 5000))
                    report.fail(std::string("the abandoned query did not end with its look-up: ") + r.what);
                {
                    std::lock_guard<std::mutex> lock(CIndexClient::ServerCacheMutex());
                    if (CIndexClient::m_serverIPPortMap != cache)
                        report.fail(std::string("the abandoned query changed the cache: ") + r.what + ", " +
                                    std::to_string(CIndexClient::m_serverIPPortMap.size()) + " entries where " +
                                    std::to_string(cache.size()) + " were");
                }
                if (client->getIndexResultCount() != handBacks)
                    report.fail(std::string("the abandoned query handed back: ") + r.what);
            }
            close(index);
        },
        [](const std::string& out, Report& report) {
            // The owner's own contact only.
            const std::string handBack = "IndexServerContactResult, rc=";
            size_t first = out.find(handBack);
            if (first == std::string::npos || out.find(handBack, first + 1) != std::string::npos)
                report.fail("not exactly one hand-back in the output");
        });
    EXPECT_EQ(failures, "");
}

}  // namespace
