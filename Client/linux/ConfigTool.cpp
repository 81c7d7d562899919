// The console configuration tool.
#include "ConfigTool.h"

#include "FileItem.h"
#include "ProfileSettingsWriter.h"
#include "md5class.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

const char* const kConsoleUserKey1Default = "lanweave";
const char* const kConsoleUserKey2Default = "1800";

namespace {

// How many answers to one question are taken before the tool gives up.
const int kTries = 3;

// The terminal whose echo is off while the password is typed, its settings from before
// and the quiet ones. A signal that ends the program puts the settings back, then takes
// the course it had before (normally the end of the program), so that the shell is never
// left without echo. A stop (^Z, or SIGTSTP from elsewhere) puts them back too and stops
// the program; once it continues (or at once, when the system does not stop a program
// that no shell could continue, as under `ssh -t host pelto ...`) the echo goes off again
// and the question is shown once more, since what was typed before the stop is gone.
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
const int kEndingSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];
int quietTerminal = -1;
termios echoingSettings;
termios quietSettings;
struct sigaction actionsBefore[kEndingSignalCount];
struct sigaction stopBefore;
struct sigaction continueBefore;
// Ours for SIGTSTP, put back after each stop; unused when SIGTSTP was ignored.
struct sigaction stopAction;
// The question, shown again after a stop.
int promptFd = -1;
const char* promptText = "";
size_t promptLength = 0;

// Drops what was typed at the prompt and not yet read, then lets the terminal echo again,
// so that a half-typed password is neither read by the shell that gets the terminal next
// nor echoed by it. The keys ^C, ^\ and ^Z drop it in the terminal itself; a signal sent
// from elsewhere does not. tcflush rather than TCSAFLUSH, which would first wait for the
// output to drain: a terminal held by ^S would hold the handler too.
void dropTypedAndEcho()
{
    tcflush(quietTerminal, TCIFLUSH);
    tcsetattr(quietTerminal, TCSANOW, &echoingSettings);
}

void restoreEchoAndResignal(int signo)
{
    dropTypedAndEcho();
    for (int i = 0; i < kEndingSignalCount; ++i) {
        if (kEndingSignals[i] == signo)
            sigaction(signo, &actionsBefore[i], nullptr);
    }
    // Blocked until this handler returns, then handled the way it was before.
    raise(signo);
}

void stopWithEcho(int)
{
    dropTypedAndEcho();
    sigaction(SIGTSTP, &stopBefore, nullptr);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    // The stop happens here, inside the handler, so that what follows runs when the
    // program continues (at once if the system did not stop it).
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    sigaction(SIGTSTP, &stopAction, nullptr);
    // Continued in the background (bg), this stops the program again until `fg`.
    tcsetattr(quietTerminal, TCSANOW, &quietSettings);
    if (promptFd >= 0 && write(promptFd, promptText, promptLength) < 0) {
        // Nothing to be done about it here; the question still waits for its answer.
    }
}

// Continued in the foreground after a stop that no handler sees (SIGSTOP): the shell may
// have put its own settings in place meanwhile. In the background the terminal stays the
// shell's until the program is brought to the foreground.
void quietAgain(int)
{
    if (tcgetpgrp(quietTerminal) == getpgrp())
        tcsetattr(quietTerminal, TCSANOW, &quietSettings);
}

// The handled signals, each blocked while a handler runs, so that no two of them
// interleave their changes of the terminal.
sigset_t handledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signo : kEndingSignals)
        sigaddset(&set, signo);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    return set;
}

// While it lives, the terminal behind `in` (if it is one) does not echo what is typed.
// `prompt` is the question, shown again on `out` after a stop.
class EchoOff {
public:
    EchoOff(FILE* in, FILE* out, const std::string& prompt)
    {
        int fd = in ? fileno(in) : -1;
        termios settings;
        if (fd < 0 || !isatty(fd) || tcgetattr(fd, &settings) != 0)
            return;
        sigset_t handled = handledSignals(), before;
        sigprocmask(SIG_BLOCK, &handled, &before);
        echoingSettings = settings;
        settings.c_lflag &= ~(ECHO | ECHONL);
        quietSettings = settings;
        quietTerminal = fd;
        promptFd = out ? fileno(out) : -1;
        promptText = prompt.c_str();
        promptLength = prompt.size();
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = restoreEchoAndResignal;
        action.sa_mask = handled;
        for (int i = 0; i < kEndingSignalCount; ++i) {
            sigaction(kEndingSignals[i], nullptr, &actionsBefore[i]);
            // An ignored signal stays ignored: it ends or stops nothing.
            if (actionsBefore[i].sa_handler != SIG_IGN)
                sigaction(kEndingSignals[i], &action, nullptr);
        }
        // The read of the answer goes on after a stop and continue.
        action.sa_flags = SA_RESTART;
        stopAction = action;
        stopAction.sa_handler = stopWithEcho;
        sigaction(SIGTSTP, nullptr, &stopBefore);
        if (stopBefore.sa_handler != SIG_IGN)
            sigaction(SIGTSTP, &stopAction, nullptr);
        action.sa_handler = quietAgain;
        sigaction(SIGCONT, &action, &continueBefore);
        m_active = tcsetattr(fd, TCSANOW, &quietSettings) == 0;
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (!m_active)
            putBack();
    }
    ~EchoOff()
    {
        if (m_active)
            putBack();
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    bool active() const { return m_active; }

private:
    void putBack()
    {
        // A signal meanwhile waits until everything is as it was, then takes its old course.
        sigset_t handled = handledSignals(), before;
        sigprocmask(SIG_BLOCK, &handled, &before);
        tcsetattr(quietTerminal, TCSANOW, &echoingSettings);
        for (int i = 0; i < kEndingSignalCount; ++i)
            sigaction(kEndingSignals[i], &actionsBefore[i], nullptr);
        sigaction(SIGTSTP, &stopBefore, nullptr);
        sigaction(SIGCONT, &continueBefore, nullptr);
        quietTerminal = -1;
        promptFd = -1;
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }

    bool m_active = false;
};

// Reads one line without its line feed (a last line without one counts), and without the
// carriage return before it that a file with CR LF line ends has. False when input ends
// before anything was read.
bool readLine(FILE* in, std::string* line)
{
    line->clear();
    bool readAny = false;
    int c;
    while ((c = fgetc(in)) != EOF) {
        readAny = true;
        if (c == '\n') {
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
            break;
        }
        line->push_back(static_cast<char>(c));
    }
    return readAny;
}

void wipe(std::string* secret)
{
    std::fill(secret->begin(), secret->end(), '\0');
    secret->clear();
}

enum AskResult { kAnswered, kInputEnded, kGaveUp };

struct Question {
    std::string prompt;
    const char* what;      // how the messages name the value
    size_t maxLength;      // in bytes (the field's size less its NUL); 0: any length
    bool secret;           // typed without echo on a terminal
};

// Asks until an answer is taken: one that is not empty, holds no NUL byte and no blank, and
// fits its field.
// Each refused answer is told why and asked for again, kTries answers at most.
AskResult ask(FILE* in, FILE* out, const Question& q, std::string* answer)
{
    for (int tries = 0; tries < kTries; ++tries) {
        bool got;
        {
            // Echo goes off before the prompt shows, so nothing typed after it is seen.
            EchoOff quiet(q.secret ? in : nullptr, out, q.prompt);
            fputs(q.prompt.c_str(), out);
            fflush(out);
            got = readLine(in, answer);
            // The line feed the person typed was not echoed either.
            if (quiet.active())
                fputs("\n", out);
        }
        if (!got)
            return kInputEnded;
        if (answer->empty()) {
            fprintf(out, "The %s must not be empty.\n", q.what);
        } else if (answer->find('\0') != std::string::npos) {
            // The record and the digest take C texts, which would end at it and keep only
            // what came before: a value other than the one typed.
            fprintf(out, "The %s must not contain a NUL byte (^@).\n", q.what);
        } else if (std::any_of(answer->begin(), answer->end(),
                               [](char c) { return isspace(static_cast<unsigned char>(c)); })) {
            fprintf(out, "The %s must not contain blanks.\n", q.what);
        } else if (q.maxLength && answer->size() > q.maxLength) {
            fprintf(out, "The %s must not be longer than %zu bytes.\n", q.what, q.maxLength);
        } else {
            return kAnswered;
        }
        if (q.secret)
            wipe(answer);
    }
    fprintf(out, "No %s taken after %d tries: nothing written.\n", q.what, kTries);
    fflush(out);
    return kGaveUp;
}

// The settings file's text with the record's profile lines: each profile key's first item
// line (the one the reader takes) becomes the new line, later lines of that key go, every
// other line stays as it was, and a key the file lacks is added at the end.
std::string mergeProfile(const std::string& old, const std::string (&lines)[5])
{
    std::string text;
    bool placed[5] = {false, false, false, false, false};
    std::vector<char> line(kMaxLineText + 1), key(kMaxLineText + 1), value(kMaxLineText + 1);
    for (size_t pos = 0; pos < old.size();) {
        size_t lf = old.find('\n', pos);
        size_t stop = lf == std::string::npos ? old.size() : lf;
        size_t end = lf == std::string::npos ? old.size() : lf + 1;
        // The line as the item reader sees it: without its line feed, cut to the longest
        // text it keeps.
        size_t len = std::min(stop - pos, static_cast<size_t>(kMaxLineText));
        memcpy(line.data(), old.data() + pos, len);
        line[len] = '\0';
        int which = -1;
        if (ParseItemLine(line.data(), key.data(), value.data())) {
            for (int i = 0; i < 5 && which < 0; ++i) {
                if (strcasecmp(key.data(), kProfileKeys[i]) == 0)
                    which = i;
            }
        }
        if (which < 0) {
            text.append(old, pos, end - pos);
        } else if (!placed[which]) {
            // The line keeps its own line end, CR LF in a file written that way.
            if (lf != std::string::npos && stop > pos && old[stop - 1] == '\r')
                text += lines[which].substr(0, lines[which].size() - 1) + "\r\n";
            else
                text += lines[which];
            placed[which] = true;
        }
        pos = end;
    }
    for (int i = 0; i < 5; ++i) {
        if (placed[i])
            continue;
        if (!text.empty() && text.back() != '\n')
            text += '\n';
        text += lines[i];
    }
    return text;
}

// While it lives, a write past the file size limit (ulimit -f) fails with EFBIG, which the
// tool reports, instead of SIGXFSZ ending the program half-way through the settings file
// or before its temporary file is gone. Put back after, so that a caller keeps its own.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored()
    {
        struct sigaction ignore;
        memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, &m_before);
    }
    ~FileSizeSignalIgnored() { sigaction(SIGXFSZ, &m_before, nullptr); }
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

private:
    struct sigaction m_before;
};

// Writes the record's profile into the file: 0, or the errno value of what failed (and
// in `reason`, when given, the text that says why).
int writeConfig(const CONF_FILE& record, const char* path, std::string* reason = nullptr)
{
    ProfileSettings profile = {record.UserKey1, record.UserKey2, record.groupname,
                               record.username, record.passwd};
    std::string lines[5];
    if (!ProfileSettingsLines(profile, lines))
        return EINVAL;
    // The old text is read from the very file that is then replaced.
    return ReplaceSettingsFile(path, [&lines](const std::string* old, std::string* text) {
        if (old) {
            *text = mergeProfile(*old, lines);
        } else {
            *text = std::string(kProfileNoticeLine) + "\n";
            for (const std::string& l : lines)
                *text += l;
        }
        return 0;
    }, reason);
}

int cannotWrite(FILE* out, const char* path, const std::string& reason)
{
    fprintf(out, "Cannot write the config file %s: %s\n", path, reason.c_str());
    return 0;
}

// Fills the record from the items of the open settings file `fd`.
void readConfigFrom(int fd, CONF_FILE* record)
{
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
}

int endOfInput(FILE* out)
{
    fprintf(out, "\nEnd of input: nothing written.\n");
    return 0;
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
    // Not waiting on a FIFO, and reading only a regular file.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = err;
        return 0;
    }
    readConfigFrom(fd, record);
    close(fd);
    return 1;
}

int WriteConfig(const CONF_FILE& record, char* path)
{
    FileSizeSignalIgnored sizeLimitIsReported;
    int err = writeConfig(record, path);
    if (err == 0)
        return 1;
    // Our own refusals have no errno value: EINVAL for what is not a regular file, and
    // EACCES, the kernel's answer in a shared folder, for another user's link or file there.
    errno = err == kSettingsNotRegularFile ? EINVAL : err < 0 ? EACCES : err;
    return 0;
}

int ConfigByManual(char* path, FILE* in, FILE* out)
{
    // For the whole run: the prompts too may go to a file.
    FileSizeSignalIgnored sizeLimitIsReported;
    const char* shownPath = path ? path : "";
    // Said before any question, so that nobody types a password for nothing. The old
    // values come from the file that check opened, never from the path again: what it
    // judged is what is read.
    std::string reason;
    int oldFile = -1;
    int err = CheckSettingsFileWritable(path, &reason, &oldFile);
    if (err != 0)
        return cannotWrite(out, shownPath, reason);

    CONF_FILE record;
    memset(&record, 0, sizeof record);
    safeStrncpy(record.UserKey1, kConsoleUserKey1Default, sizeof record.UserKey1);
    safeStrncpy(record.UserKey2, kConsoleUserKey2Default, sizeof record.UserKey2);
    if (oldFile >= 0) {
        readConfigFrom(oldFile, &record);
        close(oldFile);
    }

    std::string answer;
    Question group = {std::string("Your group name is [") + record.groupname + "]:",
                      "group name", sizeof record.groupname - 1, false};
    switch (ask(in, out, group, &answer)) {
    case kInputEnded: return endOfInput(out);
    case kGaveUp: return 0;
    case kAnswered: break;
    }
    safeStrncpy(record.groupname, answer.c_str(), sizeof record.groupname);

    Question user = {std::string("Your user name is [") + record.username + "]:", "user name",
                     sizeof record.username - 1, false};
    switch (ask(in, out, user, &answer)) {
    case kInputEnded: return endOfInput(out);
    case kGaveUp: return 0;
    case kAnswered: break;
    }
    safeStrncpy(record.username, answer.c_str(), sizeof record.username);

    // Any length: the record keeps only the digest, taken of the whole password.
    Question password = {std::string("the password for the user ") + record.username + " is :",
                         "password", 0, true};
    switch (ask(in, out, password, &answer)) {
    case kInputEnded: return endOfInput(out);
    case kGaveUp: return 0;
    case kAnswered: break;
    }
    encrypt_passwd(answer.c_str(), record.passwd);
    wipe(&answer);

    fprintf(out, "The program will write the new value to the config file:%s\n", shownPath);
    Question sure = {"Are you sure?[Y/N]:", "answer", 0, false};
    switch (ask(in, out, sure, &answer)) {
    case kInputEnded: return endOfInput(out);
    case kGaveUp: return 0;
    case kAnswered: break;
    }
    if (answer[0] != 'Y' && answer[0] != 'y') {
        fprintf(out, "Nothing written to %s.\n", shownPath);
        return 1;
    }
    err = writeConfig(record, path, &reason);
    return err == 0 ? 1 : cannotWrite(out, shownPath, reason);
}

int ConfigByManual(char* path)
{
    return ConfigByManual(path, stdin, stdout);
}
