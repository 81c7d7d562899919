// The log viewer: prints the records of a shared-memory log segment, one line each, oldest
// first; with -f it then keeps following the writer until interrupted. It only reads.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "PLShmLogReader.h"

namespace {
// --help shows this on standard output; a bad command line on standard error, with status 2.
void usage(FILE* out, const char* prog)
{
    fprintf(out, "usage: %s [-f] [key-file]\n"
                 "       %s --help\n"
                 "  prints the shared-memory log whose key file is key-file (default %s);\n"
                 "  -f keeps following new records until interrupted\n",
            prog, prog, g_PLSHM_LOG_PATH);
}
}  // namespace

int main(int argc, char** argv)
{
    // Help only alone, as the other programs take it: "--help extra" is a bad command line.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout, argv[0]);
        return 0;
    }
    bool follow = false;
    const char* path = g_PLSHM_LOG_PATH;
    opterr = 0;  // the usage says what is wrong
    int opt;
    while ((opt = getopt(argc, argv, "f")) != -1) {
        if (opt != 'f') {
            usage(stderr, argv[0]);
            return 2;
        }
        follow = true;
    }
    if (optind + 1 < argc) {
        usage(stderr, argv[0]);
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
