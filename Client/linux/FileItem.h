// Line and key=value readers for the console configuration tool: plain functions over a
// file descriptor and C texts. They know nothing of the client's own settings reader.
#ifndef FILEITEM_H
#define FILEITEM_H

// The longest line text these readers keep; the rest of a longer line is read and dropped.
const int kMaxLineText = 3999;

// Reads one line (without its LF) into out, which holds kMaxLineText + 1 bytes.
// -1 at end of file with nothing read, else the number of bytes kept.
int GetLineFromFile(int fd, char* out);
// Splits at the first '='; without one, key is the whole line and value is "". Both
// outputs hold kMaxLineText + 1 bytes; the line is not changed.
void CutTwoPart(char* line, char* key, char* value);
// Removes leading and trailing white space in place.
void Format(char* text);
// The value of the first item line whose key equals key ignoring case, cut to size - 1
// bytes: 0 found, -1 absent. Reads the file from its start.
int GetItem(int fd, const char* key, char* value, int size);
// Whether a line as GetLineFromFile gives it is an item line, one that GetItem looks at;
// if so, its key and value, trimmed, go to key and value (kMaxLineText + 1 bytes each).
bool ParseItemLine(char* line, char* key, char* value);
// Copies at most size - 1 bytes and terminates; a null argument leaves dst unchanged.
void safeStrncpy(char* dst, const char* src, int size);
// Appends what fits in size bytes with the NUL; a dst already size bytes long is cut.
void safeStrncat(char* dst, const char* src, int size);
// Writes the text and a LF. 0 written, -1 failed.
int WriteLineToFile(int fd, const char* text);

#endif
