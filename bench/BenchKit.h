// What the benchmarks share: no shared-memory log segment, and a UDP socket on a loopback
// address that swallows what it is sent and can send datagrams of its own. Benchmark
// support only.
#ifndef BENCHKIT_H
#define BENCHKIT_H

#include "PLShmLogManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// Keeps the benchmarks away from any real log segment.
struct NoShmLog {
    NoShmLog()
    {
        static char path[] = "/nonexistent/bench-shm-log-key";
        setShmLogKeyPath(path);
    }
};
inline NoShmLog g_noShmLog;

struct Sink {
    int fd;
    unsigned short port;
    explicit Sink(const char* ip = "127.0.0.1")
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(ip);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Sink() { close(fd); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    void drain() const
    {
        char buf[2048];
        while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
    }
    // Sends bytes to 127.0.0.1:to.
    void sendTo(unsigned short to, const std::string& bytes) const
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
};

#endif
