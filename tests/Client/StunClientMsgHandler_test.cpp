// The client's dispatch table: the name hash and the slots of the 17 rows, names without a
// row, and each row's field checks and lower-casing, on bodies as the socket hands them.
// Then the introducer and relay handlers that no row names, called directly on an online
// client: what each passes on when its checks pass, and nothing when one fails.
#include "MessageCodec.h"
#include "OnlineClientFixture.h"
#include "StunClientMsgHandler.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// A body as the socket hands it: the text and its closing NUL, len counting the NUL.
struct Body {
    explicit Body(const std::string& text) : bytes(text.begin(), text.end()) { bytes.push_back('\0'); }
    char* data() { return bytes.data(); }
    int len() const { return static_cast<int>(bytes.size()); }
    std::vector<char> bytes;
};

const StunClientMsgHandler::MsgHandleRow* rowNamed(const char* name)
{
    for (const auto* r = StunClientMsgHandler::msgHandleFuncs; r->name; ++r)
        if (strcmp(r->name, name) == 0)
            return r;
    return nullptr;
}

}  // namespace

TEST(StunClientMsgHandler, HashSlotsOfTheRowsAndStrayNames)
{
    struct {
        const char* name;
        int slot;
    } rows[] = {
        {"AuthResult", 43},   {"ServerQuit", 52},     {"IntroduceNak", 13},
        {"IntroduceAck", 2},  {"ContactReq", 24},     {"Hello", 11},
        {"UserQuit", 48},     {"CryptPara", 28},      {"ServerHearBeat", 9},
        {"KickOutYou", 36},   {"NetRTTTestAck", 85},  {"PathTest", 40},
        {"PathTestAck", 7},   {"UpdateYourIPPort", 71},
        {"RequestPeerInfoByName", 89},                {"RequestPeerInfoByNameAck", 95},
        {"TM_KickOffYou", 75},
        // Names without a row.
        {"DataMsg", 2},       {"Ping", 99},           {"", 99},
        {"Hellp", 12},        {"abcdefg", (100 + 'd' + 'b' + 'c' + 'd' + 'e' + 'f' + 'g') % 100},
    };
    for (const auto& r : rows)
        EXPECT_EQ(hashFunc(r.name), r.slot) << r.name;
    EXPECT_EQ(hashFunc(nullptr), 99);
    // Bytes count unsigned: a high byte adds more than 127.
    EXPECT_EQ(hashFunc("abcd\xff"), 255 % 100);

    StunClientMsgHandler handler(nullptr);
    int rowsSeen = 0;
    for (const auto* r = StunClientMsgHandler::msgHandleFuncs; r->name; ++r, ++rowsSeen)
        EXPECT_EQ(handler.slot(hashFunc(r->name)), r) << r->name;
    EXPECT_EQ(rowsSeen, 17);
    int filled = 0;
    for (int i = 0; i < 100; ++i)
        filled += handler.slot(i) != nullptr;
    EXPECT_EQ(filled, 17);
    EXPECT_EQ(handler.slot(99), nullptr);
    EXPECT_EQ(handler.slot(100), nullptr);
}

TEST(StunClientMsgHandler, ServerOnlyRowsAreTheServersMessages)
{
    const char* serverOnly[] = {"AuthResult", "ServerQuit", "ServerHearBeat", "KickOutYou", "TM_KickOffYou",
                                "UpdateYourIPPort", "RequestPeerInfoByNameAck", "IntroduceAck", "IntroduceNak",
                                "ContactReq"};
    int count = 0;
    for (const auto* r = StunClientMsgHandler::msgHandleFuncs; r->name; ++r)
        count += r->serverOnly;
    EXPECT_EQ(count, 10);
    for (const char* name : serverOnly) {
        ASSERT_NE(rowNamed(name), nullptr) << name;
        EXPECT_TRUE(rowNamed(name)->serverOnly) << name;
    }
    // From anyone else it is answered, so it must reach its handler.
    EXPECT_FALSE(rowNamed("RequestPeerInfoByName")->serverOnly);
}

TEST(StunClientMsgHandler, NamesWithoutARowAreReported)
{
    StunClientMsgHandler handler(nullptr);
    struct {
        const char* body;
        const char* printed;
    } rows[] = {
        {"Ping;", "Unknown msg: Ping\n"},
        {"authresult;Success;", "Unknown msg: authresult\n"},
        {"DataMsg;g;u;10.1.0.2;xx;", "Unknown msg: DataMsg\n"},
        // The introducer's and relay's messages have handlers, but no row leads to them.
        {"IntroduceReqByIP;g;u;10.1.0.2;;", "Unknown msg: IntroduceReqByIP\n"},
        {"IntroduceReqByName;g;u;v;;", "Unknown msg: IntroduceReqByName\n"},
        {"ContactAck;g;u;v;OK;;", "Unknown msg: ContactAck\n"},
        {"RelayRequest;a;b;c;d;e;", "Unknown msg: RelayRequest\n"},
        {"FwdData;a;b;c;d;", "Unknown msg: FwdData\n"},
        {"only an escaped\\;", ""},  // no name: dropped silently
        {";", "Unknown msg: \n"},
    };
    for (const auto& r : rows) {
        Body b(r.body);
        testing::internal::CaptureStdout();
        handler.process_pkt(b.data(), b.len());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << r.body;
    }
    // Not NUL-terminated: the parser refuses it; nothing is dispatched.
    char raw[] = {'P', 'i', 'n', 'g', ';'};
    testing::internal::CaptureStdout();
    handler.process_pkt(raw, sizeof raw);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Unknown msg"), std::string::npos);
}

TEST(StunClientMsgHandler, FieldChecksAndLowerCasingPerRow)
{
    struct {
        const char* body;
        int accepted;
        std::vector<const char*> fields;  // expected after the checks (null: missing)
    } rows[] = {
        {"AuthResult;Success;10.1.0.5;255.255.255.0;00;30;;;ISP;198.18.1.1;19800;0;2;100;", 1,
         {"Success", "10.1.0.5", "255.255.255.0", "00", "30", "", "", "ISP", "198.18.1.1", "19800", "0", "2", "100"}},
        {"AuthResult;Success;10.1.0.5;255.255.255.0;00;", 1,
         {"Success", "10.1.0.5", "255.255.255.0", "00", nullptr}},
        {"AuthResult;Success;10.1.0.5;;00;", 0, {}},
        {"AuthResult;Success;10.1.0.5;255.255.255.0;", 0, {}},
        {"IntroduceNak;10.1.0.9;;0;", 1, {"10.1.0.9", "", "0"}},
        {"IntroduceNak;10.1.0.9;", 0, {}},
        {"IntroduceAck;BOB;10.1.0.9;198.18.1.2;70000;;ISP;198.18.0.11:1800;ABC,Def;3.4.0;0;", 1,
         {"bob", "10.1.0.9", "198.18.1.2", "70000", "", "ISP", "198.18.0.11:1800", "abc,def", "3.4.0", "0"}},
        {"IntroduceAck;bob;10.1.0.9;;1;", 0, {}},
        {"ContactReq;BOB;10.1.0.9;198.18.1.2;1;;ISP;S;XY;;;", 1,
         {"BOB", "10.1.0.9", "198.18.1.2", "1", "", "ISP", "S", "xy", "", ""}},
        {"Hello;ALICE;10.1.0.5;0;0;0;3.4.0;;;;", 1, {"alice", "10.1.0.5", "0", "0", "0", "3.4.0", "", "", ""}},
        {"Hello;alice;;", 0, {}},
        {"UserQuit;Bob;", 1, {"Bob"}},
        {"UserQuit;;", 0, {}},
        {"CryptPara;G;U;P;10.1.0.9;HEAD;tail;", 1, {"g", "u", "p", "10.1.0.9", "head"}},
        {"CryptPara;g;u;p;10.1.0.9;", 0, {}},
        {"KickOutYou;G;U;0,0,0,0;1;S;1;", 1, {"g", "u", "0,0,0,0", "1", "s", "1"}},
        {"KickOutYou;g;u;1.2.3.4;1;s;", 0, {}},
        {"NetRTTTestAck;x;id;key;", 1, {"x", "id", "key"}},
        {"PathTest;G;;U;ID;1;", 1, {"g", "", "u", "id", "1"}},
        {"PathTest;g;f;;id;1;", 0, {}},
        {"PathTestAck;G;x;U;ID;0;extra;", 1, {"g", "x", "u", "id", "0", "extra"}},
        {"PathTestAck;g;x;u;;0;", 0, {}},
        {"UpdateYourIPPort;G;U;IP;PORT;", 1, {"g", "u", "ip", "port"}},
        {"UpdateYourIPPort;g;u;ip;", 0, {}},
        {"RequestPeerInfoByName;G;U;", 1, {"G", "U"}},
        {"RequestPeerInfoByName;g;;", 0, {}},
        {"RequestPeerInfoByNameAck;g;u;;198.18.1.1;19800;id;", 1, {"g", "u", "", "198.18.1.1", "19800", "id"}},
        {"RequestPeerInfoByNameAck;g;u;", 0, {}},
        {"RequestPeerInfoByNameAck;g;u;10.1.0.5;198.18.1.1;19800;;", 0, {}},
    };
    for (auto& r : rows) {
        Body b(r.body);
        MessageParser parser(b.data(), b.len(), ';', ',');
        char* name = parser.getHeader();
        ASSERT_NE(name, nullptr) << r.body;
        const auto* row = rowNamed(name);
        ASSERT_NE(row, nullptr) << r.body;
        char* f[13] = {nullptr};
        EXPECT_EQ(StunClientMsgHandler::ReadFields(&parser, row->rule, f), r.accepted) << r.body;
        if (!r.accepted)
            continue;
        for (size_t i = 0; i < r.fields.size(); ++i) {
            if (!r.fields[i])
                EXPECT_EQ(f[i], nullptr) << r.body << " field " << i + 1;
            else
                EXPECT_STREQ(f[i], r.fields[i]) << r.body << " field " << i + 1;
        }
    }
}

namespace {

typedef void (StunClientMsgHandler::*Handler)(MessageParser*);

const char kRequestRest[] = "127.0.0.1:1800;encrypt;3.4.0;;";
const char kAckRest[] = "127.0.0.1:1801;nocrypt;3.4.0;;";

}  // namespace

// alice, online, with the members bob (10.1.2.7) and carol (10.1.2.8, line 7), each at a
// socket of its own; a handler over alice's client.
class OutOfTableHandlers : public OnlineClient {
protected:
    void SetUp() override
    {
        OnlineClient::SetUp();
        m_bob = addPeer("bob", "10.1.2.7", m_bobSock);
        m_carol = addPeer("carol", "10.1.2.8", m_carolSock);
        m_carol->peerLineID = "7";
        testing::internal::CaptureStdout();
        m_handler.reset(new StunClientMsgHandler(m_client.get()));
        testing::internal::GetCapturedStdout();
    }

    // Calls func on body as a caller that has read the name would; returns what it printed.
    // next is set to the field that follows what the handler read ("" when none).
    std::string call(Handler func, const std::string& body, std::string* next = nullptr)
    {
        Body b(body);
        MessageParser parser(b.data(), b.len(), ';', ',');
        EXPECT_NE(parser.getHeader(), nullptr) << body;
        testing::internal::CaptureStdout();
        (m_handler.get()->*func)(&parser);
        std::string out = testing::internal::GetCapturedStdout();
        if (next) {
            char* f = parser.getPara();
            *next = f ? f : "";
        }
        return out;
    }

    // The body of the one datagram p got, "" for none; more than one fails.
    std::string got(LoopbackPeer& p)
    {
        std::vector<std::string> d = sent(p, 50);
        EXPECT_LE(d.size(), 1u);
        return d.empty() ? "" : BodyOf(d[0]);
    }

    std::string lan() { return Escaped("5000,192.168.1.9,"); }
    std::string port(LoopbackPeer& p) { return std::to_string(p.port()); }

    LoopbackPeer m_bobSock, m_carolSock;
    StunNode* m_bob = nullptr;
    StunNode* m_carol = nullptr;
    std::unique_ptr<StunClientMsgHandler> m_handler;
};

TEST_F(OutOfTableHandlers, DataMsgIsPassedOnOnlyWhenItsFieldsAreThere)
{
    const std::string packet = "STUN;000000000;D;carol;P;4;abcd;";
    struct {
        std::string body;
        std::string printed;  // "" for a body that is dropped
        std::string toBob;
    } rows[] = {
        // Group and sender are lower-cased before the sender's node is looked up.
        {"DataMsg;G1;CAROL;10.1.2.7;" + packet, "DataMsg, GroupName[g1] UserName[carol] DstIntIP[10.1.2.7]\n",
         "DataMsg;;alice;;" + packet},
        // An empty group and destination are there: the packet is for this member.
        {"DataMsg;;alice;;STUN;000000000;D;bob;P;4;abcd;", "DataMsg, GroupName[] UserName[alice] DstIntIP[]\n", ""},
        {"DataMsg;", "", ""},                                     // no group
        {"DataMsg;g1;;10.1.2.7;" + packet, "", ""},               // empty sender
        {"DataMsg;g1;carol;", "", ""},                            // no destination
        // No destination, but a rest: the packet's bytes start with a NUL, so no field
        // ends before it. Taken as an empty destination it would be delivered here.
        {"DataMsg;g1;carol;" + std::string(1, '\0') + packet, "", ""},
        {"DataMsg;g1;carol;10.1.2.7;", "", ""},                   // nothing after the destination
    };
    from("127.0.0.2", m_carolSock.port());
    for (const auto& r : rows) {
        std::string out = call(&StunClientMsgHandler::DataMsg_func, r.body);
        if (r.printed.empty())
            EXPECT_EQ(out, "") << r.body;
        else
            EXPECT_EQ(out.substr(0, r.printed.size()), r.printed) << r.body;
        EXPECT_EQ(got(m_bobSock), r.toBob) << r.body;
    }
}

TEST_F(OutOfTableHandlers, IntroductionRequestsAreActedOnAndRefillTheRequestersLife)
{
    const std::string byName = "This is in IntroduceReqByName_func\n";
    const std::string byIP = "This is in IntroduceReqByIP_func\n";
    const std::string carolAt = "127.0.0.2;" + port(m_carolSock) + ";";
    struct {
        Handler func;
        std::string body;
        std::string printed;
        std::string toBob;
        std::string toCarol;
        bool refilled;
    } rows[] = {
        // Requester and target by name are lower-cased: alice finds both of her members.
        {&StunClientMsgHandler::IntroduceReqByName_func,
         "IntroduceReqByName;G1;CAROL;BOB;" + lan() + ";" + kRequestRest,
         byName + "IntroduceReqByName, GroupName[g1] UserName[carol] Target[bob]\n",
         "ContactReq;carol;10.1.2.8;" + carolAt + lan() + ";7;" + kRequestRest, "", true},
        {&StunClientMsgHandler::IntroduceReqByIP_func, "IntroduceReqByIP;g1;Carol;10.1.2.7;;",
         byIP + "IntroduceReqByIP, GroupName[g1] UserName[carol] Target[10.1.2.7]\n",
         "ContactReq;carol;10.1.2.8;" + carolAt + ";7;", "", true},
        // A target by address is taken as written; the LAN list may be missing.
        {&StunClientMsgHandler::IntroduceReqByIP_func, "IntroduceReqByIP;g1;carol;BOB;",
         byIP + "IntroduceReqByIP, GroupName[g1] UserName[carol] Target[BOB]\n", "", "IntroduceNak;BOB;No such user;",
         true},
        {&StunClientMsgHandler::IntroduceReqByName_func, "IntroduceReqByName;", byName, "", "", false},
        {&StunClientMsgHandler::IntroduceReqByName_func, "IntroduceReqByName;g1;;bob;", byName, "", "", false},
        {&StunClientMsgHandler::IntroduceReqByName_func, "IntroduceReqByName;g1;carol;;", byName, "", "", false},
        {&StunClientMsgHandler::IntroduceReqByIP_func, "IntroduceReqByIP;g1;carol;", byIP, "", "", false},
    };
    from("127.0.0.2", m_carolSock.port());
    for (const auto& r : rows) {
        m_carol->lifeValue = 1;
        EXPECT_EQ(call(r.func, r.body), r.printed) << r.body;
        EXPECT_EQ(got(m_bobSock), r.toBob) << r.body;
        EXPECT_EQ(got(m_carolSock), r.toCarol) << r.body;
        EXPECT_EQ(m_carol->lifeValue, r.refilled ? cfg()->getMaxLifeValue() : 1) << r.body;
    }
}

TEST_F(OutOfTableHandlers, ContactAnswersReachTheRequesterAndRefillTheMembersLife)
{
    const std::string entry = "This is in ContactAck_func\n";
    struct {
        std::string body;
        std::string printed;
        std::string toCarol;
        bool refilled;
    } rows[] = {
        // Names are lower-cased, the answer is not.
        {"ContactAck;G1;BOB;CAROL;OK;" + lan() + ";" + kAckRest,
         entry + "ContactAck, GroupName[g1] UserName[bob] Answer[OK] Requester[carol]\n",
         "IntroduceAck;bob;10.1.2.7;127.0.0.2;" + port(m_bobSock) + ";" + lan() + ";1;" + kAckRest, true},
        {"ContactAck;g1;bob;carol;Refuse;", entry + "ContactAck, GroupName[g1] UserName[bob] Answer[Refuse] Requester[carol]\n",
         "IntroduceNak;10.1.2.7;Peer refuse;", true},
        {"ContactAck;", entry, "", false},
        {"ContactAck;g1;;carol;OK;", entry, "", false},
        {"ContactAck;g1;bob;;OK;", entry, "", false},
        {"ContactAck;g1;bob;carol;;", entry, "", false},
    };
    from("127.0.0.2", m_bobSock.port());
    for (const auto& r : rows) {
        m_bob->lifeValue = 1;
        EXPECT_EQ(call(&StunClientMsgHandler::ContactAck_func, r.body), r.printed) << r.body;
        EXPECT_EQ(got(m_carolSock), r.toCarol) << r.body;
        EXPECT_EQ(got(m_bobSock), "") << r.body;
        EXPECT_EQ(m_bob->lifeValue, r.refilled ? cfg()->getMaxLifeValue() : 1) << r.body;
    }
}

TEST_F(OutOfTableHandlers, RelayMessagesAreReadAndLeft)
{
    struct {
        Handler func;
        const char* body;
        const char* printed;
        const char* next;  // the first field the handler leaves unread
    } rows[] = {
        {&StunClientMsgHandler::RelayRequest_func, "RelayRequest;1;2;3;4;5;6;", "This is in RelayRequest_func\n", "6"},
        {&StunClientMsgHandler::RelayRequestAck_func, "RelayRequestAck;1;2;3;", "This is in RelayRequestAck_func\n",
         "3"},
        {&StunClientMsgHandler::FwdData_func, "FwdData;1;2;3;4;5;", "This is in FwdData_func\n", "5"},
        {&StunClientMsgHandler::FwdData_func, "FwdData;", "This is in FwdData_func\n", ""},
    };
    from("127.0.0.2", m_carolSock.port());
    for (const auto& r : rows) {
        std::string next;
        EXPECT_EQ(call(r.func, r.body, &next), r.printed) << r.body;
        EXPECT_EQ(next, r.next) << r.body;
        EXPECT_EQ(got(m_bobSock), "") << r.body;
        EXPECT_EQ(got(m_carolSock), "") << r.body;
        EXPECT_EQ(got(m_server), "") << r.body;
    }
}
