// The console entry: runs one client on the calling thread until SIGINT, SIGQUIT, SIGTERM or a
// terminal status stops it, and the command line of the console program around it.
#ifndef PELTO_MAIN_H
#define PELTO_MAIN_H

// Runs one client on settingsPath, with the given profile when withProfile (else the
// file's groupname, username and passwd are replaced by ""). Returns 0 once the client
// has stopped and been deleted.
int pelto_main(bool withProfile, const char* group, const char* user, const char* passwd,
               const char* settingsPath);
// The SIGINT/SIGQUIT/SIGTERM handler: stops the client that pelto_main runs, if any. Safe on
// any thread at any moment: pelto_main deletes a client only once no handler holds it.
void sig_proc(int);

// The console program: "FILE" runs a client with the profile read from FILE,
// "--config FILE" runs the configuration tool on FILE, "--help" prints the usage.
// Returns the process exit status.
int console_main(int argc, char** argv);

#endif
