// Fixed-capacity byte buffers with head-room in front of the data, in which every datagram,
// frame and message body travels. They never grow: a push that does not fit is ignored.
#ifndef CBIDIRECTIONSTRING_H
#define CBIDIRECTIONSTRING_H

// Bytes kept in front of the data area so that headers can be prepended in place. The first
// byte of the storage is never written, so pushes can use 511 of them.
#define BUFFER_HEAD_ROOM 512

// A byte buffer of fixed capacity. Layout of its storage: BUFFER_HEAD_ROOM bytes of head-room,
// capacity bytes of data area, then 4 spare bytes that the pushes never write (they stay zero,
// so a full text buffer is still NUL-terminated).
//
// Indexes are relative to the data area: the data run from begin index + 1 up to, not
// including, end index. A buffer without storage (bHasBeenInitialized() false) answers every
// accessor as an empty buffer and refuses every change.
//
// No lock: a buffer belongs to one thread at a time. The creator owns it unless it hands it to
// an operation that takes it over, which frees it with delete_self().
class CBiDirectionBuffer {
public:
    // capacity <= 0 gives a buffer without storage; otherwise a cleared buffer.
    explicit CBiDirectionBuffer(int capacity);
    // A copy of n bytes at the start of the data area, with capacity 2000 (n < 1744) or
    // n + 32. Null src or n <= 0 gives a buffer without storage.
    CBiDirectionBuffer(const char* src, int n);
    // Other's data bytes at the start of a data area of other's capacity, or larger when
    // other's data reach into the head-room and would not fit otherwise.
    CBiDirectionBuffer(const CBiDirectionBuffer& other);
    CBiDirectionBuffer& operator=(const CBiDirectionBuffer&) = delete;
    virtual ~CBiDirectionBuffer();

    // Frees the buffer, whatever its subclass. Callers test for null first.
    virtual void delete_self();

    bool bHasBeenInitialized() const { return orig_buffer != nullptr; }
    // The data area, whatever the begin index: the target of a direct write (a datagram, a
    // device read) that push_end_index then commits. Null without storage.
    char* getBuffer() { return m_pDataArea; }
    // The first data byte; "" without storage.
    char* getData() const;
    int getDataLen() const;
    // Address of data byte i. i is not checked: callers test getDataLen() first.
    char* operator[](int i) const { return bHasBeenInitialized() ? getData() + i : getData(); }
    // Empties the buffer and zeroes all of its storage.
    void ClearData();
    // Empties the buffer for its next use without clearing the storage: begin -1, end 0,
    // the first data-area byte and the spare bytes zero again (a direct write may have
    // used them). The bytes behind the data of a reused buffer are left as they were, so
    // a buffer reused per frame costs no memset of its whole storage.
    void ResetForReuse();

    // Pushes add all their bytes or none; each returns getData() afterwards ("" and no
    // change without storage).
    char* push_back(char c);
    char* push_front(char c);
    char* push_back(const char* src, int n);
    char* push_front(const char* src, int n);
    // The text without its NUL; null and "" are ignored.
    char* push_back(const char* text);
    char* push_front(const char* text);

    // Index moves: 0 when accepted, -1 (and no change) otherwise.
    // Positive n consumes leading bytes; negative n gives back at most 510 head-room bytes.
    int push_begin_index(int n);
    // Positive n commits bytes written behind the data through getBuffer(); negative drops.
    int push_end_index(int n);

protected:
    CBiDirectionBuffer();
    // The storage step of the constructors: capacity <= 0 leaves the buffer without storage.
    void BasicInit(int capacity);
    // Releases the storage; the buffer is then without storage.
    void ReleaseStorage();
    // Whether the buffer is in its cleared position (begin -1, end 0).
    bool isAtClearedPosition() const { return m_iBeginIndex == -1 && m_iEndIndex == 0; }

private:
    int m_iCapacity = 0;
    char* orig_buffer = nullptr;
    char* m_pDataArea = nullptr;
    int m_iBeginIndex = -1;
    int m_iEndIndex = 0;

    static char s_emptyText[1];
};

// The buffer used for text: message bodies and received datagrams.
class CBiDirectionString : public CBiDirectionBuffer {
public:
    explicit CBiDirectionString(int capacity) : CBiDirectionBuffer(capacity) {}
    CBiDirectionString(const CBiDirectionString& other) : CBiDirectionBuffer(other) {}
    // Null or "": an empty buffer of capacity 2000; otherwise exactly the text's length.
    explicit CBiDirectionString(const char* text);
    ~CBiDirectionString() override {}

    void delete_self() override;

    // The data as a C string: the same pointer as getData(). The text ends at the first NUL
    // behind it; the zeroed storage and spare bytes provide one for text that was pushed.
    char* getString() { return getData(); }
    // Null: no change. Otherwise the storage is made again with capacity strlen(text) and
    // the text pushed in front, so a text longer than 511 bytes leaves the buffer empty.
    CBiDirectionString& operator=(const char* text);
    // Null: 0. "": 1 exactly in the cleared position. Otherwise whether getString() equals
    // text.
    int operator==(const char* text) const;
};

#endif
