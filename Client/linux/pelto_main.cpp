// The console entry and the console program's command line.
#include "pelto_main.h"

#include "CStunClient.h"
#include "ConfigTool.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

void sig_proc(int)
{
    // Only the atomic stop flag is written: safe in a signal handler.
    CStunClient* client = pStunClient;
    if (client)
        client->stop();
}

int pelto_main(bool withProfile, const char* group, const char* user, const char* passwd,
               const char* settingsPath)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = sig_proc;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);

    std::string path = settingsPath ? settingsPath : "";
    std::vector<char> pathText(path.begin(), path.end());
    pathText.push_back('\0');
    CStunClient* client = withProfile
                              ? new CStunClient(pathText.data(), group, user, passwd)
                              : new CStunClient(pathText.data());
    pStunClient = client;
    client->run();
    pStunClient = nullptr;
    delete client;
    return 0;
}

namespace {

void usage(FILE* out, const char* program)
{
    fprintf(out,
            "Usage: %s SETTINGS_FILE          run the client with the profile in the file\n"
            "       %s --config SETTINGS_FILE set group, user and password in the file\n"
            "       %s --help                 show this text\n",
            program, program, program);
}

}  // namespace

int console_main(int argc, char** argv)
{
    const char* program = argc > 0 && argv[0] ? argv[0] : "pelto";
    // One line per event, also when the output goes to a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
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
        return pelto_main(true, record.groupname, record.username, record.passwd, argv[1]);
    }
    usage(stderr, program);
    return 2;
}
