// The console entry: runs one client on the calling thread until SIGINT, SIGQUIT, SIGTERM,
// SIGHUP or a terminal status stops it, and the command line of the console program around it.
#ifndef PELTO_MAIN_H
#define PELTO_MAIN_H

#include <signal.h>

// Runs one client on settingsPath, with the given profile when withProfile (else the
// file's groupname, username and passwd are replaced by ""). Returns 0 once the client
// has stopped and been deleted.
int pelto_main(bool withProfile, const char* group, const char* user, const char* passwd,
               const char* settingsPath);
// The same run, giving the console program's exit status (ConsoleExitStatus). With
// maskAfterHandlers (the mask BlockStopSignals gave), the calling thread's signal mask is
// set to it once sig_proc is in place, so that a stop held back until then is handled; the
// client, its threads and the commands it runs get that mask.
int pelto_run(bool withProfile, const char* group, const char* user, const char* passwd,
              const char* settingsPath, const sigset_t* maskAfterHandlers = nullptr);

// Blocks the stop signals (those of sig_proc) on the calling thread and returns the mask
// from before. The console program's main calls it first, so that a stop that comes while
// the settings file is read waits for its handler instead of ending the program at once or
// being lost: a blocked signal stays pending on Linux even while its disposition is the
// SIG_IGN a shell starts a script's background job with (for SIGINT and SIGQUIT), and
// pelto_run puts sig_proc in its place before it unblocks.
sigset_t BlockStopSignals();

// The console program's exit statuses besides 0 (stopped by a signal), 1 (the settings
// file cannot be read; kExitOtherStop) and 2 (bad arguments): one per terminal status, the
// status's own number.
const int kExitOtherStop = 1;
const int kExitWrongLogin = 3;       // the login was refused ("Wrong username or password!" ...)
const int kExitTapFailed = 5;        // "Can not open virtual NIC card!"
const int kExitLoginElsewhere = 6;   // the user logged in elsewhere
const int kExitAdminKick = 7;        // kicked by the administrator
// The exit status of a run that ended in finalStatus, bySignal when a stop signal ended it.
// A terminal status wins over a signal that came with it.
int ConsoleExitStatus(int finalStatus, bool bySignal);

// The SIGINT/SIGQUIT/SIGTERM/SIGHUP handler: stops the client that pelto_main runs; one
// that comes while pelto_main builds the client stops it as soon as it is built. Safe on any
// thread at any moment: pelto_main deletes a client only once no handler holds it.
void sig_proc(int);

// The console program: "FILE" runs a client with the profile read from FILE,
// "--config FILE" runs the configuration tool on FILE, "--help" prints the usage.
// Returns the process exit status. maskBefore: the mask from before main blocked the stop
// signals (BlockStopSignals), put back by the run once their handler is in place, and
// before the configuration tool starts, so that a stop signal there ends it as it always
// did.
int console_main(int argc, char** argv, const sigset_t* maskBefore = nullptr);

#endif
