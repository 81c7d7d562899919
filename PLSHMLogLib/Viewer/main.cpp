// The log viewer: prints the records of a shared-memory log segment, one line each, oldest
// first; with -f it then keeps following the writer until interrupted. It only reads.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "PLShmLogReader.h"

namespace {
void usage(const char* prog)
{
    fprintf(stderr, "usage: %s [-f] [key-file]\n"
                    "  prints the shared-memory log whose key file is key-file (default %s);\n"
                    "  -f keeps following new records until interrupted\n",
            prog, g_PLSHM_LOG_PATH);
}
}  // namespace

int main(int argc, char** argv)
{
    bool follow = false;
    const char* path = g_PLSHM_LOG_PATH;
    int opt;
    while ((opt = getopt(argc, argv, "fh")) != -1) {
        if (opt == 'f') {
            follow = true;
        } else {
            usage(argv[0]);
            return opt == 'h' ? 0 : 2;
        }
    }
    if (optind + 1 < argc) {
        usage(argv[0]);
        return 2;
    }
    if (optind < argc)
        path = argv[optind];

    IPLLOGReader* reader = IPLLOGReader::getInst();
    if (!reader->init(path)) {
        fprintf(stderr, "%s: no shared memory log for %s\n", argv[0], path);
        return 1;
    }
    if (!reader->seekLogBegin(0)) {
        fprintf(stderr, "%s: the log's read position lies outside its ring\n", argv[0]);
        return 1;
    }

    // Without -f: at most one lap of the ring (a busy writer could otherwise keep us going),
    // and a record that stays incomplete for about 100 ms ends the listing.
    long budget = reader->getShmLogBufSize() / 8 + 1;
    int retries = 0;
    std::string line;
    while (follow || budget-- > 0) {
        if (!reader->nextLog(line)) {
            if (!follow && ++retries > 50) {
                fprintf(stderr, "%s: stopped at a record that stays incomplete\n", argv[0]);
                return 1;
            }
            usleep(2000);
            continue;
        }
        retries = 0;
        if (line.empty()) {
            if (!follow)
                break;
            fflush(stdout);
            usleep(100000);
            continue;
        }
        // A text may end in its own newline (the writer marks cut texts with one).
        fputs(line.c_str(), stdout);
        if (line.back() != '\n')
            fputc('\n', stdout);
    }
    return 0;
}
