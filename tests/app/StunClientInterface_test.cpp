// The C interface: the null-handle table (called from C), and one client's life through
// it: created, run on a worker thread, polled, stopped twice, released.
#include "StunClientInterface.h"

#include "CIndexClient.h"
#include "CStunClient.h"
#include "ClientTestSettings.h"
#include "TempDir.h"

#include <ace/Guard_T.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

extern "C" int c_null_handle_table(void);
extern "C" int c_client_queries(void* client);

namespace {

TEST(StunClientInterface, NullHandleTable)
{
    const int all = (1 << 6) - 1;
    EXPECT_EQ(c_null_handle_table(), all);
}

TEST(StunClientInterface, GetMsgFormatsOnlyAMessage)
{
    char buf[8] = "keep";
    EXPECT_EQ(get_msg(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "keep");
    strcpy(ios_msg, "hello world");
    EXPECT_EQ(get_msg(buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "hello w");
    ios_msg[0] = '\0';
}

TEST(StunClientInterface, RunStopReleaseOnAWorkerThread)
{
    TempDir dir;
    std::string path = dir.write("stun.config", ClientTestSettings());
    void* client = nullptr;
    int status = -1;
    int runResult = -1;
    std::thread worker;
    {
        // The first index contact would fail at once on loopback, and its hand-back move the
        // status, at any moment after the client is made. Holding the server cache keeps
        // the query at its first look at it, before anything is handed back: until the
        // cache is let go the status is the one the client starts its contact with.
        std::lock_guard<std::mutex> cache(CIndexClient::ServerCacheMutex());
        CIndexClient::m_serverIPPortMap.clear();
        client = make_stunclient_instance(path.c_str(), "g", "u", "\x01" "00");
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(pStunClient, client);
        EXPECT_EQ(c_client_queries(client), 0);

        worker = std::thread([&]() { runResult = stunclient_run(client); });
        // Read while the loop runs: no timer of the loop moves the status of a client
        // waiting for its index contact.
        EXPECT_EQ(get_status(client, &status), 0);
        EXPECT_EQ(status, SVRQUIT_STATUS);
    }
    EXPECT_EQ(stunclient_stop(client), 0);
    EXPECT_EQ(stunclient_stop(client), 0);
    worker.join();
    EXPECT_EQ(runResult, 0);
    // The stop flag stays set: another run returns at once.
    EXPECT_EQ(stunclient_run(client), 0);

    EXPECT_EQ(release_stunclient(client), 0);
    EXPECT_EQ(pStunClient, nullptr);
}

TEST(StunClientInterface, AddressCopyIsBoundedToItsBuffer)
{
    TempDir dir;
    std::string path = dir.write("stun.config", ClientTestSettings());
    void* client = make_stunclient_instance(path.c_str(), "g", "u", "p");
    CStunClient* c = static_cast<CStunClient*>(client);
    {
        ACE_Guard<ACE_Thread_Mutex> guard(c->m_mutex);
        c->m_VirtualIPAndNetmask = CIPAndNetmask("10.200.300.400.500.600", "255.255.255.0");
    }
    char buffers[2][20];
    memset(buffers, 'X', sizeof buffers);
    EXPECT_EQ(get_ipv4_info(client, buffers[0], buffers[1]), 0);
    EXPECT_EQ(std::string(buffers[0]), "10.200.300.400.");
    EXPECT_EQ(std::string(buffers[0] + 16, 4), "XXXX");
    EXPECT_STREQ(buffers[1], "255.255.255.0");
    EXPECT_EQ(get_ipv4_info(client, nullptr, buffers[1]), 0);
    EXPECT_EQ(release_stunclient(client), 0);
}

TEST(StunClientInterface, ReleaseLeavesAnotherClientInUse)
{
    TempDir dir;
    std::string path = dir.write("stun.config", ClientTestSettings());
    void* first = make_stunclient_instance(path.c_str(), "g", "u", "p");
    void* second = make_stunclient_instance(path.c_str(), "g", "u2", "p");
    EXPECT_EQ(pStunClient, second);
    EXPECT_EQ(release_stunclient(first), 0);
    EXPECT_EQ(pStunClient, second);
    EXPECT_EQ(release_stunclient(second), 0);
    EXPECT_EQ(pStunClient, nullptr);
}

}  // namespace
