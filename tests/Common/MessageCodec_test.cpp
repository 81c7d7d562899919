// Tests of the text codec: golden bodies, the escape rules peers decode by, the parser's
// refusals and the small splitting helpers.
#include "CBiDirectionString.h"
#include "MessageCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Copies the body by pointer and length rather than as a C string, so the NUL inside the raw data
// checked in GoldenBodies stays in the result.
std::string bodyOf(MessageBuilder& b)
{
    CBiDirectionString& s = b.getMessageString();
    return std::string(s.getData(), s.getDataLen());
}

// A parsable copy of a body: its bytes and the NUL the socket adds.
std::vector<char> withNul(const std::string& body)
{
    // Every buffer the tests expect to parse ends with a separator and then a NUL; the refusal
    // cases below show that buffers without that ending are rejected.
    std::vector<char> v(body.begin(), body.end());
    v.push_back('\0');
    return v;
}

}  // namespace

TEST(MessageParser, ReadsHeaderFieldsAndEmptyFieldsThenNull)
{
    // Traced: the header is "AuthResult" and the next field is "Success". The two final separators
    // enclose one empty field, and after that only the NUL is left, so the next read returns null.
    std::vector<char> buf = withNul("AuthResult;Success;;");
    MessageParser p(buf.data(), static_cast<int>(buf.size()));
    EXPECT_STREQ(p.getHeader(), "AuthResult");
    EXPECT_STREQ(p.getPara(), "Success");
    EXPECT_STREQ(p.getPara(), "");
    EXPECT_EQ(p.getPara(), nullptr);
    EXPECT_EQ(p.getLeftDataLen(), 1);  // only the NUL is left
}

TEST(MessageParser, RefusesBuffersThatDoNotEndWithSeparatorAndNul)
{
    struct Case {
        const char* name;
        std::vector<char> bytes;
    };
    const std::vector<Case> cases = {
        {"no NUL", {'A', ';', 'b', ';'}},
        {"no separator before NUL", {'A', ';', 'b', '\0'}},
        {"long, no separator before NUL", {'A', 'B', 'C', ';', 'd', 'e', 'f', 'g', 'h', '\0'}},
        {"only the NUL", {'\0'}},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        std::vector<char> bytes = c.bytes;
        // An empty vector's data() may or may not be null, so the empty case passes nullptr
        // explicitly to exercise the null-pointer path.
        MessageParser p(bytes.empty() ? nullptr : bytes.data(), static_cast<int>(bytes.size()));
        // A refused buffer yields null or zero from every accessor, so callers can read it without
        // checking invalidMsg first.
        EXPECT_EQ(p.invalidMsg(), 1) << c.name;
        EXPECT_EQ(p.getHeader(), nullptr) << c.name;
        EXPECT_EQ(p.getPara(), nullptr) << c.name;
        EXPECT_EQ(p.getLeftData(false), nullptr) << c.name;
        EXPECT_EQ(p.getLeftDataLen(), 0) << c.name;
    }
}

TEST(MessageParser, RawTailAfterHeaderKeepsItsSeparatorAndNul)
{
    // The buffer is 7 bytes; "N;" takes 2, which leaves the 5-byte tail "abc;" plus the NUL.
    std::vector<char> buf = withNul("N;abc;");
    MessageParser p(buf.data(), static_cast<int>(buf.size()));
    ASSERT_STREQ(p.getHeader(), "N");
    EXPECT_EQ(p.getLeftDataLen(), 5);
    // Taking the tail with true empties the parser: the remaining length drops to 0 and every
    // later read returns null.
    char* tail = p.getLeftData(true);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(std::string(tail, 5), std::string("abc;\0", 5));
    EXPECT_EQ(p.getLeftDataLen(), 0);
    EXPECT_EQ(p.getPara(), nullptr);
    EXPECT_EQ(p.getLeftData(false), nullptr);
}

TEST(MessageParser, FieldStopsAtAnEmbeddedNul)
{
    // A raw payload can hold NUL bytes; getPara does not read past them.
    std::vector<char> buf = {'N', ';', 'a', '\0', 'b', ';', '\0'};
    // The buffer still ends with ";" and a NUL, so it is accepted. The NUL after "a" comes before
    // any separator, so no field is returned and all 5 bytes after the header stay unread.
    MessageParser p(buf.data(), static_cast<int>(buf.size()));
    ASSERT_STREQ(p.getHeader(), "N");
    EXPECT_EQ(p.getPara(), nullptr);
    EXPECT_EQ(p.getLeftDataLen(), 5);
}

// The client parses datagrams on its core thread while the index-query thread parses the
// index reply: parsers built on two threads at once must not race (a ThreadSanitizer build
// reports the class's shared log id otherwise).
TEST(MessageParser, ParsersOnTwoThreadsAtOnce)
{
    auto parseMany = [] {
        int fields = 0;
        for (int i = 0; i < 2000; ++i) {
            char body[] = "Hello;a;b;";
            // sizeof includes the NUL. Each parse gives the header and then "a" and "b", so 2000
            // parses count 4000 fields per thread.
            MessageParser p(body, sizeof body);
            if (p.getHeader() != nullptr)
                while (p.getPara() != nullptr)
                    ++fields;
        }
        return fields;
    };
    int other = 0;
    std::thread t([&] { other = parseMany(); });
    int mine = parseMany();
    t.join();
    EXPECT_EQ(mine, 4000);
    EXPECT_EQ(other, 4000);
}

TEST(MessageCodec, DecodingRulesThatPeersRelyOn)
{
    // Raw encoded field on the wire -> what the parser gives back.
    struct Case {
        const char* wire;
        const char* decoded;
    };
    const Case cases[] = {
        {"x\\;y", "x;y"},
        {"x\\,y", "x,y"},
        {"x\\\\y", "x\\y"},
        {"\\;y", "\\;y"},          // a field that begins with an escape keeps it
        {"\\\\y", "\\\\y"},
        {"x\\\\\\\\y", "x\\\\\\y"},  // four backslashes inside a field decode to three
        {"plain", "plain"},
        {"a,b", "a,b"},           // the level-two separator is never split on
    };
    for (const Case& c : cases) {
        // Each wire field is placed between the header and a closing separator, so it is the only
        // field and a second getPara must return null.
        std::vector<char> buf = withNul(std::string("N;") + c.wire + ";");
        MessageParser p(buf.data(), static_cast<int>(buf.size()));
        ASSERT_STREQ(p.getHeader(), "N") << c.wire;
        EXPECT_STREQ(p.getPara(), c.decoded) << c.wire;
        EXPECT_EQ(p.getPara(), nullptr) << c.wire;
    }
}

TEST(MessageCodec, EscapedSeparatorDoesNotEndAField)
{
    // An odd run of backslashes in front of ";" protects it; an even run does not.
    std::vector<char> buf = withNul("N;a\\\\;b\\\\\\;c;");
    MessageParser p(buf.data(), static_cast<int>(buf.size()));
    ASSERT_STREQ(p.getHeader(), "N");
    // Two backslashes before ";" form an even run, so the separator ends the field and the pair
    // decodes to one backslash.
    EXPECT_STREQ(p.getPara(), "a\\");
    EXPECT_STREQ(p.getPara(), "b\\\\;c");  // a run of three loses only its first
    EXPECT_EQ(p.getPara(), nullptr);
}

TEST(MessageBuilder, GoldenBodies)
{
    {
        MessageBuilder b("Register", 2000);
        b.addPara("grp");
        b.addPara(std::string("u1"));
        b.addPara(nullptr);
        b.addPara("");
        b.addRawData(nullptr, 5);
        b.addRawData("r\0w", 3);
        // Length trace: "Register;" is 9, "grp;" 13, "u1;" 16. The null and the empty field add
        // one ";" each, giving 18. Raw data from a null pointer adds nothing, and "r\0w;" is
        // written unescaped, ending at 22.
        EXPECT_EQ(bodyOf(b), std::string("Register;grp;u1;;;r\0w;", 22));
    }
    {
        // An empty header writes neither text nor separator, so the first field starts the body; a
        // null header leaves the body empty.
        MessageBuilder b("", 2000);
        b.addPara("first");
        EXPECT_EQ(bodyOf(b), "first;");
    }
    {
        MessageBuilder b(nullptr, 2000);
        EXPECT_EQ(bodyOf(b), "");
    }
    {
        MessageBuilder b("Na;me", 2000);
        b.addPara("a;b,c\\d");
        // The header is escaped like a field: ";", "," and "\" each get a backslash in front.
        EXPECT_EQ(bodyOf(b), "Na\\;me;a\\;b\\,c\\\\d;");
    }
}

TEST(MessageBuilder, FieldWithSeparatorsAndBackslashRoundTrips)
{
    const char* field = "x;y,z\\w";
    MessageBuilder b("Msg", 2000);
    b.addPara(field);
    b.addPara("tail");
    std::vector<char> buf = withNul(bodyOf(b));
    MessageParser p(buf.data(), static_cast<int>(buf.size()));
    EXPECT_STREQ(p.getHeader(), "Msg");
    EXPECT_STREQ(p.getPara(), field);
    EXPECT_STREQ(p.getPara(), "tail");
    EXPECT_EQ(p.getPara(), nullptr);
}

TEST(MessageBuilder, FieldThatDoesNotFitLeavesAnEmptyField)
{
    MessageBuilder b("N", 10);
    b.addPara("0123456789");  // 10 bytes cannot follow "N;"
    b.addPara("ab");
    // With capacity 10, "N;" uses 2, and the field plus its ";" would need 11 more. The field is
    // dropped but its separator is still written, leaving an empty field before "ab;".
    EXPECT_EQ(bodyOf(b), "N;;ab;");
    MessageBuilder full("N", 2);
    full.addPara("x");  // neither the field nor its ";" fit
    EXPECT_EQ(bodyOf(full), "N;");
}

TEST(MessageBuilder, LongFieldUsesTheWholeCapacity)
{
    std::string big(1500, 'q');
    big[700] = ';';
    MessageBuilder b("Big", 2000);
    b.addPara(big);
    std::vector<char> buf = withNul(bodyOf(b));
    // Size trace: "Big;" is 4, the escaped ";" makes the field 1501, then the closing ";" and the
    // NUL bring the total to 1507, within the capacity of 2000.
    EXPECT_EQ(buf.size(), 4 + 1501 + 1 + 1u);
    MessageParser p(buf.data(), static_cast<int>(buf.size()));
    EXPECT_STREQ(p.getHeader(), "Big");
    EXPECT_EQ(std::string(p.getPara()), big);
}

TEST(MessageBuilder, WithoutStorageAddsNothing)
{
    MessageBuilder b("Name", 0);
    b.addPara("x");
    // Zero capacity still counts as initialized, yet even the header is not written.
    EXPECT_TRUE(b.bHasBeenInitialized());
    EXPECT_EQ(bodyOf(b), "");
}

TEST(MessageBase, HelpersOnEdgeInput)
{
    MessageBase m(';', ',');
    // The count is of the run of the character that ends just before the given index. For "a\\\;",
    // index 4 is ";" and three backslashes precede it.
    EXPECT_EQ(MessageBase::count_continuous_char(nullptr, '\\', 3), 0);
    EXPECT_EQ(MessageBase::count_continuous_char("a\\\\\\;", '\\', 4), 3);
    EXPECT_EQ(MessageBase::count_continuous_char("\\\\;", '\\', 2), 2);
    EXPECT_EQ(m.locate_char(nullptr, ';'), -1);
    EXPECT_EQ(m.locate_char("abc", ';'), -1);
    // The ";" at index 2 is escaped by one backslash, so the first unescaped ";" is found at index
    // 4.
    EXPECT_EQ(m.locate_char("a\\;b;", ';'), 4);
    char target[8] = "keep";
    EXPECT_EQ(m.add_escape("", target), nullptr);
    EXPECT_EQ(m.add_escape(nullptr, target), nullptr);
    // Null or empty input returns null and leaves the target buffer untouched.
    EXPECT_STREQ(target, "keep");
    EXPECT_EQ(m.remove_escape(nullptr), nullptr);
}

TEST(MsgParse, SplitsEndpointTexts)
{
    struct Case {
        const char* text;
        std::vector<std::string> fields;
    };
    // Empty fields between separators and at the start are kept, a trailing separator produces no
    // last empty field, and empty text yields no field.
    const Case cases[] = {
        {"10.0.0.1:4000", {"10.0.0.1", "4000"}},
        {"a::b", {"a", "", "b"}},
        {"a:b:", {"a", "b"}},
        {"nosep", {"nosep"}},
        {":x", {"", "x"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        MsgParse mp(c.text, ':', true);
        std::vector<std::string> got;
        // The cap of 10 stops the test rather than looping forever if getPara never returns null.
        for (int i = 0; i < 10; ++i) {
            char* f = mp.getPara();
            if (!f)
                break;
            got.push_back(f);
        }
        EXPECT_EQ(got, c.fields) << c.text;
    }
    MsgParse none(nullptr, ':', true);
    EXPECT_EQ(none.getPara(), nullptr);
}

TEST(MsgParse, WithoutCopyCutsTheCallersText)
{
    char text[] = "1.2.3.4:80";
    {
        MsgParse mp(text, ':', false);
        EXPECT_STREQ(mp.getPara(), "1.2.3.4");
    }
    // Without a copy, the parser writes a NUL over the caller's ":", so the array now reads only
    // the address.
    EXPECT_STREQ(text, "1.2.3.4");
    const char* kept = "5.6.7.8:90";
    MsgParse copy(kept, ':', true);
    EXPECT_STREQ(copy.getPara(), "5.6.7.8");
    EXPECT_STREQ(kept, "5.6.7.8:90");
}

TEST(CC2S, MakesKeysFromCTexts)
{
    EXPECT_EQ(CC2S("alice").Transform(), "alice");
    // A null text becomes the empty key rather than failing.
    EXPECT_EQ(CC2S(nullptr).Transform(), "");
}
