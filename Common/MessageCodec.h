// The text codec of control messages: a body is the message name and its fields, each
// followed by ";", with backslash escapes. It reads and writes bodies only; framing into
// datagrams is the message socket's job.
#ifndef MESSAGECODEC_H
#define MESSAGECODEC_H

#include <string>

class CBiDirectionString;

// The codec characters and the escape helpers shared by the parser and the builder.
//
// Escaping: the escape character (backslash), the level-one and the level-two separator
// each get a backslash in front. Unescaping removes the first backslash of every run of
// backslashes except a run that begins the field. That rule is lossy (a field that begins
// with an escaped byte keeps its backslash, four backslashes inside a field become three),
// but peers decode exactly this way, so it must not be "fixed".
class MessageBase {
public:
    MessageBase(char sep1, char sep2);

    // 1 when no buffer was accepted (parsers only), else 0.
    int invalidMsg() const;

    // The number of bytes equal to c immediately before text[pos]; 0 for a null text.
    static int count_continuous_char(const char* text, char c, int pos);

    // The first index below strlen(text) holding c with an even run of escape characters
    // in front of it; -1 when there is none or text is null.
    int locate_char(const char* text, char c) const;

    // Writes text escaped into target, NUL-terminated; target must hold 2 x strlen(text) + 1
    // bytes. Returns target, or null (target untouched) for a null or empty text or target.
    char* add_escape(const char* text, char* target) const;

    // Unescapes field in place (rule above) and returns it; null for null.
    char* remove_escape(char* field) const;

protected:
    char m_cEscape;
    char LevelOneSeperator;
    char m_cLevelTwoSeperator;
    char MsgEndFlag;
    char* m_pData;     // parsers only: the accepted buffer, not owned
    int m_iDataLen;    // its length, counting the final NUL
    char m_escapeSet[256];
};

// Reads a received body in place: fields are cut with NUL bytes and unescaped inside the
// caller's buffer, which must stay alive and writable while the parser is used. A buffer
// that does not end with ";" and NUL is refused; every getter then answers null.
class MessageParser : public MessageBase {
public:
    // len counts the body's bytes and its final NUL.
    MessageParser(char* data, int len, char sep1 = ';', char sep2 = ',');
    ~MessageParser() {}

    // 0 when data is acceptable: not null, len >= 2, data[len-1] NUL, data[len-2] the
    // level-one separator. 1 otherwise (with a diagnostic for the last two cases).
    int invalidBuf(const char* data, int len) const;

    // The message name: the first field, searched from the start of the data. Null when
    // there is no data or no unescaped separator.
    char* getHeader();

    // The next field ("" for an empty one); null at the end or when no unescaped separator
    // is left before the next NUL (the position then stays).
    char* getPara();

    // The raw, not unescaped tail from the position on; null at the end. toEnd moves the
    // position to the end, so that no field is read after the tail was taken.
    char* getLeftData(bool toEnd);

    // The raw tail's length, counting its final ";" and the NUL.
    int getLeftDataLen() const;

private:
    int m_iPos;
    static unsigned char m_logID;
};

// Writes a body into a CBiDirectionString of fixed capacity, leaving its head-room free for
// the packet header. A field that does not fit is left out, but its ";" is still appended
// when one byte is free: the receiver then sees an empty field in its place.
class MessageBuilder : public MessageBase {
public:
    // A null or empty name starts the body with its first field. capacity is the body's
    // capacity in bytes (2000 for ordinary messages).
    MessageBuilder(const char* name, int capacity);
    ~MessageBuilder();
    MessageBuilder(const MessageBuilder&) = delete;
    MessageBuilder& operator=(const MessageBuilder&) = delete;

    // Appends the escaped text and ";"; a null or empty text appends ";" alone.
    void addPara(const char* text);
    void addPara(const std::string& text);

    // Appends len bytes unescaped, then ";"; nothing at all for null data.
    void addRawData(const char* data, int len);

    // The body. When the body could not be allocated, a shared empty fallback (cleared
    // each time it is handed out, since a send frames it in place).
    CBiDirectionString& getMessageString();

    bool bHasBeenInitialized() const { return m_pBody != nullptr; }

private:
    CBiDirectionString* m_pBody;
};

// Splits a plain C text at one separator, without escapes ("ip:port" texts). Every separator
// ends a field; a separator at the very end gives no empty last field.
class MsgParse {
public:
    // copy: work on a private copy; otherwise the caller's text is cut in place.
    MsgParse(const char* text, char sep, bool copy);
    ~MsgParse();
    MsgParse(const MsgParse&) = delete;
    MsgParse& operator=(const MsgParse&) = delete;

    // The next field, or null when none is left.
    char* getPara();

private:
    char* m_pText;
    int m_iLen;
    char m_cSep;
    int m_iPos;
    bool m_bCopy;
};

// A std::string key made from a C text (null gives "").
class CC2S {
public:
    explicit CC2S(const char* text) : m_str(text ? text : "") {}
    ~CC2S() {}
    const std::string& Transform() const { return m_str; }

private:
    std::string m_str;
};

#endif
