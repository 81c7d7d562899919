// The console configuration tool: asks for the login profile on standard input and writes
// it, with the password as its digest, into the settings file the console client reads.
// It is not the client's settings reader.
#ifndef CONFIGTOOL_H
#define CONFIGTOOL_H

#include <cstdio>

// The tool's profile record; each field is a NUL-terminated text.
struct CONF_FILE {
    char UserKey1[20];
    char UserKey2[5];
    char groupname[32];
    char username[20];
    char passwd[100];
};

// The value the tool gives UserKey1 when the file holds none (the client never reads it).
extern const char* const kConsoleUserKey1Default;
// The value the tool gives UserKey2 when the file holds none.
extern const char* const kConsoleUserKey2Default;

// Asks for group, user and password, shows the file it will write and asks to confirm.
// A file that cannot be written (see CheckSettingsFileWritable) is said before the first
// question, and nothing is asked. The values the questions show come from the file that
// check opened, never from the path again. Each answer is a line of its own (a CR before its LF is
// not part of it): an empty one, one with a NUL byte or a blank and a name too long for its
// field (in bytes) are refused with the reason and asked for again, three answers at most. On a
// terminal the password is typed without echo, also after a stop (^Z) and continue; what
// was typed of it when a signal ends or stops the tool is dropped, never left for the
// shell to read. 0 when nothing could be written: the file cannot be (the path and the
// reason are printed; a write past a file size limit is one, since SIGXFSZ is ignored
// while the tool runs), no answer was taken after three tries, or input ended; 1 when the
// file was written or the user declined (then nothing is written, and the tool says so).
// Reads from in, prompts on out.
int ConfigByManual(char* path, FILE* in, FILE* out);
int ConfigByManual(char* path);
// Fills the record from the file's items. 0 when the file cannot be opened or is not a
// regular file (it is opened without waiting, so a FIFO does not hold the caller), else 1.
int ReadConfig(char* path, CONF_FILE* record);
// Writes the record's profile into the file. An existing file keeps every other line as it
// was: each profile key's first item line is replaced (keeping its own line end), its later
// ones dropped, and a key it lacks added at the end; a new file gets the notice line and
// the five profile lines. The file is put in place by ReplaceSettingsFile (it holds the
// password digest): a symbolic link leads to the file it names, an existing file keeps its
// owner and group, and a path that is not a regular file is refused, as is one through a
// folder of another user's or one others may write, or through another user's link (a
// folder's too) or file in a shared folder; the old text is read from the file
// that is then replaced; a failed write leaves the file as it was. SIGXFSZ is ignored
// meanwhile, and every other signal that ends a program by default (SIGINT, SIGTERM,
// SIGUSR1, SIGALRM...) waits until the file is whole; the new text has no name of its own
// before that where the file system allows. 0 when it cannot be written (errno tells why;
// EINVAL for what is not a regular file, EACCES for such a folder, link or file), else 1.
int WriteConfig(const CONF_FILE& record, char* path);
// The byte 0x01, the 32 lower-case hex digits of the password's MD5 digest, NUL: out
// holds at least 34 bytes.
void encrypt_passwd(const char* password, char* out);

#endif
