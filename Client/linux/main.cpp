// The console program: a thin main around the console entry.
#include "pelto_main.h"

#include <cstdio>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv)
{
    // First of all, so that a stop that comes while the settings file is read is kept for
    // the client, as a later one is. (One that comes before main, while the program is
    // loaded, cannot be: it meets the disposition and the mask the program was started
    // with.)
    sigset_t maskBefore = BlockStopSignals();
    int status = console_main(argc, argv, &maskBefore);
    // The client is gone, but a query it abandoned may still wait on a look-up that nothing
    // can cut short, and that thread has touched objects that exit() destroys (the log
    // library's lock among them). So the program ends without running those destructors:
    // the output is flushed here, and nothing else of them needs to run at the end.
    fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check that exit() would end an AddressSanitizer build with; it ends the
    // program itself when it finds a leak.
    __lsan_do_leak_check();
#endif
    _exit(status);
}
