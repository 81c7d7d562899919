// The index-server client on its own: the request bytes, the reply parser, the server
// cache across contacts and the reply cap. The contact through a client object, with a
// server that holds its reply, is in CStunClient_index_test.cpp.
#include "CIndexClient.h"

#include <gtest/gtest.h>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace {

// A password text that starts with byte 0x01. The golden rows expect it after "passwd=" byte for
// byte, the 0x01 included, although the same byte in a group name goes out as %01. A plain
// password such as "pw\n\nGET /" comes out percent-encoded.
const std::string kDigest = std::string("\x01") + "5f4dcc3b5aa765d61d8327deb882cf99";

// One golden row: a label shown on failure, the three name inputs and the complete request text
// expected for them.
struct RequestCase {
    const char* what;
    std::string group, user, passwd;
    std::string expected;
};

TEST(CIndexClientRequest, GoldenBytes)
{
    // Every expected request is head + encoded group + "&user_name=" + encoded user + "&passwd=" +
    // password + tail. The tail carries the host text passed to BuildIndexSrvQuery and ends the
    // header with a blank line.
    const std::string head = "GET /group/client_group_ip.php?group_name=";
    const std::string tail = " HTTP/1.0\nHost:idx.example\n\n";
    // From the rows: '&', '#', space, CR, LF, '%', '+', 0x7F and control bytes become %XX in
    // upper-case hex. '=', '/', '~', '.', '-', '_', '@' and the UTF-8 bytes 0xC3 0xA9 stay as they
    // are. For example, "g&admin=1" becomes "g%26admin=1", so it cannot start a new query key.
    const RequestCase cases[] = {
        {"ordinary names go out byte for byte", "group1", "alice", kDigest,
         head + "group1&user_name=alice&passwd=" + kDigest + tail},
        {"bytes that are not separators stay", "g=x/y~\xc3\xa9", "a.b-c_d@e", kDigest,
         head + "g=x/y~\xc3\xa9&user_name=a.b-c_d@e&passwd=" + kDigest + tail},
        {"a name cannot add a query key", "g&admin=1", "u#frag", kDigest,
         head + "g%26admin=1&user_name=u%23frag&passwd=" + kDigest + tail},
        {"a name cannot add a header line", "g", "u HTTP/1.0\r\nX-Evil:1", kDigest,
         head + "g&user_name=u%20HTTP/1.0%0D%0AX-Evil:1&passwd=" + kDigest + tail},
        {"percent and plus are encoded", "100%+", "u\x7f", kDigest,
         head + "100%25%2B&user_name=u%7F&passwd=" + kDigest + tail},
        {"a control byte in a name is encoded", std::string("g\x01", 2), "u\t", kDigest,
         head + "g%01&user_name=u%09&passwd=" + kDigest + tail},
        {"a plain password cannot split the request", "g", "u", "pw\n\nGET /",
         head + "g&user_name=u&passwd=pw%0A%0AGET%20/" + tail},
        {"empty values", "", "", "", head + "&user_name=&passwd=" + tail},
    };
    // Each row is checked on its own; the label names the failing row.
    for (const RequestCase& c : cases)
        EXPECT_EQ(BuildIndexSrvQuery(c.group, c.user, c.passwd, "idx.example"), c.expected)
            << c.what;
}

// One parser row: the reply text, the expected return value, the three result getters and the
// whole shared server cache after that single parse.
struct ParseCase {
    const char* what;
    std::string reply;
    int result;
    std::string code;
    std::string addr;
    std::string port;
    std::map<int, std::string> cache;
};

// An HTTP header with CRLF line ends; in mode 0 the parser must find the "\r\n\r\n" that ends it.
const std::string kHeader = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";

TEST(CIndexClientParser, Table)
{
    const ParseCase cases[] = {
        {"one server", kHeader + "  x;00;192.0.2.10;1800;\n", 0, "00", "192.0.2.10", "1800",
         {{0, "192.0.2.10:1800"}}},
        {"two servers in reply order", kHeader + "x;00;192.0.2.10;1800;192.0.2.11;1801;", 0, "00",
         "192.0.2.10", "1800", {{0, "192.0.2.10:1800"}, {1, "192.0.2.11:1801"}}},
        {"without the closing semicolon nothing is found", kHeader + "x;00;192.0.2.10;1800", 0,
         "", "", "", {}},
        {"a body without fields", "HTTP/1.0 200 OK\r\n\r\nx", 0, "", "", "", {}},
        {"missing header end", "HTTP/1.0 200 OK\r\nx;00;192.0.2.10;1800;", -1, "", "", "", {}},
        {"reply beginning with the header end", "\r\n\r\nx;00;192.0.2.10;1800;", -1, "", "", "",
         {}},
        {"empty reply", "", -1, "", "", "", {}},
        {"wrong password", kHeader + "x;01;", 0, "01", "", "", {}},
        {"no server for the group", kHeader + "x;02;", 0, "02", "", "", {}},
        {"servers after a refusal are not read", kHeader + "x;02;192.0.2.10;1800;", 0, "02", "",
         "", {}},
        {"address without port", kHeader + "x;00;192.0.2.10;", 0, "00", "", "", {}},
        // Cut at the blank, the token still ends with ";": a code without a server.
        {"a blank cuts the token", kHeader + "x;00;192.0.2.10; 1800;", 0, "00", "", "", {}},
        {"tabs and line ends are blanks", kHeader + "\t\r\n x;00;192.0.2.10;1800;\r\nrest", 0,
         "00", "192.0.2.10", "1800", {{0, "192.0.2.10:1800"}}},
        {"empty code field", kHeader + "x;;", 0, "", "", "", {}},
        {"escaped separator inside a field", kHeader + "x;00;a\\;b;1;", 0, "00", "a;b", "1",
         {{0, "a;b:1"}}},
        {"a long entry is cut to 99 bytes", kHeader + "x;00;" + std::string(120, 'a') + ";1;", 0,
         "00", std::string(120, 'a'), "1", {{0, std::string(99, 'a')}}},
    };
    for (const ParseCase& c : cases) {
        // The server cache is a static member shared by every CIndexClient. Without this clear,
        // earlier rows' entries would appear in later rows' expectations.
        CIndexClient::m_serverIPPortMap.clear();
        CIndexClient client(nullptr, "main", "backup", 5);
        // The parser takes a non-const reference, so a copy is passed and c.reply stays intact for
        // the failure message.
        std::string reply = c.reply;
        // Mode 0 means the text still holds its HTTP header; BodyOnlyKeepsTheText passes 1 for a
        // bare body.
        EXPECT_EQ(client.ParseIndexSrvQueryResult(reply, 0), c.result) << c.what;
        EXPECT_EQ(client.getResultCode(), c.code) << c.what;
        EXPECT_EQ(client.getResultServerAddr(), c.addr) << c.what;
        EXPECT_EQ(client.getResultServerPort(), c.port) << c.what;
        EXPECT_EQ(CIndexClient::m_serverIPPortMap, c.cache) << c.what;
    }
    // The cache is left empty for tests that run later in the same process.
    CIndexClient::m_serverIPPortMap.clear();
}

TEST(CIndexClientParser, BodyOnlyKeepsTheText)
{
    CIndexClient::m_serverIPPortMap.clear();
    CIndexClient client(nullptr, "main", "backup", 5);
    std::string body = "x;00;192.0.2.10;1800;";
    // In mode 1 no "\r\n\r\n" is searched for, so the same body that fails with -1 in mode 0
    // ("missing header end") parses here.
    EXPECT_EQ(client.ParseIndexSrvQueryResult(body, 1), 0);
    EXPECT_EQ(client.getResultServerAddr(), "192.0.2.10");
    CIndexClient::m_serverIPPortMap.clear();
}

// Without StartQueryThread no index host is set, so an empty cache ends in a failed
// connection at once and nothing leaves the machine.
TEST(CIndexClientCache, ContactsTakeCachedServersThenAskAgain)
{
    // A known starting point for the static cache that the contacts below consume.
    CIndexClient::m_serverIPPortMap.clear();
    {
        // This client fills the cache with keys 0 and 1 and then goes out of scope, which shows
        // the cache outlives the object that filled it.
        CIndexClient first(nullptr, "main", "backup", 5);
        std::string reply = kHeader + "x;00;192.0.2.10;1800;192.0.2.11;1801;";
        ASSERT_EQ(first.ParseIndexSrvQueryResult(reply, 0), 0);
    }
    struct Expect {
        const char* code;
        const char* addr;
        const char* port;
    } const expected[] = {
        {"00", "192.0.2.10", "1800"},  // pair 0 again: it stands in the cache too
        {"00", "192.0.2.11", "1801"},
        {"", "", ""},                  // cache used up: the index service is asked
    };
    // Each contact is a fresh client. As the rows show, IndexSrv_Query_Proc takes cached entries
    // in key order, splits "addr:port" into the results with code "00", and removes the entry. The
    // third contact finds nothing cached.
    for (const Expect& e : expected) {
        CIndexClient contact(nullptr, "main", "backup", 5);
        contact.IndexSrv_Query_Proc();
        EXPECT_EQ(contact.getResultCode(), e.code);
        EXPECT_EQ(contact.getResultServerAddr(), e.addr);
        EXPECT_EQ(contact.getResultServerPort(), e.port);
        // The proc ran directly on this thread, and afterwards the client does not report itself
        // as running.
        EXPECT_FALSE(contact.isRunning());
    }
    // Three contacts and two entries: each successful contact removed exactly one entry.
    EXPECT_TRUE(CIndexClient::m_serverIPPortMap.empty());
}

TEST(CIndexClientCache, EntryWithoutColonIsDroppedWithEmptyResults)
{
    CIndexClient::m_serverIPPortMap.clear();
    // An entry without ':' cannot be split into address and port.
    CIndexClient::m_serverIPPortMap[0] = "192.0.2.10";
    CIndexClient::m_serverIPPortMap[1] = "192.0.2.11:1801";
    CIndexClient contact(nullptr, "main", "backup", 5);
    // The malformed entry 0 is dropped and this contact ends with empty results. It does not go on
    // to entry 1, which stays for the next contact, as the size check shows.
    contact.IndexSrv_Query_Proc();
    EXPECT_EQ(contact.getResultCode(), "");
    EXPECT_EQ(contact.getResultServerAddr(), "");
    EXPECT_EQ(CIndexClient::m_serverIPPortMap.size(), 1u);
    CIndexClient::m_serverIPPortMap.clear();
}

// Neither index host resolves and there is no third: the thread still starts, its
// connection attempts fail without sending anything, and the contact ends empty. Its lines
// say why: no host has a name.
TEST(CIndexClientThread, UnresolvedHostsStillEndInOneEmptyResult)
{
    CIndexClient::m_serverIPPortMap.clear();
    // Both host texts are empty, so neither index host can be resolved.
    CIndexClient client(nullptr, "", "", 5);
    testing::internal::CaptureStdout();
    // The thread is started even though no host resolves; the failure shows only in the results
    // and in the printed lines.
    ASSERT_EQ(client.StartQueryThread(), 0);
    // Polls for up to 1000 × 10 ms = 10 s for the worker to finish.
    for (int i = 0; i < 1000 && client.isRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Flushes so that output the worker printed through stdio is in the capture before it is read
    // back.
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(client.isRunning());
    EXPECT_EQ(client.getConnectedServer(), 0);
    EXPECT_EQ(client.getResultCode(), "");
    EXPECT_EQ(client.getResultServerAddr(), "");
    // Each host that has no name says so, and no attempt names an address never set.
    const std::string noName = "cannot resolve \"\": no host name given\n";
    const size_t first = out.find(noName);
    EXPECT_NE(first, std::string::npos) << out;
    // Searching again from first + 1 requires a second, separate occurrence: one line for each
    // host that has no name.
    EXPECT_NE(out.find(noName, first + 1), std::string::npos) << out;
    EXPECT_NE(out.find("Now connect to main index server: (no host)/80\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(": ::/"), std::string::npos) << out;
}

// One connection on a loopback port: the server thread runs `serve` on it, the test
// reads through `stream`.
class LoopbackOnce {
public:
    // Order matters here: bind, read back the chosen port, start the accepting thread, then
    // connect. m_ok is false if the listen or the connect fails. With a backlog of 1, the connect
    // can complete before accept is reached.
    explicit LoopbackOnce(std::function<void(ACE_SOCK_Stream&)> serve)
    {
        // Port 0 lets the kernel pick a free port, which is read back through get_local_addr.
        ACE_INET_Addr listenAddr(static_cast<u_short>(0), "127.0.0.1", AF_INET);
        m_ok = m_acceptor.open(listenAddr, 1, AF_INET) == 0;
        ACE_INET_Addr bound;
        m_acceptor.get_local_addr(bound);
        // The thread uses m_acceptor through this, so the object must outlive it; the destructor
        // joins before closing the acceptor.
        m_thread = std::thread([this, serve]() {
            ACE_SOCK_Stream peer;
            // A 5 s accept timeout means the thread ends even when no connection arrives, so the
            // join in the destructor returns.
            ACE_Time_Value wait(5);
            if (m_acceptor.accept(peer, nullptr, &wait) != 0)
                return;
            serve(peer);
            peer.close();
        });
        ACE_SOCK_Connector connector;
        ACE_INET_Addr target(bound.get_port_number(), "127.0.0.1", AF_INET);
        m_ok = m_ok && connector.connect(stream, target) == 0;
    }
    // The client end is closed first so that a server still sending sees the close and stops. Then
    // the thread is joined, and only then is the acceptor it used closed.
    ~LoopbackOnce()
    {
        stream.close();
        m_thread.join();
        m_acceptor.close();
    }
    bool ok() const { return m_ok; }
    // The test side of the connection; tests read the server's bytes through it.
    ACE_SOCK_Stream stream;

private:
    ACE_SOCK_Acceptor m_acceptor;
    std::thread m_thread;
    bool m_ok;
};

// A server that sends far more than the cap: the reader stops at the cap.
TEST(CIndexClientReply, ReadIsCappedAt64KiB)
{
    // The server offers up to 256 blocks of 4096 bytes (1 MiB). Each send waits at most 2 s, and
    // the loop ends at the first failed send.
    LoopbackOnce link([](ACE_SOCK_Stream& peer) {
        std::string block(4096, 'z');
        ACE_Time_Value sendWait(2);
        // Up to 1 MiB, until the reader stops reading and closes.
        for (int i = 0; i < 256; ++i)
            if (peer.send_n(block.data(), block.size(), &sendWait) <= 0)
                break;
    });
    ASSERT_TRUE(link.ok());
    CIndexClient client(nullptr, "main", "backup", 5);
    std::string reply;
    // 0 is returned on reaching the cap, and the reply holds exactly kIndexReplyCap bytes even
    // though far more was on offer.
    EXPECT_EQ(client.RxIndexSrvQueryResult(link.stream, reply), 0);
    EXPECT_EQ(reply.size(), kIndexReplyCap);
}

TEST(CIndexClientReply, NulEndsAChunk)
{
    // Seven bytes with a NUL at offset 3; only the text before the NUL is kept from that chunk.
    LoopbackOnce link([](ACE_SOCK_Stream& peer) { peer.send_n("abc\0def", 7); });
    ASSERT_TRUE(link.ok());
    CIndexClient client(nullptr, "main", "backup", 5);
    std::string reply;
    client.RxIndexSrvQueryResult(link.stream, reply);
    EXPECT_EQ(reply, "abc");
}

}  // namespace
