// The text codec of control messages: escaping, the in-place parser, the body builder and
// the two small splitting helpers.
#include "MessageCodec.h"

#include "CBiDirectionString.h"
#include "PLShmLogManager.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

unsigned char MessageParser::m_logID = 255;

MessageBase::MessageBase(char sep1, char sep2)
    : m_cEscape('\\'), LevelOneSeperator(sep1), m_cLevelTwoSeperator(sep2), MsgEndFlag('\0'),
      m_pData(nullptr), m_iDataLen(0)
{
    // The buffer is zeroed, but add_escape only checks the first three entries: the escape
    // character and the two separators.
    std::memset(m_escapeSet, 0, sizeof(m_escapeSet));
    m_escapeSet[0] = m_cEscape;
    m_escapeSet[1] = sep1;
    m_escapeSet[2] = sep2;
}

int MessageBase::invalidMsg() const { return (m_pData == nullptr || m_iDataLen == 0) ? 1 : 0; }

int MessageBase::count_continuous_char(const char* text, char c, int pos)
{
    if (!text)
        return 0;
    int n = 0;
    // This counts backwards from pos - 1 and stops at the first different byte. For example, text
    // "ab\\\\;" with c '\\' and pos 4 gives 2.
    for (int i = pos - 1; i >= 0 && text[i] == c; --i)
        ++n;
    return n;
}

int MessageBase::locate_char(const char* text, char c) const
{
    if (!text)
        return -1;
    // One forward scan: the run of escape characters is counted as we go, so that a
    // separator's escapes are known without walking back.
    int run = 0;
    for (int i = 0; text[i] != '\0'; ++i) {
        // Trace "a\\;b;" with c ';'. Index 1 makes run 1, so the ';' at index 2 is skipped and run
        // goes back to 0. The ';' at index 4 is returned.
        if (text[i] == c && run % 2 == 0)
            return i;
        run = (text[i] == m_cEscape) ? run + 1 : 0;
    }
    return -1;
}

char* MessageBase::add_escape(const char* text, char* target) const
{
    if (!text || !*text || !target)
        return nullptr;
    char* out = target;
    for (const char* p = text; *p; ++p) {
        // Each of the three special bytes gets one escape in front. "a;b" becomes "a\\;b", so the
        // worst case is 2 x length + 1 bytes.
        if (*p == m_escapeSet[0] || *p == m_escapeSet[1] || *p == m_escapeSet[2])
            *out++ = m_cEscape;
        *out++ = *p;
    }
    *out = '\0';
    return target;
}

char* MessageBase::remove_escape(char* field) const
{
    if (!field)
        return nullptr;
    // Writing never overtakes reading, so the field is rewritten in place.
    char* out = field;
    for (int i = 0; field[i] != '\0'; ++i) {
        // Trace "a\\;b". The backslash at index 1 starts a run that is not at the field's start,
        // so it is dropped and the result is "a;b". In "\\;b" the run starts the field, so it is
        // kept.
        bool firstOfRun = field[i] == m_cEscape && (i == 0 || field[i - 1] != m_cEscape);
        bool runBeginsField = firstOfRun && i == 0;
        if (firstOfRun && !runBeginsField)
            continue;
        *out++ = field[i];
    }
    *out = '\0';
    return field;
}

MessageParser::MessageParser(char* data, int len, char sep1, char sep2)
    : MessageBase(sep1, sep2), m_iPos(0)
{
    // Parsers are built on the core thread and on the index-query thread at the same time,
    // so the shared id is read and written atomically.
    if (__atomic_load_n(&m_logID, __ATOMIC_RELAXED) == 255)
        __atomic_store_n(&m_logID, IPLLOGManager::getInst()->createLog("MsgParser", 0), __ATOMIC_RELAXED);
    // A refused buffer leaves m_pData null. invalidMsg then answers 1, and every getter answers
    // null.
    if (invalidBuf(data, len) == 0) {
        m_pData = data;
        m_iDataLen = len;
    }
}

int MessageParser::invalidBuf(const char* data, int len) const
{
    if (!data || len < 2)
        return 1;
    if (data[len - 1] != MsgEndFlag) {
        printf("dataBuf[datalen-1]!=MsgEndFlag, dataBuf[datalen-1]=%c\n", data[len - 1]);
        return 1;
    }
    if (data[len - 2] != LevelOneSeperator) {
        // The diagnostic reads the bytes from len - 5 to len - 2, so it is printed only when they
        // all lie inside the buffer.
        if (len > 8) {
            const unsigned char* u = reinterpret_cast<const unsigned char*>(data);
            printf("dataBuf[datalen-2]!=LevelOneSeperator, datalen=%d, %.2X(%c) %.2X(%c) %.2X(%c) "
                   "%.2X(%c)\n",
                   len, u[len - 5], u[len - 5], u[len - 4], u[len - 4], u[len - 3], u[len - 3],
                   u[len - 2], u[len - 2]);
        }
        return 1;
    }
    return 0;
}

char* MessageParser::getHeader()
{
    if (invalidMsg())
        return nullptr;
    int i = locate_char(m_pData, LevelOneSeperator);
    if (i < 0)
        return nullptr;
    // For "LOGIN;u;\0" with len 9, the separator is at index 5, so the name becomes "LOGIN" and
    // the position moves to 6.
    m_pData[i] = '\0';
    m_iPos = i + 1;
    return remove_escape(m_pData);
}

char* MessageParser::getPara()
{
    // A position of len - 1 or more leaves only the final NUL. Continuing the example, "u" moves
    // the position to 8, and the next call answers null.
    if (invalidMsg() || m_iPos >= m_iDataLen - 1)
        return nullptr;
    char* field = m_pData + m_iPos;
    int i = locate_char(field, LevelOneSeperator);
    if (i < 0)
        return nullptr;
    field[i] = '\0';
    m_iPos += i + 1;
    return remove_escape(field);
}

char* MessageParser::getLeftData(bool toEnd)
{
    if (invalidMsg() || m_iPos >= m_iDataLen)
        return nullptr;
    char* tail = m_pData + m_iPos;
    // With the position at len, later getPara and getLeftData calls answer null.
    if (toEnd)
        m_iPos = m_iDataLen;
    return tail;
}

// In the example, at position 6 this gives 3, for "u;\0".
int MessageParser::getLeftDataLen() const { return m_iDataLen - m_iPos; }

namespace {
// The body handed out by a builder whose allocation failed.
CBiDirectionString& tmpUselessObj()
{
    // A single body shared by every builder whose allocation failed. It is built on first use with
    // capacity 2000.
    static CBiDirectionString obj(2000);
    return obj;
}
}  // namespace

MessageBuilder::MessageBuilder(const char* name, int capacity) : MessageBase(';', ',')
{
    m_pBody = new (std::nothrow) CBiDirectionString(capacity);
    if (!m_pBody) {
        printf("Allocate buffer for CBiDirectionString object failed in MessageBuilder::MessageBuilder\n");
        return;
    }
    if (name && *name)
        addPara(name);
}

MessageBuilder::~MessageBuilder() { delete m_pBody; }

void MessageBuilder::addPara(const char* text)
{
    if (!m_pBody)
        return;
    if (text && *text) {
        // This size matches add_escape's worst case. A 300-byte text needs 601 bytes, so it goes
        // to the heap scratch area.
        size_t need = 2 * std::strlen(text) + 1;
        // Most fields are short; only long ones pay for a heap scratch area.
        char small[512];
        std::vector<char> large;
        char* scratch = small;
        if (need > sizeof(small)) {
            large.resize(need);
            scratch = large.data();
        }
        add_escape(text, scratch);
        m_pBody->push_back(scratch);
    }
    // The separator is appended even for an empty text, so field positions stay aligned for the
    // receiver.
    m_pBody->push_back(LevelOneSeperator);
}

void MessageBuilder::addPara(const std::string& text) { addPara(text.c_str()); }

void MessageBuilder::addRawData(const char* data, int len)
{
    if (!data || !m_pBody || len < 0)
        return;
    // When len is 0, only the separator is appended.
    if (len > 0)
        m_pBody->push_back(data, len);
    m_pBody->push_back(LevelOneSeperator);
}

CBiDirectionString& MessageBuilder::getMessageString()
{
    if (m_pBody)
        return *m_pBody;
    CBiDirectionString& fallback = tmpUselessObj();
    // It is cleared because an earlier holder may have written into it.
    fallback.ClearData();
    return fallback;
}

MsgParse::MsgParse(const char* text, char sep, bool copy)
    : m_pText(nullptr), m_iLen(0), m_cSep(sep), m_iPos(0), m_bCopy(false)
{
    if (!text || !*text)
        return;
    m_iLen = static_cast<int>(std::strlen(text));
    if (copy) {
        // The copy is owned here, and the destructor frees it only when m_bCopy is set.
        m_pText = new char[m_iLen + 1];
        std::memcpy(m_pText, text, m_iLen + 1);
        m_bCopy = true;
    } else {
        m_pText = const_cast<char*>(text);
    }
}

MsgParse::~MsgParse()
{
    if (m_bCopy)
        delete[] m_pText;
}

char* MsgParse::getPara()
{
    if (!m_pText || m_iPos >= m_iLen)
        return nullptr;
    char* field = m_pText + m_iPos;
    char* end = static_cast<char*>(std::memchr(field, m_cSep, m_iLen - m_iPos));
    if (end) {
        *end = '\0';
        m_iPos = static_cast<int>(end - m_pText) + 1;
    } else {
        m_iPos = m_iLen;
    }
    return field;
}
