// The console configuration tool.
#include "ConfigTool.h"

#include "FileItem.h"
#include "ProfileSettingsWriter.h"
#include "md5class.h"

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

const char* const kConsoleUserKey1Default = "lanweave";
const char* const kConsoleUserKey2Default = "1800";

namespace {

// Reads one blank-separated word of at most max bytes into buf (max + 1 bytes); the rest
// of a longer word is read and dropped. False when input ends before a word starts.
bool readWord(FILE* in, char* buf, size_t max)
{
    int c;
    do {
        c = fgetc(in);
    } while (c != EOF && isspace(c));
    if (c == EOF)
        return false;
    size_t n = 0;
    while (c != EOF && !isspace(c)) {
        if (n < max)
            buf[n++] = static_cast<char>(c);
        c = fgetc(in);
    }
    buf[n] = '\0';
    return true;
}

int endOfInput(FILE* out)
{
    fprintf(out, "\nEnd of input: nothing written.\n");
    return 1;
}

}  // namespace

void encrypt_passwd(const char* password, char* out)
{
    MakePasswdDigest(password, out);
}

int ReadConfig(char* path, CONF_FILE* record)
{
    if (!path || !record)
        return 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    struct Field {
        const char* key;
        char* dst;
        int size;
    } fields[] = {
        {"UserKey1", record->UserKey1, sizeof record->UserKey1},
        {"UserKey2", record->UserKey2, sizeof record->UserKey2},
        {"groupname", record->groupname, sizeof record->groupname},
        {"username", record->username, sizeof record->username},
        {"passwd", record->passwd, sizeof record->passwd},
    };
    for (const Field& f : fields) {
        char value[256];
        if (GetItem(fd, f.key, value, sizeof value) == 0)
            safeStrncpy(f.dst, value, f.size);
    }
    close(fd);
    return 1;
}

int WriteConfig(const CONF_FILE& record, char* path)
{
    ProfileSettings profile = {record.UserKey1, record.UserKey2, record.groupname,
                               record.username, record.passwd};
    return WriteProfileSettings(path, profile) == 0 ? 1 : 0;
}

int ConfigByManual(char* path, FILE* in, FILE* out)
{
    CONF_FILE record;
    memset(&record, 0, sizeof record);
    safeStrncpy(record.UserKey1, kConsoleUserKey1Default, sizeof record.UserKey1);
    safeStrncpy(record.UserKey2, kConsoleUserKey2Default, sizeof record.UserKey2);
    ReadConfig(path, &record);

    fprintf(out, "Your group name is [%s]:", record.groupname);
    fflush(out);
    if (!readWord(in, record.groupname, sizeof record.groupname - 1))
        return endOfInput(out);
    fprintf(out, "Your user name is [%s]:", record.username);
    fflush(out);
    if (!readWord(in, record.username, sizeof record.username - 1))
        return endOfInput(out);
    fprintf(out, "the password for the user %s is :", record.username);
    fflush(out);
    char password[32];
    if (!readWord(in, password, sizeof password - 1))
        return endOfInput(out);
    encrypt_passwd(password, record.passwd);
    memset(password, 0, sizeof password);

    fprintf(out, "The program will write the new value to the config file:%s\n", path ? path : "");
    fprintf(out, "Are you sure?[Y/N]:");
    fflush(out);
    char answer[16];
    if (!readWord(in, answer, sizeof answer - 1))
        return endOfInput(out);
    if (answer[0] == 'Y' || answer[0] == 'y')
        return WriteConfig(record, path);
    return 1;
}

int ConfigByManual(char* path)
{
    return ConfigByManual(path, stdin, stdout);
}
