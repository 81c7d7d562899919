// The console entry and the console program's command line.
#include "pelto_main.h"

#include "CStunClient.h"
#include "ConfigTool.h"
#include "SignalStopTarget.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Set by a handler that stopped the running client, cleared when a client starts.
std::atomic<bool> stoppedBySignal{false};
static_assert(std::atomic<bool>::is_always_lock_free, "touched in a signal handler");

// What the handler reaches instead of pStunClient, a plain pointer that the console thread
// clears and whose client it then deletes while a handler on another thread may hold it.
// Constant-initialised, so it is ready before any handler can run.
SignalStopTarget stopTarget;
}  // namespace

void sig_proc(int)
{
    // Only atomics are touched, the client's stop flag among them: safe in a signal handler
    // on any thread, at any moment of the client's life.
    SignalStopTarget::Use use(stopTarget);
    if (CStunBase* client = use.client()) {
        client->stop();
        stoppedBySignal.store(true);
    }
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

int pelto_run(bool withProfile, const char* group, const char* user, const char* passwd,
              const char* settingsPath)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = sig_proc;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    // SIGTERM and SIGHUP (the terminal closed) stop as cleanly as the other two, so that
    // the buffered lines and the goodbye to the server and the peers are not lost.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    std::string path = settingsPath ? settingsPath : "";
    std::vector<char> pathText(path.begin(), path.end());
    pathText.push_back('\0');
    CStunClient* client = withProfile
                              ? new CStunClient(pathText.data(), group, user, passwd)
                              : new CStunClient(pathText.data());
    pStunClient = client;
    stoppedBySignal.store(false);
    stopTarget.set(client);
    client->run();
    stopTarget.clear();
    int exitStatus = ConsoleExitStatus(client->getStatus(), stoppedBySignal.load());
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
            "  1 the settings file cannot be read, or the client stopped otherwise,\n"
            "  2 bad arguments. --config exits 1 when nothing could be written\n"
            "  (the write failed, no answer was taken, or input ended).\n",
            program, program, program, kExitWrongLogin, kExitTapFailed, kExitLoginElsewhere,
            kExitAdminKick);
}

}  // namespace

int console_main(int argc, char** argv)
{
    const char* program = argc > 0 && argv[0] ? argv[0] : "pelto";
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout, program);
        return 0;
    }
    if (argc == 3 && (strcmp(argv[1], "--config") == 0 || strcmp(argv[1], "-c") == 0))
        return ConfigByManual(argv[2]) ? 0 : 1;
    if (argc == 2 && argv[1][0] != '-') {
        CONF_FILE record;
        memset(&record, 0, sizeof record);
        if (!ReadConfig(argv[1], &record)) {
            fprintf(stderr, "%s: cannot read settings file %s: %s\n", program, argv[1],
                    strerror(errno));
            return 1;
        }
        // Block-buffered while the client runs: a write per line would cost a system call
        // per logged frame. The client's loop flushes every 100 ms or so and when it ends,
        // and the rest is flushed here, so a reader sees each line soon and nothing is lost
        // at exit. (The configuration tool keeps the default: its prompts have no newline.)
        setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        int status = pelto_run(true, record.groupname, record.username, record.passwd, argv[1]);
        fflush(stdout);
        return status;
    }
    usage(stderr, program);
    return 2;
}
