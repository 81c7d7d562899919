// Settings texts for tests that build a client object: the index-server connections go
// to loopback, never to the built-in host names, and the UDP listen ports start away from
// those of a running client. Test support only.
#ifndef CLIENTTESTSETTINGS_H
#define CLIENTTESTSETTINGS_H

#include <unistd.h>

#include <string>

// The first local listen port the settings below make a client try.
inline unsigned short ClientTestFirstPort()
{
    return static_cast<unsigned short>(19800 + 20000 + getpid() % 10000);
}

// Key=value lines: loopback index hosts, a per-process port range, then `extra`.
inline std::string ClientTestSettings(const std::string& extra = std::string())
{
    return "IndexSrvHost=127.0.0.1\n"
           "IndexSrvHost2=127.0.0.1\n"
           "LocalPortOffset=" + std::to_string(ClientTestFirstPort() - 19800) + "\n" + extra;
}

#endif
