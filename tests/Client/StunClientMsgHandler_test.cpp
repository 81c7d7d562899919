// The client's dispatch table: the name hash and the slots of the 17 rows, names without a
// row, and each row's field checks and lower-casing, on bodies as the socket hands them.
#include "MessageCodec.h"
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
