// Shared plain helpers: localized texts, result-code tables, text edits, checksum, name
// resolution, version comparison and number parsing. No protocol logic lives here.
#include "Util.h"

#include "CConfigFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

// Stays null until the client loads a language file; getGUILanguageStr and
// InitErrItemByLanguageConfig both check it before use.
CConfigFile* pGUILanguageCfgFile = nullptr;

// The built-in Chinese texts are kept as their GBK bytes: that is what the servers' users
// have always been shown, and the bytes are printed unchanged.
#define GBK_WRONG_PASSWD "\xC3\xDC\xC2\xEB\xB4\xED\xCE\xF3"              // 密码错误
#define GBK_GROUP_UNAVAILABLE "\xD7\xE9\xC3\xFB\xCE\xB4\xBF\xAA\xCD\xA8" // 组名未开通
#define GBK_NORMAL "\xD5\xFD\xB3\xA3"                                    // 正常
#define GBK_WRONG_USER_OR_PASSWD \
    "\xD3\xC3\xBB\xA7\xC3\xFB\xBB\xF2\xC3\xDC\xC2\xEB\xB4\xED\xCE\xF3!"  // 用户名或密码错误!
#define GBK_NO_SERVER                                                       \
    "\xC4\xFA\xCB\xF9\xD4\xDA\xB5\xC4\xD7\xE9\xC3\xBB\xD3\xD0\xBF\xC9\xD3\xC3" \
    "\xB7\xFE\xCE\xF1\xC6\xF7!" // 您所在的组没有可用服务器!

// The rows follow LoginResultRow. A lookup compares only the first two characters of the code, and
// any code not listed gets the last row, "99".
ResultCodeItem glErrItem[LOGIN_RC_ROW_COUNT] = {
    {"00", "Normal"},
    {"01", GBK_WRONG_PASSWD},
    {"02", GBK_GROUP_UNAVAILABLE},
    {"50", "User Login Already"},
    {"51", "The login server return invalid login result code."},
    {"52", "The login server return invalid VPN IP address."},
    {"53", "The login server return invalid VPN netmask."},
    {"54", "Invalid login message;"},
    {"55", "Create login thread failed;"},
    {"56", "Your group is not allowed in this server, try other;"},
    {"99", "Unknow error"},
};

// The rows follow IndexResultRow; as in glErrItem, the last row is the fall-back.
ResultCodeItem glErrItemOfIndexSrv[INDEX_RC_ROW_COUNT] = {
    {"00", GBK_NORMAL},
    {"01", GBK_WRONG_USER_OR_PASSWD},
    {"02", GBK_NO_SERVER},
    {"99", "Unknow error"},
};

namespace {

// Set once the tables have taken their texts from a language file; never cleared.
int InitErrItemByLanguageDone = 0;

// The rows that a language file may override, in the order they are applied.
struct LanguageOverride {
    ResultCodeItem* row;
    const char* key;
    const char* def;
};

// Each listed row takes the text of its key, or the English default when the key is missing. Both
// tables use ErrorMsgWrongPasswd and ErrorMsgUnknownError, so one language entry sets a row in
// each table. Rows not listed keep their built-in texts.
const LanguageOverride kLanguageOverrides[] = {
    {&glErrItem[LOGIN_RC_WRONG_PASSWD], "ErrorMsgWrongPasswd", "Wrong username or password!"},
    {&glErrItem[LOGIN_RC_GROUP_UNAVAILABLE], "ErrorMsgGroupUnavailable", "Group is unavailable now!"},
    {&glErrItem[LOGIN_RC_UNKNOWN], "ErrorMsgUnknownError", "Unknow error!"},
    {&glErrItemOfIndexSrv[INDEX_RC_WRONG_PASSWD], "ErrorMsgWrongPasswd", "Wrong username or password!"},
    {&glErrItemOfIndexSrv[INDEX_RC_NO_SERVER], "ErrorMsgNoAvailableServer",
     "No available server for your group!"},
    {&glErrItemOfIndexSrv[INDEX_RC_UNKNOWN], "ErrorMsgUnknownError", "Unknow error!"},
};

void lookUpResultCode(const ResultCodeItem* table, int rows, const char* code, std::string* out)
{
    // The language texts are applied before any lookup, even when out is null.
    InitErrItemByLanguageConfig();
    if (out == nullptr)
        return;
    // The fall-back is the last row, so rows must be at least 1; a null code skips the search and
    // lands here.
    const ResultCodeItem* hit = &table[rows - 1];
    if (code != nullptr) {
        for (int i = 0; i < rows; ++i) {
            // Only two characters are compared, case-insensitively: "01xyz" hits row "01". A
            // one-character code such as "0" differs from "00" at the second character, so it gets
            // the fall-back.
            if (strncasecmp(table[i].code, code, 2) == 0) {
                hit = &table[i];
                break;
            }
        }
    }
    *out = hit->text;
}

// Accumulates decimal digits with saturation at [lo, hi]; the atol prefix rule otherwise.
long parseLeading(const char* text, long lo, long hi)
{
    if (text == nullptr)
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // The characters are read as unsigned char, so bytes above 127 are never handed to isspace or
    // isdigit as negative values.
    while (isspace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    long value = 0;
    for (; isdigit(*p); ++p) {
        int digit = *p - '0';
        // A negative number is built as a negative value, so the lowest limit can be reached. With
        // INT_MIN and a last digit 8, (lo+8)/10 is -214748364, so -214748364 becomes -2147483648
        // exactly; one more digit saturates it to lo.
        if (negative) {
            value = (value < (lo + digit) / 10) ? lo : value * 10 - digit;
        } else {
            // The test runs before multiplying, so nothing overflows. For "2147483648" under int
            // limits, 214748364 is compared with (2147483647-8)/10 = 214748363 and saturates to
            // hi. Once the value sits at hi, further digits keep it at hi.
            value = (value > (hi - digit) / 10) ? hi : value * 10 + digit;
        }
    }
    return value;
}

} // namespace

std::string getGUILanguageStr(const char* key, const char* def)
{
    if (def == nullptr)
        def = "";
    // An empty key is never looked up; def comes back unchanged.
    if (pGUILanguageCfgFile == nullptr || key == nullptr || *key == '\0')
        return def;
    return pGUILanguageCfgFile->getStringConfValue(key, def, "KERNEL");
}

void InitErrItemByLanguageConfig()
{
    // Without a language file the call returns before setting the flag, so a file loaded later is
    // still applied on the next lookup.
    if (InitErrItemByLanguageDone || pGUILanguageCfgFile == nullptr)
        return;
    for (const LanguageOverride& o : kLanguageOverrides) {
        std::string text = getGUILanguageStr(o.key, o.def);
        // At most 127 bytes are copied and then terminated, so a longer language text is cut
        // short.
        size_t n = text.copy(o.row->text, sizeof o.row->text - 1);
        o.row->text[n] = '\0';
    }
    InitErrItemByLanguageDone = 1;
}

void parrseResultCode(const char* code, std::string* out)
{
    lookUpResultCode(glErrItem, LOGIN_RC_ROW_COUNT, code, out);
}

void parrseIndexResultCode(const char* code, std::string* out)
{
    lookUpResultCode(glErrItemOfIndexSrv, INDEX_RC_ROW_COUNT, code, out);
}

void string_replace(std::string& text, const std::string& pattern, const std::string& replacement)
{
    if (pattern.empty())
        return;
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again: "a" to "aa" on "aa" gives "aaaa".
    for (size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + replacement.size())) {
        text.replace(at, pattern.size(), replacement);
    }
}

std::string& StringAdd(std::string& text, char delta)
{
    // Each byte wraps modulo 256: a delta of -1 turns "b" into "a", and a byte 0xFF plus 1 becomes
    // 0x00.
    for (char& c : text)
        c = static_cast<char>(static_cast<unsigned char>(c) + static_cast<unsigned char>(delta));
    return text;
}

namespace {

// ASCII letters only, whatever the locale: the windowed program runs under the user's
// LC_CTYPE, and a Turkish one would keep "I" and "i" as they are (or turn them into
// single-byte dotless and dotted letters), so names and the route identifier would differ
// from the console's.
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void MakeLower(std::string& text)
{
    for (char& c : text)
        c = asciiLower(c);
}

void MakeUpper(std::string& text)
{
    for (char& c : text)
        c = asciiUpper(c);
}

void MakeLower(char* text)
{
    // The null test sits in the loop condition, so a null pointer returns at once.
    for (; text != nullptr && *text != '\0'; ++text)
        *text = asciiLower(*text);
}

void MakeUpper(char* text)
{
    for (; text != nullptr && *text != '\0'; ++text)
        *text = asciiUpper(*text);
}

long ParseLeadingLong(const char* text)
{
    return parseLeading(text, LONG_MIN, LONG_MAX);
}

int ParseLeadingInt(const char* text)
{
    // The limits are int's, so the cast never changes the value.
    return static_cast<int>(parseLeading(text, INT_MIN, INT_MAX));
}

const char* ReadDecimalField(const char* p, const char* end, char sep, int* value)
{
    if (p == nullptr || end == nullptr || value == nullptr)
        return nullptr;
    long long v = 0;
    // The value is kept in a long long and checked after each digit, so a long run of digits fails
    // on the digit that passes INT_MAX instead of wrapping.
    for (; p < end && *p != sep; ++p) {
        if (*p < '0' || *p > '9')
            return nullptr;
        v = v * 10 + (*p - '0');
        if (v > INT_MAX)
            return nullptr;
    }
    // Running into end without finding sep fails even after valid digits: "12" with no separator
    // gives null, while "12," gives 12 and the position after the comma.
    if (p >= end)
        return nullptr;
    *value = static_cast<int>(v);
    return p + 1;
}

unsigned short csum(unsigned short* words, int count)
{
    uint64_t sum = 0;
    for (int i = 0; i < count; ++i)
        sum += words[i];
    // The carries are folded back into the low 16 bits. Example: words 0xFFFF and 0xFFFF sum to
    // 0x1FFFE, which folds to 0x1 + 0xFFFE = 0xFFFF, and its complement gives 0x0000.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += (sum >> 16);
    return static_cast<unsigned short>(~sum & 0xFFFF);
}

std::string ResolveNameToIPText(const char* name)
{
    if (name == nullptr || *name == '\0')
        return "0.0.0.0";
    if (!isalpha(static_cast<unsigned char>(*name)))
        return name;

    std::string resolved = "0.0.0.0";
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Only IPv4 is asked for, so the first answer's address can be read as a sockaddr_in.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &answer) == 0 && answer != nullptr) {
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(answer->ai_addr);
        char dotted[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &sin->sin_addr, dotted, sizeof dotted) != nullptr)
            resolved = dotted;
    }
    // The answer list is freed whenever one was returned, also when inet_ntop failed.
    if (answer != nullptr)
        freeaddrinfo(answer);
    return resolved;
}

const char* ResolveNameToIP(const char* name)
{
    // 20 bytes hold any dotted IPv4 text (at most 15 characters plus the NUL).
    static char resolved[20];
    // This is the same early test as in ResolveNameToIPText, but it returns the caller's own
    // pointer rather than a copy.
    if (name != nullptr && *name != '\0' && !isalpha(static_cast<unsigned char>(*name)))
        return name;
    snprintf(resolved, sizeof resolved, "%s", ResolveNameToIPText(name).c_str());
    return resolved;
}

int IsIpPrivateAndValid(unsigned int addr)
{
    uint32_t host = ntohl(addr);
    if ((host & 0xFF000000u) == 0x0A000000u)
        return (host != 0x0A000000u && host != 0x0AFFFFFFu) ? 1 : 0;
    if ((host & 0xFFF00000u) == 0xAC100000u)
        return 1;
    return 0;
}

void BuildVerVector(std::string version, std::vector<long>& out)
{
    out.clear();
    size_t start = 0;
    for (;;) {
        size_t dot = version.find('.', start);
        // Each part is read with ParseLeadingLong: "1.2b.x" gives 1, 2, 0, "1..3" gives 1, 0, 3,
        // and an empty version gives a single 0.
        std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        out.push_back(ParseLeadingLong(part.c_str()));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
}

bool IsNewerOne(std::string a, std::string b)
{
    // The memory of the last call. The key carries the length of `a`, so that ("2", "10")
    // and ("21", "0") are told apart.
    static std::string lastInputs;
    static int lastAnswer = -1;

    std::string inputs = std::to_string(a.size()) + ":" + a + b;
    // -1 means no answer has been stored yet, so the first call always computes.
    if (lastAnswer != -1 && inputs == lastInputs)
        return lastAnswer == 1;

    std::vector<long> va, vb;
    BuildVerVector(a, va);
    BuildVerVector(b, vb);
    if (va.size() < vb.size())
        va.resize(vb.size(), 0);
    if (vb.size() < va.size())
        vb.resize(va.size(), 0);
    int answer = 0;
    for (size_t i = 0; i < va.size(); ++i) {
        if (va[i] != vb[i]) {
            answer = va[i] > vb[i] ? 1 : 0;
            break;
        }
    }
    lastInputs = inputs;
    lastAnswer = answer;
    return answer == 1;
}

FILE* OpenOwnerOnlyFile(const char* path)
{
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    // The 0600 mode given to open applies only when it creates the file.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return nullptr;
    // open() keeps the mode of a file that already existed.
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        // errno is saved before close, which may change it, so the caller sees why fchmod failed.
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    // On success the FILE owns fd, and fclose closes it; on failure the descriptor is closed here.
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}
