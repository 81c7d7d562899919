// Builds the client object for the fuzzers that drive the client core. Not a fuzzer itself.
#ifndef CLIENTFUZZKIT_H
#define CLIENTFUZZKIT_H

#include "CStunClient.h"

#include <ace/Guard_T.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fuzzkit {

// A client of group "g1", user "alice", built on `settings` (written to a temporary file,
// which is removed again: settings are read once, at construction). Its first index contact
// goes to loopback, where nothing answers; it has handed back when this returns. Null when
// the file cannot be written.
inline CStunClient* MakeClient(const std::string& settings, const char* passwd)
{
    char path[] = "/tmp/fuzz_client_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return nullptr;
    bool written = write(fd, settings.data(), settings.size()) == static_cast<ssize_t>(settings.size());
    close(fd);
    if (!written) {
        unlink(path);
        return nullptr;
    }
    CStunClient* c = new CStunClient(path, "g1", "alice", passwd);
    unlink(path);
    for (int i = 0; i < 1000 && c->getIndexResultCount() < 1; ++i)
        usleep(10000);
    // The count goes up at the start of the locked hand-back: the lock waits for the rest.
    { ACE_Guard<ACE_Thread_Mutex> g(c->m_mutex); }
    return c;
}

}  // namespace fuzzkit

#endif
