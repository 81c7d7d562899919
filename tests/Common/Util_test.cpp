// Tests of the plain helpers: text edits, checksum, name resolution, numbers, versions and
// owner-only files.
#include "ChildProcess.h"
#include "TempDir.h"
#include "Util.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// Each row edits a copy of its text in place. The rows expect that inserted text is not searched
// again ("aaa" with "a" to "aa" gives six letters, not a loop), and that matches do not overlap
// ("aaaa" with "aa" gives "bb", two matches). An empty pattern changes nothing, and a pattern is
// matched byte for byte, so "\r" is replaced without its "\n".
TEST(Util, StringReplace)
{
    const struct {
        std::string text, pattern, replacement, expected;
    } cases[] = {
        {"a\tb\tc\t", "\t", " ", "a b c "},
        {"aaa", "a", "aa", "aaaaaa"},
        {"abcabc", "abc", "", ""},
        {"xyz", "", "!", "xyz"},
        {"aaaa", "aa", "b", "bb"},
        {"line\r\nend", "\r", " ", "line \nend"},
        {"none here", "q", "z", "none here"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        string_replace(text, c.pattern, c.replacement);
        EXPECT_EQ(text, c.expected) << "'" << c.text << "' '" << c.pattern << "'";
    }
}

// Runs every byte value from 0 to 255 through each shift, so each wrap-around case occurs once.
TEST(Util, StringAddShiftsEveryByteAndBack)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    for (char delta : {static_cast<char>(1), static_cast<char>(3), static_cast<char>(-7), static_cast<char>(127)}) {
        std::string text = all;
        EXPECT_EQ(&StringAdd(text, delta), &text);
        // StringAdd must wrap each byte modulo 256: for delta 3 the last byte 255 becomes 258 -
        // 256 = 2, and for -7 it becomes 248.
        EXPECT_EQ(static_cast<unsigned char>(text[255]), static_cast<unsigned char>(255 + delta));
        // Adding the negated shift restores all 256 bytes; each delta here, 127 included, has a
        // negation that still fits in a char.
        StringAdd(text, static_cast<char>(-delta));
        EXPECT_EQ(text, all) << int(delta);
    }
}

// Only ASCII letters may change, so the byte 0xC4 stays. The third row puts the neighbours of A-Z
// and a-z (@ [ ` {) next to the end letters, so an off-by-one range test would show. Both the
// char* and the std::string forms are checked on each row.
TEST(Util, CaseConversion)
{
    const struct {
        const char* text;
        const char* lower;
        const char* upper;
    } rows[] = {
        {"ABC-1 xY\xC4", "abc-1 xy\xC4", "ABC-1 XY\xC4"},
        {"Peer-A", "peer-a", "PEER-A"},
        // The bytes on either side of both letter ranges, and the letters at their ends.
        {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},
        {"", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // A writable copy including the terminating NUL, since the char* forms change the text in
        // place and the row's literal is read-only.
        std::vector<char> lower(row.text, row.text + strlen(row.text) + 1);
        std::vector<char> upper = lower;
        MakeLower(lower.data());
        EXPECT_STREQ(lower.data(), row.lower);
        MakeUpper(upper.data());
        EXPECT_STREQ(upper.data(), row.upper);
        std::string s = row.text;
        MakeLower(s);
        EXPECT_EQ(s, row.lower);
        s = row.text;
        MakeUpper(s);
        EXPECT_EQ(s, row.upper);
    }
    // The casts select the char* overloads; these two calls pass only if a null pointer is
    // accepted without being read.
    MakeLower(static_cast<char*>(nullptr));
    MakeUpper(static_cast<char*>(nullptr));
}

// The windowed program runs under the user's LC_CTYPE. Under a Turkish one the C library
// keeps "I" and "i" (UTF-8) or turns them into the dotless and dotted letters (ISO-8859-9);
// names, their look-ups and the route identifier must still be the console's.
TEST(Util, CaseConversionIgnoresTheLocale)
{
    // The test builds its own Turkish locale rather than depending on an installed one, so it
    // needs the localedef tool and the locale source; without either it is skipped, not failed.
    if (std::system("command -v localedef >/dev/null 2>&1") != 0 ||
        access("/usr/share/i18n/locales/tr_TR", R_OK) != 0)
        GTEST_SKIP() << "needs localedef (libc-bin) and the tr_TR locale source (/usr/share/i18n of "
                        "the locales package) to build a Turkish locale";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The destructor runs on every way out of the test, skips and failed assertions included, so
    // later tests in this process go on under the C locale and without LOCPATH.
    struct Restore {
        ~Restore()
        {
            setlocale(LC_CTYPE, "C");
            unsetenv("LOCPATH");
        }
    } restore;
    // LOCPATH makes the C library look up locales in the temporary directory, where localedef
    // writes them below.
    setenv("LOCPATH", dir.path().c_str(), 1);
    for (const char* charmap : {"UTF-8", "ISO-8859-9"}) {
        const std::string name = std::string("tr_TR.") + charmap;
        // localedef's warnings give a non-zero status with a usable locale: setlocale decides.
        std::string build = "localedef -i tr_TR -f " + std::string(charmap) + " '" + dir.path() + "/" + name +
                            "' >/dev/null 2>&1";
        (void)std::system(build.c_str());
        if (setlocale(LC_CTYPE, name.c_str()) == nullptr)
            GTEST_SKIP() << "localedef could not build " << name;
        // Guards against a locale that loaded but maps 'i' like the C locale; the checks below
        // would then prove nothing.
        ASSERT_NE(toupper('i'), 'I') << name << " is no Turkish locale";

        // Only ASCII letters change; the high byte at the end is left as it is, whatever the
        // locale says of it.
        char lower[] = "IVAN Peer-\xC7";
        MakeLower(lower);
        EXPECT_STREQ(lower, "ivan peer-\xC7") << name;
        char upper[] = "lanweave-vnic \xE7";
        MakeUpper(upper);
        EXPECT_STREQ(upper, "LANWEAVE-VNIC \xE7") << name;
        std::string id = "lanweave-vnic";
        MakeUpper(id);
        EXPECT_EQ(id, "LANWEAVE-VNIC") << name;
        std::string user = "IVAN";
        MakeLower(user);
        EXPECT_EQ(user, "ivan") << name;
    }
}

// The header's ten 16-bit words are copied out with memcpy so they keep network byte order. csum's
// result comes back in that same order, hence ntohs before the comparison with 0xb861.
TEST(Util, ChecksumOfAnIPv4HeaderResumsToZero)
{
    // 192.168.0.1 -> 192.168.0.199, UDP, TTL 64, checksum field zero.
    unsigned char header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    unsigned short words[10];
    memcpy(words, header, sizeof header);
    unsigned short sum = csum(words, 10);
    EXPECT_EQ(ntohs(sum), 0xb861);
    // Storing the sum in word 5, the checksum field at bytes 10 and 11, gives a valid header. Its
    // ones' complement sum folds to 0xFFFF and so complements to 0.
    memcpy(&words[5], &sum, 2);
    EXPECT_EQ(csum(words, 10), 0);

    // No words, or a negative count, sum to 0 and complement to 0xFFFF.
    EXPECT_EQ(csum(words, 0), 0xFFFF);
    EXPECT_EQ(csum(words, -3), 0xFFFF);
    // Carries are folded back in, twice.
    std::vector<unsigned short> ones(70000, 0xFFFF);
    EXPECT_EQ(csum(ones.data(), static_cast<int>(ones.size())), 0);
    // 0xFFFF + 0x0001 = 0x10000; folding the carry gives 0x0000 + 1 = 0x0001, whose complement is
    // 0xFFFE.
    unsigned short two[2] = {0xFFFF, 0x0001};
    EXPECT_EQ(csum(two, 2), static_cast<unsigned short>(~0x0001));
}

TEST(Util, PrivateAddressTest)
{
    const struct {
        const char* addr;
        int expected;
    } cases[] = {
        {"10.0.0.0", 0},      {"10.255.255.255", 0}, {"10.0.0.1", 1},   {"10.200.3.4", 1},
        {"172.16.0.0", 1},    {"172.31.255.255", 1}, {"172.15.255.255", 0}, {"172.32.0.1", 0},
        {"192.168.1.1", 0},   {"8.8.8.8", 0},        {"0.0.0.0", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsIpPrivateAndValid(inet_addr(c.addr)), c.expected) << c.addr;
}

// EXPECT_EQ on two const char* compares addresses. The first two checks therefore require a dotted
// address and a name starting with '-' to come back as the very pointer passed in. An empty or
// null name yields the text 0.0.0.0.
TEST(Util, ResolveNameToIP)
{
    const char* dotted = "10.1.2.3";
    EXPECT_EQ(ResolveNameToIP(dotted), dotted);
    const char* odd = "-name";
    EXPECT_EQ(ResolveNameToIP(odd), odd);
    EXPECT_STREQ(ResolveNameToIP(""), "0.0.0.0");
    EXPECT_STREQ(ResolveNameToIP(nullptr), "0.0.0.0");
    EXPECT_STREQ(ResolveNameToIP("localhost"), "127.0.0.1");
}

// A name under .invalid never resolves, and inside a namespace without a network the look-up fails
// without sending a query; the result must then be 0.0.0.0. The lambda copies the returned text
// into a std::string before returning.
TEST(Util, ResolveNameToIPOfAnUnknownNameIsZero)
{
    if (!CanMakeNetworkNamespaces())
        GTEST_SKIP() << "needs root: the failing look-up runs in a namespace without a network, "
                        "so that no query leaves the machine";
    std::string got = RunInNewNetworkNamespace([] { return std::string(ResolveNameToIP("no-such-host.invalid")); });
    EXPECT_EQ(got, "0.0.0.0");
}

// The rows expect strtol-like reading: leading white space, one optional sign, and digits up to
// the first other character. No digit gives 0, and overflow clamps to LONG_MAX or LONG_MIN, with
// the exact limits themselves kept.
TEST(Util, LeadingNumbers)
{
    const struct {
        const char* text;
        long expected;
    } cases[] = {
        {"0", 0},        {"17", 17},      {" \t\n-42x", -42},  {"+8", 8}, {"", 0},  {"x1", 0},
        {"--1", 0},      {"1.5", 1},      {"99999999999999999999999", LONG_MAX},
        {"-99999999999999999999999", LONG_MIN}, {"9223372036854775807", LONG_MAX},
        {"-9223372036854775808", LONG_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseLeadingLong(c.text), c.expected) << c.text;
    EXPECT_EQ(ParseLeadingLong(nullptr), 0);
    // The int form clamps to the int range, so 3000000000 becomes INT_MAX.
    EXPECT_EQ(ParseLeadingInt("3000000000"), INT_MAX);
    EXPECT_EQ(ParseLeadingInt("-3000000000"), INT_MIN);
    EXPECT_EQ(ParseLeadingInt(" 65535 "), 65535);
}

// ReadDecimalField accepts only plain digits, possibly none, up to the separator, and returns the
// position just behind it: "0042;rest" gives 42 and offset 5, where "rest" begins. Signs, spaces,
// a missing separator and values above INT_MAX are refused.
TEST(Util, StrictDecimalFields)
{
    struct Case {
        const char* text;  // read up to its end
        int rc;            // offset behind the separator, or -1 for refused
        int value;
    };
    const Case cases[] = {
        {"123;", 4, 123},          {";", 1, 0},        {"0042;rest", 5, 42},
        {"2147483647;", 11, INT_MAX}, {"2147483648;", -1, 0}, {"99999999999999999999;", -1, 0},
        {"12", -1, 0},             {"1 2;", -1, 0},    {"+1;", -1, 0},
        {"-1;", -1, 0},
    };
    for (const Case& c : cases) {
        // No accepted row yields -7, so a refused field that still wrote the value would show.
        int value = -7;
        const char* end = c.text + std::strlen(c.text);
        const char* behind = ReadDecimalField(c.text, end, ';', &value);
        if (c.rc < 0) {
            EXPECT_EQ(behind, nullptr) << c.text;
            EXPECT_EQ(value, -7) << c.text;
        } else {
            EXPECT_EQ(behind, c.text + c.rc) << c.text;
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    // The separator must lie before end, even when the text goes on behind it.
    int value = 0;
    const char* text = "12;";
    // end is text + 2, so the ';' at offset 2 lies outside the range and the field is refused.
    EXPECT_EQ(ReadDecimalField(text, text + 2, ';', &value), nullptr);
    EXPECT_EQ(ReadDecimalField(nullptr, nullptr, ';', &value), nullptr);
}

// Each dot-separated part becomes its leading number, or 0 when it is empty or starts with no
// digit ("3..4" gives 3, 0, 4; "1." gives 1, 0). An overflowing part clamps to LONG_MAX.
TEST(Util, VersionVectors)
{
    const struct {
        const char* text;
        std::vector<long> expected;
    } cases[] = {
        {"3.4.0", {3, 4, 0}}, {"3..4", {3, 0, 4}}, {"", {0}}, {"v1.2", {0, 2}}, {"1.", {1, 0}},
        {"10", {10}},         {"1.99999999999999999999999", {1, LONG_MAX}},
    };
    // out starts with stale entries and is reused across rows, so each call must replace the
    // vector's contents, not append to them.
    std::vector<long> out = {7, 7};
    for (const auto& c : cases) {
        BuildVerVector(c.text, out);
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

// The rows expect a part-by-part numeric comparison in which missing parts count as 0. "3.10"
// beats "3.9" because 10 > 9, "3.4.0" ties with "3.4", and "1.23" beats "" because the empty text
// reads as 0.
TEST(Util, IsNewerOne)
{
    const struct {
        const char* a;
        const char* b;
        bool expected;
    } cases[] = {
        {"3.4.1", "3.4", true}, {"3.4.0", "3.4", false}, {"3.10", "3.9", true}, {"2.9.9", "3", false},
        {"3.4", "3.4", false},  {"3", "2.99", true},     {"1.0", "1.0.1", false},
        // Asked twice in a row and then with the same letters split elsewhere: the memory
        // of the last call must not answer for other inputs.
        {"2", "10", false},     {"2", "10", false},      {"21", "0", true},    {"2", "10", false},
        {"1.2", "3", false},    {"1.", "23", false},     {"1.23", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsNewerOne(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// A new file and an existing one with mode 0644 must both end up with mode 0600, and the existing
// file's old text must be gone.
TEST(Util, OwnerOnlyFiles)
{
    TempDir dir;
    auto modeOf = [](const std::string& path) {
        struct stat st;
        // The mask keeps the permission, set-id and sticky bits; 0xFFFF on a failed stat matches
        // no expected mode.
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
    };

    std::string fresh = dir.path() + "/fresh.conf";
    FILE* f = OpenOwnerOnlyFile(fresh.c_str());
    ASSERT_NE(f, nullptr);
    fputs("passwd=secret\n", f);
    fclose(f);
    EXPECT_EQ(modeOf(fresh), 0600u);

    std::string existing = dir.write("old.conf", "a long old text\n");
    chmod(existing.c_str(), 0644);
    f = OpenOwnerOnlyFile(existing.c_str());
    ASSERT_NE(f, nullptr);
    fputs("x\n", f);
    fclose(f);
    EXPECT_EQ(modeOf(existing), 0600u);
    std::ifstream in(existing);
    // Reading back exactly "x\n" shows the file was truncated, not overwritten from its start.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x\n");

    EXPECT_EQ(OpenOwnerOnlyFile((dir.path() + "/no/such/dir/f").c_str()), nullptr);
    EXPECT_EQ(OpenOwnerOnlyFile(nullptr), nullptr);
}
