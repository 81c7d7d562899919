// The console program: a thin main around the console entry.
#include "pelto_main.h"

int main(int argc, char** argv)
{
    // First of all, so that a stop that comes while the settings file is read is kept for
    // the client, as a later one is. (One that comes before main, while the program is
    // loaded, cannot be: it meets the disposition and the mask the program was started
    // with.)
    sigset_t maskBefore = BlockStopSignals();
    return console_main(argc, argv, &maskBefore);
}
