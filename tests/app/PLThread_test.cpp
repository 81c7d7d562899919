// The worker object: status texts, the password handed to the client, one client run on a
// worker thread and released (the stop line logged before the client goes), a second login
// releasing the first, the profile writers and reader, and the probe socket.
#include "PLThread.h"

#include "CClientConfigFile.h"
#include "CIndexClient.h"
#include "CMemoryCredentialStore.h"
#include "CStunClient.h"
#include "ClientTestSettings.h"
#include "StunClientInterface.h"
#include "TempDir.h"
#include "TestFiles.h"
#include "md5class.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

const std::string kSecretDigest = std::string("\x01") + "5ebe2294ecd0e0f08eab7690d2a6ee69";

// Standard output and standard error into one file, in the order they were written.
class BothOutputs {
public:
    explicit BothOutputs(const std::string& path) : m_path(path)
    {
        fflush(stdout);
        fflush(stderr);
        m_out = dup(1);
        m_err = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        setvbuf(stdout, nullptr, _IONBF, 0);
    }
    ~BothOutputs() { text(); }
    // Ends the capture (once) and returns what was written.
    std::string text()
    {
        if (m_out >= 0) {
            fflush(stdout);
            fflush(stderr);
            dup2(m_out, 1);
            dup2(m_err, 2);
            close(m_out);
            close(m_err);
            m_out = m_err = -1;
            setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
            m_text = ReadWholeFile(m_path);
        }
        return m_text;
    }

private:
    std::string m_path;
    std::string m_text;
    int m_out = -1;
    int m_err = -1;
};

class PLThreadTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_docs.write("stun.config", ClientTestSettings());
        // An earlier test's abandoned query may still be at the cache.
        std::lock_guard<std::mutex> cache(CIndexClient::ServerCacheMutex());
        CIndexClient::m_serverIPPortMap.clear();
    }
    std::string docs() const { return m_docs.path(); }

    TempDir m_docs;
    CMemoryCredentialStore m_store;
};

TEST(PLThreadStatus, TextTable)
{
    const struct {
        int status;
        const char* text;
    } cases[] = {
        {IDLE_STATUS, "正在登录"},
        {LOGINING_STATUS, "正在登录"},
        {SVRQUIT_STATUS, "正在登录"},
        {ONLINE_STATUS, "登录成功"},
        {AUTHFAIL_STATUS, "用户名或密码错误"},
        {TAPFAIL_STATUS, "VPN设备打开失败"},
        {LOGINELSEWHERE_STATUS, "此账户在其他地方登录"},
        {ADMINKICK_STATUS, "此账户被管理员强制下线"},
        {NETABNORMAL_STATUS, "网络异常"},
        {NOINSTANCE_STATUS, "网络超时"},
        {LOGINTIMEOUT_STATUS, "网络超时"},
        {8, "网络超时"},
        {-1000, "网络超时"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(PLThread::str_stat(c.status), c.text) << c.status;
}

TEST_F(PLThreadTest, WithoutAClient)
{
    PLThread t(&m_store, docs());
    char ip[16] = "keep";
    char mask[16] = "keep";
    EXPECT_EQ(t.status(), NOINSTANCE_STATUS);
    EXPECT_EQ(t.run(), 1);
    EXPECT_EQ(t.get_vpn_ip_and_netmask(ip, mask), 1);
    EXPECT_STREQ(ip, "keep");
    EXPECT_EQ(t.stop(), 0);
    EXPECT_EQ(t.release_handle(), 0);
    EXPECT_EQ(t.client(), nullptr);
    char msg[8] = "keep";
    EXPECT_EQ(t.get_pelto_msg(msg, sizeof msg), 0);
    EXPECT_STREQ(msg, "keep");
}

// The client gets the digest of a password, or a password that already is one unchanged;
// passwd2 and get_encryption_passwd always digest.
TEST_F(PLThreadTest, PasswordHandedToTheClient)
{
    const std::string digestOfDigest = [] {
        char d[kPasswdDigestSize];
        MakePasswdDigest(kSecretDigest.c_str(), d);
        return std::string(d);
    }();
    const struct {
        std::string passwd;
        std::string handed;
        std::string passwd2;
    } cases[] = {
        {"secret", kSecretDigest, kSecretDigest},
        {kSecretDigest, kSecretDigest, digestOfDigest},
        {"", "\x01" "d41d8cd98f00b204e9800998ecf8427e", "\x01" "d41d8cd98f00b204e9800998ecf8427e"},
    };
    PLThread t(&m_store, docs());
    for (const auto& c : cases) {
        ASSERT_EQ(t.set_login_param("g", "u", c.passwd.c_str()), 0);
        CStunClient* client = static_cast<CStunClient*>(t.client());
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(pStunClient, client);
        EXPECT_EQ(std::string(client->GetConfigFile()->getPassWord()), c.handed) << c.passwd;
        EXPECT_EQ(t.passwd2(), c.passwd2) << c.passwd;
        EXPECT_EQ(t.passwd(), c.passwd);
        char buf[kPasswdDigestSize + 1] = {};
        EXPECT_EQ(t.get_encryption_passwd(c.passwd.c_str(), buf), 0);
        EXPECT_EQ(std::string(buf), c.passwd2);
    }
    EXPECT_EQ(t.group(), "g");
    EXPECT_EQ(t.user(), "u");
}

TEST_F(PLThreadTest, RunOnTheWorkerThenReleaseLogsStopBeforeTheClientGoes)
{
    PLThread t(&m_store, docs());
    std::string out;
    {
        BothOutputs capture(docs() + "/output.txt");
        void* client = nullptr;
        {
            // The first contact fails at once on loopback, and its hand-back moves the
            // status at any moment after the client is made; held at its first look at the
            // server cache, the query hands back nothing until the cache is let go.
            std::lock_guard<std::mutex> cache(CIndexClient::ServerCacheMutex());
            ASSERT_EQ(t.set_login_param("g", "u", "secret"), 0);
            client = t.client();
            ASSERT_EQ(t.run_async(), 0);
            EXPECT_EQ(t.run_async(), -1) << "the loop never runs twice";
            EXPECT_EQ(t.status(), SVRQUIT_STATUS);
            char ip[16], mask[16];
            EXPECT_EQ(t.get_vpn_ip_and_netmask(ip, mask), 0);
            EXPECT_STREQ(ip, "0.0.0.0");
            EXPECT_EQ(pStunClient, client);
        }
        EXPECT_EQ(t.stop(), 0);
        EXPECT_EQ(t.release_handle(), 0);
        EXPECT_EQ(pStunClient, nullptr);
        out = capture.text();
    }
    EXPECT_EQ(t.client(), nullptr);
    EXPECT_EQ(t.status(), NOINSTANCE_STATUS);
    size_t stopLine = out.find("plthread stop\n");
    size_t deleted = out.find("Enter CStunClient::~CStunClient");
    ASSERT_NE(stopLine, std::string::npos) << out;
    ASSERT_NE(deleted, std::string::npos) << out;
    EXPECT_LT(stopLine, deleted);
    // Neither the password nor its digest reaches the log.
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_EQ(out.find(kSecretDigest.substr(1)), std::string::npos);
}

// A new login while a client is held (and running) stops, joins and deletes it first.
TEST_F(PLThreadTest, SecondLoginReleasesTheFirstClient)
{
    PLThread t(&m_store, docs());
    std::string out;
    void* second = nullptr;
    {
        BothOutputs capture(docs() + "/output.txt");
        t.set_login_param("g", "u1", "p");
        ASSERT_EQ(t.run_async(), 0);
        t.set_login_param("g", "u2", "p");
        second = t.client();
        EXPECT_EQ(pStunClient, second);
        ASSERT_EQ(t.run_async(), 0) << "the first worker was joined";
        out = capture.text();
    }
    EXPECT_EQ(static_cast<CStunClient*>(second)->GetConfigFile()->getUserName(), std::string("u2"));
    size_t stopLine = out.find("plthread stop\n");
    size_t deleted = out.find("Enter CStunClient::~CStunClient");
    ASSERT_NE(deleted, std::string::npos) << out;
    EXPECT_LT(stopLine, deleted);
    EXPECT_EQ(out.find("Enter CStunClient::~CStunClient", deleted + 1), std::string::npos);
    t.release_handle();
}

// A worker started before any client leaves run() at once; releasing joins it, so the
// next login's loop starts and the object can go (an unjoined thread would end the
// process).
TEST_F(PLThreadTest, AWorkerStartedWithoutAClientIsJoined)
{
    PLThread t(&m_store, docs());
    ASSERT_EQ(t.run_async(), 0);
    EXPECT_EQ(t.release_handle(), 0);
    EXPECT_EQ(t.run_async(), 0) << "the finished worker was joined by release_handle";
    t.set_login_param("g", "u", "p");
    EXPECT_EQ(t.run_async(), 0) << "the finished worker was joined by the login";
    EXPECT_EQ(t.release_handle(), 0);
    EXPECT_EQ(pStunClient, nullptr);
    ASSERT_EQ(t.run_async(), 0);
}

// The object going away with its worker still running joins it and deletes the client.
TEST_F(PLThreadTest, DestructionJoinsARunningWorker)
{
    {
        PLThread t(&m_store, docs());
        t.set_login_param("g", "u", "p");
        ASSERT_EQ(t.run_async(), 0);
    }
    EXPECT_EQ(pStunClient, nullptr);
}

TEST_F(PLThreadTest, SaveParamWritesTheSixLinesWithMode0600)
{
    PLThread t(&m_store, docs());
    std::string path = docs() + "/stun.config";
    chmod(path.c_str(), 0644);
    t.set_login_param("grp", "alice", "secret");
    t.release_handle();
    EXPECT_EQ(t.save_param(), 0);
    EXPECT_EQ(ReadWholeFile(path),
              "#NOTICE:THE FILE IS GENERATED AUTOMATICALLY ,PLEASE DON'T CHANGE BY YOURSELF\n"
              "UserKey1=\n"
              "UserKey2=\n"
              "groupname=grp\n"
              "username=alice\n"
              "passwd=" + kSecretDigest + "\n");
    EXPECT_EQ(FileMode(path), 0600u);

    // A folder that is not there: nothing written, nothing broken.
    PLThread elsewhere(&m_store, docs() + "/missing");
    EXPECT_EQ(elsewhere.save_param(), 0);
    EXPECT_NE(FileMode(docs() + "/missing/stun.config"), 0600u);
}

TEST_F(PLThreadTest, SavedProfileRoundTripThroughTheCredentialStore)
{
    PLThread t(&m_store, docs());
    EXPECT_EQ(t.load_info(), 1) << "no saved profile yet";
    t.set_login_param("grp", "alice", "pw");
    t.release_handle();
    EXPECT_EQ(t.save_info(), 0);
    EXPECT_EQ(ReadWholeFile(docs() + "/stun.config_save"), "groupname=grp\nusername=alice\n");
    std::string secret;
    EXPECT_EQ(m_store.load("grp", "alice", &secret), 0);
    EXPECT_EQ(secret, "pw");

    PLThread fresh(&m_store, docs());
    EXPECT_EQ(fresh.load_info(), 0);
    EXPECT_EQ(fresh.group(), "grp");
    EXPECT_EQ(fresh.user(), "alice");
    EXPECT_EQ(fresh.passwd(), "pw") << "from the store when the file gives none";

    // A password line wins over the store; each value stops at 127 characters.
    m_docs.write("stun.config_save", "groupname=" + std::string(200, 'g') +
                                         "\nusername=bob\npasswd=filepw\n");
    PLThread cut(&m_store, docs());
    EXPECT_EQ(cut.load_info(), 0);
    EXPECT_EQ(cut.group(), std::string(127, 'g'));
    EXPECT_EQ(cut.passwd(), "") << "the rest of the long line stops the reading";

    m_docs.write("stun.config_save", "groupname=g2\nusername=bob\npasswd=filepw\n");
    PLThread withPasswd(&m_store, docs());
    EXPECT_EQ(withPasswd.load_info(), 0);
    EXPECT_EQ(withPasswd.user(), "bob");
    EXPECT_EQ(withPasswd.passwd(), "filepw");
}

TEST_F(PLThreadTest, LiveProbeSocket)
{
    PLThread t(&m_store, docs());
    int fd = t.i_live_connect("127.0.0.1");
    ASSERT_GE(fd, 0);
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), kLiveProbePort);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    close(fd);
    for (const char* bad : {"", "not-an-address", "300.1.1.1"})
        EXPECT_EQ(t.i_live_connect(bad), -1) << bad;
    EXPECT_EQ(t.i_live_connect(nullptr), -1);
}

}  // namespace
