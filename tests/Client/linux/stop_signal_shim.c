/* Test support, preloaded into the console program: raises one stop signal at a chosen
 * moment of the program's start, so that a test can make a stop arrive exactly there
 * instead of racing for it. Not part of any program.
 *
 * STOP_SHIM_SIGNAL  the signal's number.
 * STOP_SHIM_AT      "open:PATH": as the program first opens PATH (its settings file);
 *                   "handler": as it first installs a handler for SIGINT, SIGQUIT, SIGTERM
 *                   or SIGHUP, before the handler is in place;
 *                   "fsync": as it first calls fsync (a file's new text written, not yet
 *                   made durable nor put in place);
 *                   "socket": as it first makes a socket once it has handlers for all of
 *                   SIGINT, SIGQUIT, SIGTERM and SIGHUP (the console's client is being
 *                   built: its UDP socket is the first it makes).
 * The signal is raised once, on the thread that makes the call, before the call is made.
 * STOP_SHIM_NO_TMPFILE  when set, an openat of a file without a name (O_TMPFILE) fails
 *                   with EOPNOTSUPP, as on a file system that cannot make one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static int raised;

static void raise_at(const char* moment)
{
    const char* at = getenv("STOP_SHIM_AT");
    const char* signo = getenv("STOP_SHIM_SIGNAL");
    if (raised || !at || !signo || strcmp(at, moment) != 0)
        return;
    raised = 1;
    raise(atoi(signo));
}

static int is_stop_signal(int signo)
{
    return signo == SIGINT || signo == SIGQUIT || signo == SIGTERM || signo == SIGHUP;
}

/* The stop signals that have a handler of the program's own, one bit each. */
static unsigned handled;

static void note_handler(int signo, sighandler_t handler)
{
    unsigned bit = 1u << signo;
    if (handler != SIG_DFL && handler != SIG_IGN)
        handled |= bit;
    else
        handled &= ~bit;
}

static void opening(const char* path)
{
    const char* at = getenv("STOP_SHIM_AT");
    if (at && path && strncmp(at, "open:", 5) == 0 && strcmp(at + 5, path) == 0)
        raise_at(at);
}

int sigaction(int signo, const struct sigaction* action, struct sigaction* before)
{
    static int (*next)(int, const struct sigaction*, struct sigaction*);
    if (!next)
        next = (int (*)(int, const struct sigaction*, struct sigaction*))dlsym(RTLD_NEXT, "sigaction");
    if (action && is_stop_signal(signo)) {
        raise_at("handler");
        note_handler(signo, (action->sa_flags & SA_SIGINFO) ? (sighandler_t)action->sa_sigaction
                                                            : action->sa_handler);
    }
    return next(signo, action, before);
}

sighandler_t signal(int signo, sighandler_t handler)
{
    static sighandler_t (*next)(int, sighandler_t);
    if (!next)
        next = (sighandler_t (*)(int, sighandler_t))dlsym(RTLD_NEXT, "signal");
    if (is_stop_signal(signo)) {
        raise_at("handler");
        note_handler(signo, handler);
    }
    return next(signo, handler);
}

static int open_next(const char* name, const char* path, int flags, va_list args)
{
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    int (*next)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
    opening(path);
    return next(path, flags, mode);
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = open_next("open", path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = open_next("open64", path, flags, args);
    va_end(args);
    return fd;
}

static int openat_next(const char* name, int folder, const char* path, int flags, va_list args)
{
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    int (*next)(int, const char*, int, ...) =
        (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, name);
    if ((flags & O_TMPFILE) == O_TMPFILE && getenv("STOP_SHIM_NO_TMPFILE")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next(folder, path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = openat_next("openat", folder, path, flags, args);
    va_end(args);
    return fd;
}

int openat64(int folder, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = openat_next("openat64", folder, path, flags, args);
    va_end(args);
    return fd;
}

int fsync(int fd)
{
    static int (*next)(int);
    if (!next)
        next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    raise_at("fsync");
    return next(fd);
}

int socket(int domain, int type, int protocol)
{
    static int (*next)(int, int, int);
    const unsigned all = (1u << SIGINT) | (1u << SIGQUIT) | (1u << SIGTERM) | (1u << SIGHUP);
    if (!next)
        next = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    if ((handled & all) == all)
        raise_at("socket");
    return next(domain, type, protocol);
}
