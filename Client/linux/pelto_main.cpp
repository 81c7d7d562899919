// The console entry and the console program's command line.
#include "pelto_main.h"

#include "CStunClient.h"
#include "ConfigTool.h"
#include "SignalStopTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
// What the handler reaches instead of pStunClient, a plain pointer that the console thread
// clears and whose client it then deletes while a handler on another thread may hold it.
// It also keeps a stop that comes while the client is being built. Constant-initialised,
// so it is ready before any handler can run.
SignalStopTarget stopTarget;

// The signals sig_proc stops the client for. SIGTERM and SIGHUP (the terminal closed) stop
// as cleanly as the other two, so that the buffered lines and the goodbye to the server and
// the peers are not lost.
const int kStopSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// SIGPIPE's handler. A write to an output whose reader has gone (the other end of
// "pelto FILE | tee log" ended by the same ^C) then fails with EPIPE and is dropped, instead
// of ending the program before its goodbye. A handler rather than SIG_IGN: the shell
// commands the client runs get the default back at exec.
void ignore_signal(int) {}
}  // namespace

void sig_proc(int)
{
    // Only atomics are touched, the client's stop flag among them: safe in a signal handler
    // on any thread, at any moment of the client's life.
    stopTarget.requestStop();
}

int ConsoleExitStatus(int finalStatus, bool bySignal)
{
    // The statuses that end the client's loop by themselves, each with its own status.
    switch (finalStatus) {
    case AUTHFAIL_STATUS: return kExitWrongLogin;
    case TAPFAIL_STATUS: return kExitTapFailed;
    case LOGINELSEWHERE_STATUS: return kExitLoginElsewhere;
    case ADMINKICK_STATUS: return kExitAdminKick;
    default: return bySignal ? 0 : kExitOtherStop;
    }
}

sigset_t BlockStopSignals()
{
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int signo : kStopSignals)
        sigaddset(&stops, signo);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    return before;
}

int pelto_run(bool withProfile, const char* group, const char* user, const char* passwd,
              const char* settingsPath, const sigset_t* maskAfterHandlers)
{
    // Stops meant for an earlier client of this process are not this one's.
    stopTarget.forgetStop();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = sig_proc;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int signo : kStopSignals)
        sigaction(signo, &action, nullptr);
    action.sa_handler = ignore_signal;
    sigaction(SIGPIPE, &action, nullptr);
    // A stop held back since main started is handled here, and kept for the client.
    if (maskAfterHandlers)
        pthread_sigmask(SIG_SETMASK, maskAfterHandlers, nullptr);

    std::string path = settingsPath ? settingsPath : "";
    std::vector<char> pathText(path.begin(), path.end());
    pathText.push_back('\0');
    // Building the client may take a while (its constructor starts the first index
    // contact); a stop signal that comes meanwhile is kept, and set() stops the client
    // before its loop starts.
    CStunClient* client = withProfile
                              ? new CStunClient(pathText.data(), group, user, passwd)
                              : new CStunClient(pathText.data());
    pStunClient = client;
    stopTarget.set(client);
    client->run();
    stopTarget.clear();
    int exitStatus = ConsoleExitStatus(client->getStatus(), stopTarget.stopRequested());
    pStunClient = nullptr;
    delete client;
    return exitStatus;
}

int pelto_main(bool withProfile, const char* group, const char* user, const char* passwd,
               const char* settingsPath)
{
    pelto_run(withProfile, group, user, passwd, settingsPath);
    return 0;
}

namespace {

void usage(FILE* out, const char* program)
{
    fprintf(out,
            "Usage: %s SETTINGS_FILE          run the client with the profile in the file\n"
            "       %s --config SETTINGS_FILE set group, user and password in the file\n"
            "       %s --help                 show this text\n"
            "SIGINT, SIGQUIT, SIGTERM and SIGHUP stop the client cleanly.\n"
            "Exit status of a run: 0 stopped by one of these signals,\n"
            "  %d the login was refused (wrong username or password ...),\n"
            "  %d the virtual NIC cannot be opened,\n"
            "  %d logged in elsewhere, %d kicked by the administrator,\n"
            "  1 the settings file cannot be read or gives no groupname, username\n"
            "  or passwd, or the client stopped otherwise,\n"
            "  2 bad arguments. --config exits 1 when nothing could be written\n"
            "  (the write failed, no answer was taken, or input ended).\n",
            program, program, program, kExitWrongLogin, kExitTapFailed, kExitLoginElsewhere,
            kExitAdminKick);
}

// Why the file at path cannot be a settings file, "" when it can: it must be a regular
// file that reads to its end. (The profile reader takes a directory, a device or a read
// error for an empty file.)
std::string unreadableReason(const char* path)
{
    // Non-blocking, so that a pipe without a writer does not hold the program here.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    std::string why;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        why = strerror(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
        }
        if (n < 0)
            why = strerror(errno);
    }
    close(fd);
    return why;
}

// Reads the login profile from the settings file at path into record. A file that cannot
// be read, or that leaves the group, the user or the password empty, ends the program
// with the reason on standard error (false): a client would only log in with an empty
// profile, again and again.
bool readProfile(const char* program, char* path, CONF_FILE* record)
{
    std::string why = unreadableReason(path);
    if (why.empty() && !ReadConfig(path, record))
        why = strerror(errno);
    if (!why.empty()) {
        fprintf(stderr, "%s: cannot read settings file %s: %s\n", program, path, why.c_str());
        return false;
    }
    const struct {
        const char* key;
        const char* value;
    } profile[] = {
        {"groupname", record->groupname},
        {"username", record->username},
        {"passwd", record->passwd},
    };
    std::string missing;
    for (const auto& item : profile) {
        if (item.value[0] == '\0')
            missing += std::string(missing.empty() ? "" : ", ") + item.key;
    }
    if (!missing.empty()) {
        fprintf(stderr, "%s: settings file %s has no value for: %s\n", program, path,
                missing.c_str());
        return false;
    }
    return true;
}

}  // namespace

int console_main(int argc, char** argv, const sigset_t* maskBefore)
{
    const char* program = argc > 0 && argv[0] ? argv[0] : "pelto";
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout, program);
        return 0;
    }
    if (argc == 3 && (strcmp(argv[1], "--config") == 0 || strcmp(argv[1], "-c") == 0)) {
        // The tool keeps no stop for later: a ^C at any of its questions ends it at once.
        if (maskBefore)
            pthread_sigmask(SIG_SETMASK, maskBefore, nullptr);
        return ConfigByManual(argv[2]) ? 0 : 1;
    }
    if (argc == 2 && argv[1][0] != '-') {
        CONF_FILE record;
        memset(&record, 0, sizeof record);
        if (!readProfile(program, argv[1], &record))
            return 1;
        // Block-buffered while the client runs: a write per line would cost a system call
        // per logged frame. The client's loop flushes every 100 ms or so and when it ends,
        // and the rest is flushed here, so a reader sees each line soon and nothing is lost
        // at exit. (The configuration tool keeps the default: its prompts have no newline.)
        setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        int status = pelto_run(true, record.groupname, record.username, record.passwd, argv[1],
                               maskBefore);
        fflush(stdout);
        return status;
    }
    usage(stderr, program);
    return 2;
}
