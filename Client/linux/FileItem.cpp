// Line and key=value readers for the console configuration tool.
#include "FileItem.h"

#include <cctype>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include <vector>

// Reads one byte per call, so the descriptor's offset ends just past the LF and the next call
// starts on the next line; a read error counts as end of input, and bytes past kMaxLineText are
// read and dropped (a 5000-byte line keeps and returns 3999).
int GetLineFromFile(int fd, char* out)
{
    int kept = 0;
    bool readAny = false;
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n <= 0)
            break;
        readAny = true;
        if (c == '\n')
            break;
        if (kept < kMaxLineText)
            out[kept++] = c;
    }
    out[kept] = '\0';
    return readAny ? kept : -1;
}

void CutTwoPart(char* line, char* key, char* value)
{
    const char* eq = strchr(line, '=');
    // Capped so that the key, with its NUL, fits its kMaxLineText + 1 bytes.
    size_t keyLen = eq ? static_cast<size_t>(eq - line) : strlen(line);
    if (keyLen > static_cast<size_t>(kMaxLineText))
        keyLen = kMaxLineText;
    memcpy(key, line, keyLen);
    key[keyLen] = '\0';
    value[0] = '\0';
    if (eq)
        safeStrncpy(value, eq + 1, kMaxLineText + 1);
}

void Format(char* text)
{
    if (!text)
        return;
    size_t start = 0;
    while (text[start] && isspace(static_cast<unsigned char>(text[start])))
        ++start;
    size_t len = strlen(text + start);
    // Moves the text and its NUL to the front, then trims the tail: "  a b \t" becomes "a b".
    memmove(text, text + start, len + 1);
    while (len > 0 && isspace(static_cast<unsigned char>(text[len - 1])))
        text[--len] = '\0';
}

int GetItem(int fd, const char* key, char* value, int size)
{
    // Each lookup rewinds, so the file must be seekable.
    if (!key || !value || size <= 0 || lseek(fd, 0, SEEK_SET) < 0)
        return -1;
    std::vector<char> line(kMaxLineText + 1), k(kMaxLineText + 1), v(kMaxLineText + 1);
    while (GetLineFromFile(fd, line.data()) >= 0) {
        // The first matching line wins; later lines with the same key are never looked at.
        if (!ParseItemLine(line.data(), k.data(), v.data()) || strcasecmp(k.data(), key) != 0)
            continue;
        safeStrncpy(value, v.data(), size);
        return 0;
    }
    return -1;
}

bool ParseItemLine(char* line, char* key, char* value)
{
    // Lines under two bytes, comments and indented lines are not items.
    if (strlen(line) < 2 || line[0] == '#' || line[0] == ' ' || line[0] == '\t')
        return false;
    CutTwoPart(line, key, value);
    Format(key);
    Format(value);
    return key[0] != '#';
}

void safeStrncpy(char* dst, const char* src, int size)
{
    if (!dst || !src || size <= 0)
        return;
    // Bounded, so src needs no NUL within size: size 5 and "abcdef" give "abcd".
    size_t n = strnlen(src, static_cast<size_t>(size - 1));
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void safeStrncat(char* dst, const char* src, int size)
{
    if (!dst || !src || size <= 0)
        return;
    size_t have = strnlen(dst, static_cast<size_t>(size));
    if (have >= static_cast<size_t>(size)) {
        dst[size - 1] = '\0';
        return;
    }
    // One byte is kept for the NUL.
    size_t room = static_cast<size_t>(size) - 1 - have;
    size_t n = strnlen(src, room);
    memcpy(dst + have, src, n);
    dst[have + n] = '\0';
}

int WriteLineToFile(int fd, const char* text)
{
    if (!text)
        return -1;
    size_t len = strlen(text);
    // A short write counts as failure; nothing is retried.
    if (write(fd, text, len) != static_cast<ssize_t>(len) || write(fd, "\n", 1) != 1)
        return -1;
    return 0;
}
