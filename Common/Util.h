// Shared plain helpers: the localized texts and the two result-code tables, in-place text
// edits, the Internet checksum, name resolution, version comparison and number parsing.
// No classes live here; the only state is the tables, the language file pointer and the
// small memories of ResolveNameToIP and IsNewerOne.
#ifndef UTIL_H
#define UTIL_H

#include <cstdio>
#include <string>
#include <vector>

class CConfigFile;

// ---------------------------------------------------------------------------------------
// Localized texts and result codes

// The language text file (texts in section "KERNEL"), created and deleted by the client;
// null means only the built-in texts exist. Read here, never owned here.
extern CConfigFile* pGUILanguageCfgFile;

// One row of a result-code table: a two-character code (NUL padded) and its text.
struct ResultCodeItem {
    char code[4];
    char text[128];
};

// Rows of glErrItem, in table order; the last is the fall-back row.
enum LoginResultRow {
    LOGIN_RC_NORMAL,
    LOGIN_RC_WRONG_PASSWD,
    LOGIN_RC_GROUP_UNAVAILABLE,
    LOGIN_RC_LOGIN_ALREADY,
    LOGIN_RC_INVALID_RESULT_CODE,
    LOGIN_RC_INVALID_VPN_IP,
    LOGIN_RC_INVALID_VPN_NETMASK,
    LOGIN_RC_INVALID_LOGIN_MSG,
    LOGIN_RC_CREATE_THREAD_FAILED,
    LOGIN_RC_TRY_OTHER,
    LOGIN_RC_UNKNOWN,
    LOGIN_RC_ROW_COUNT
};

// Rows of glErrItemOfIndexSrv, in table order; the last is the fall-back row.
enum IndexResultRow {
    INDEX_RC_NORMAL,
    INDEX_RC_WRONG_PASSWD,
    INDEX_RC_NO_SERVER,
    INDEX_RC_UNKNOWN,
    INDEX_RC_ROW_COUNT
};

// Result codes of the registration server's "AuthResult" and of the index server's reply.
// Shared without a lock: use them on the core thread or under the client lock.
extern ResultCodeItem glErrItem[LOGIN_RC_ROW_COUNT];
extern ResultCodeItem glErrItemOfIndexSrv[INDEX_RC_ROW_COUNT];

// The text of `key` in section "KERNEL" of the language file, or `def` when there is no
// language file or no key. A missing key takes `def` into the language file's memory, so a
// later call with the same key returns that first default. A null `def` counts as "".
std::string getGUILanguageStr(const char* key, const char* def);

// Gives the keyed rows of both tables their language-file texts, once per process and
// only while a language file exists. Both lookups call it first.
void InitErrItemByLanguageConfig();

// Assign to *out the text of the row whose code equals the first two characters of `code`
// (case-insensitive), or the fall-back row's text. A null `out` is left alone.
void parrseResultCode(const char* code, std::string* out);
void parrseIndexResultCode(const char* code, std::string* out);

// ---------------------------------------------------------------------------------------
// Text edits

// Replaces every occurrence of `pattern`, left to right without overlap; the search goes
// on after the inserted text. An empty pattern changes nothing.
void string_replace(std::string& text, const std::string& pattern, const std::string& replacement);

// Adds `delta` to every byte, modulo 256, in place; returns `text`.
std::string& StringAdd(std::string& text, char delta);

// Changes the ASCII letters 'A'-'Z' / 'a'-'z' in place, in every locale; every other byte
// stays. A null pointer is left alone.
void MakeLower(std::string& text);
void MakeUpper(std::string& text);
void MakeLower(char* text);
void MakeUpper(char* text);

// ---------------------------------------------------------------------------------------
// Numbers

// Reads a decimal number the way atol does (leading isspace blanks, an optional sign, the
// digits up to the first non-digit, 0 when there are none) but stops at the type's limits
// instead of overflowing: outside text can hold any number of digits.
long ParseLeadingLong(const char* text);
int ParseLeadingInt(const char* text);

// Reads a wire field of decimal digits only, from p up to the next `sep` before end; an
// empty field is 0. Returns the position behind the separator, or null (and *value left
// alone) for a missing separator, any other byte, or a number above INT_MAX.
const char* ReadDecimalField(const char* p, const char* end, char sep, int* value);

// ---------------------------------------------------------------------------------------
// Network helpers

// The Internet checksum (RFC 1071) of `count` 16-bit words as they lie in memory; 0xFFFF
// for a count of 0 or less. Callers pass whole words.
unsigned short csum(unsigned short* words, int count);

// A dotted IPv4 text for `name`. A name that does not start with a letter is returned as
// it is (the argument itself); otherwise the first IPv4 address it resolves to, or
// "0.0.0.0". The result is valid until the next call; not reentrant: the caller copies it.
const char* ResolveNameToIP(const char* name);
// The same text in a string of the caller's: safe on any thread, so two look-ups that run at
// once (an index query still finishing and the next one) never share a buffer.
std::string ResolveNameToIPText(const char* name);

// 1 for 10.0.0.0/8 without 10.0.0.0 and 10.255.255.255, 1 for 172.16.0.0/12, else 0.
// `addr` is in network byte order.
int IsIpPrivateAndValid(unsigned int addr);

// ---------------------------------------------------------------------------------------
// Versions

// Clears `out`, then appends the number of each '.'-separated part of `version`.
void BuildVerVector(std::string version, std::vector<long>& out);

// True when version `a` is newer than version `b` (missing trailing parts count as 0).
// Remembers its last inputs and answer; not reentrant.
bool IsNewerOne(std::string a, std::string b);

// ---------------------------------------------------------------------------------------
// Files

// Opens `path` for writing, truncated, readable and writable by its owner only (0600,
// also when the file already existed): for files that hold a password or a digest.
// Null when the file cannot be opened; errno tells why.
FILE* OpenOwnerOnlyFile(const char* path);

#endif
