// The window system's reachability, tried as its client libraries would reach it: the X
// display's socket (or TCP port) and its answer to the connection set-up, the Wayland
// compositor's socket. Nothing is kept open.
#include "WindowSystem.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string envOf(const char* name)
{
    const char* value = getenv(name);
    return value ? value : "";
}

int msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd until the deadline: 1 ready, 0 not in time, -1 failed.
int waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p = {fd, events, 0};
        int n = poll(&p, 1, msLeft(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? -1 : n;
    }
}

// A socket of `family` connected to `addr` by the deadline: its descriptor, or -1 with
// errno set (ETIMEDOUT when it did not connect in time).
int connectBy(int family, const sockaddr* addr, socklen_t length, Clock::time_point deadline)
{
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int err = 0;
    if (connect(fd, addr, length) != 0) {
        err = errno;
        if (err == EINPROGRESS || err == EAGAIN) {
            int ready = waitFor(fd, POLLOUT, deadline);
            socklen_t len = sizeof err;
            if (ready == 0)
                err = ETIMEDOUT;
            else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// A local socket's address: `path`, or with a leading NUL the abstract name after it.
socklen_t unixAddress(const std::string& path, sockaddr_un* addr)
{
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path)
        return 0;
    memcpy(addr->sun_path, path.data(), path.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                  (path[0] == '\0' ? 0 : 1));
}

// Sends an X connection set-up (little-endian, protocol 11.0, no authorization) and waits
// for the first byte of the answer: "" when one came, else why not.
std::string answersTheSetUp(int fd, Clock::time_point deadline)
{
    const unsigned char setUp[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (send(fd, setUp, sizeof setUp, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof setUp))
        return std::string("the connection failed: ") + strerror(errno);
    int ready = waitFor(fd, POLLIN, deadline);
    if (ready == 0)
        return "it accepted the connection and did not answer within " +
               std::to_string(kDisplayAnswerSeconds) + " s";
    unsigned char first;
    ssize_t n = ready > 0 ? recv(fd, &first, 1, 0) : -1;
    if (n == 1)
        return "";
    if (n == 0)
        return "it closed the connection without answering";
    return std::string("the connection failed: ") + strerror(errno);
}

// Whether the X display named by DISPLAY answers: "" or why not, with where it was tried.
std::string xDisplayAnswers(const std::string& display)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kDisplayAnswerSeconds);
    // [protocol/][host]:number[.screen]
    std::string rest = display, protocol;
    size_t slash = rest.find('/');
    size_t colon = rest.rfind(':');
    if (slash != std::string::npos && colon != std::string::npos && slash < colon) {
        protocol = rest.substr(0, slash);
        rest = rest.substr(slash + 1);
        colon = rest.rfind(':');
    }
    size_t digits = colon == std::string::npos ? 0 : colon + 1;
    size_t end = digits;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9')
        ++end;
    if (colon == std::string::npos || end == digits || (end < rest.size() && rest[end] != '.'))
        return "it is no display name of the form [host]:number[.screen]";
    const std::string number = rest.substr(digits, end - digits);
    std::string host = rest.substr(0, colon);
    if (host.empty() || host == "unix" || protocol == "unix") {
        // The abstract name first, then the file, as the X libraries try them.
        const std::string path = "/tmp/.X11-unix/X" + number;
        int fd = -1;
        for (const std::string& at : {std::string(1, '\0') + path, path}) {
            sockaddr_un addr;
            socklen_t length = unixAddress(at, &addr);
            fd = connectBy(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), length, deadline);
            if (fd >= 0)
                break;
        }
        if (fd < 0)
            return "nothing listens at " + path;
        std::string why = answersTheSetUp(fd, deadline);
        close(fd);
        return why;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string port = std::to_string(6000 + atoi(number.c_str()));
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0)
        return "cannot resolve " + host + ": " + gai_strerror(rc);
    std::string why = "nothing listens at " + host + " port " + port;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        int fd = connectBy(a->ai_family, a->ai_addr, a->ai_addrlen, deadline);
        if (fd < 0) {
            if (errno == ETIMEDOUT)
                why = host + " port " + port + " did not accept a connection within " +
                      std::to_string(kDisplayAnswerSeconds) + " s";
            continue;
        }
        why = answersTheSetUp(fd, deadline);
        close(fd);
        break;
    }
    freeaddrinfo(found);
    return why;
}

// Whether a Wayland compositor listens at the socket WAYLAND_DISPLAY names (the default
// name without it): "" or why not.
std::string waylandListens(const std::string& name)
{
    std::string path = name;
    if (path[0] != '/') {
        const std::string runtime = envOf("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return "XDG_RUNTIME_DIR, the folder of its socket, is not set";
        path = runtime + "/" + name;
    }
    sockaddr_un addr;
    socklen_t length = unixAddress(path, &addr);
    if (length == 0)
        return "the socket's path " + path + " is too long";
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kDisplayAnswerSeconds);
    int fd = connectBy(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), length, deadline);
    if (fd < 0)
        return "no compositor listens at " + path;
    close(fd);
    return "";
}

// One platform Qt may take: "" when it can be reached; else why not, with the display
// named ("-" alone: no display is named for it at all).
std::string platformReachable(const std::string& name)
{
    if (name == "xcb") {
        const std::string display = envOf("DISPLAY");
        if (display.empty())
            return "-";
        std::string why = xDisplayAnswers(display);
        return why.empty() ? "" : "the X display " + display + " (DISPLAY): " + why;
    }
    if (name.compare(0, 7, "wayland") == 0) {
        std::string display = envOf("WAYLAND_DISPLAY");
        const bool named = !display.empty();
        if (!named)
            display = "wayland-0";
        std::string why = waylandListens(display);
        return why.empty() ? ""
                           : "the Wayland display " + display +
                                 (named ? " (WAYLAND_DISPLAY): " : " (the default name): ") + why;
    }
    // Not a window system of its own to reach (offscreen, minimal, vnc...): Qt's to judge.
    return "";
}

}  // namespace

std::string UnreachableWindowSystem()
{
    std::vector<std::string> platforms;
    const std::string chosen = envOf("QT_QPA_PLATFORM");
    if (chosen.empty()) {
        // Qt's own choice, X11 or Wayland: whichever of them is named.
        if (!envOf("DISPLAY").empty())
            platforms.push_back("xcb");
        if (!envOf("WAYLAND_DISPLAY").empty())
            platforms.push_back("wayland");
    } else {
        size_t start = 0;
        while (start <= chosen.size()) {
            size_t end = chosen.find(';', start);
            if (end == std::string::npos)
                end = chosen.size();
            const std::string entry = chosen.substr(start, end - start);
            const std::string name = entry.substr(0, entry.find(':'));
            if (!name.empty())
                platforms.push_back(name);
            start = end + 1;
        }
    }
    std::string reasons;
    for (const std::string& name : platforms) {
        std::string why = platformReachable(name);
        if (why.empty())
            return "";
        if (why != "-")
            reasons += (reasons.empty() ? "cannot reach " : "; nor ") + why;
    }
    if (reasons.empty())
        return "needs a display (DISPLAY for X11 or WAYLAND_DISPLAY for Wayland) and has none "
               "that Qt can use; run it in a desktop session";
    return reasons + "; run it in a desktop session, or set DISPLAY (X11) or WAYLAND_DISPLAY "
                     "(Wayland) to a display that runs";
}
