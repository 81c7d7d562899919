// Temporary System V key files for tests.
#include "ScratchShmKey.h"

#include "PLShmLogManager.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
bool keyInUse(key_t key)
{
    if (shmget(key, 0, 0) != -1)
        return true;
    // Never share a key with the client's own log.
    key_t client = ftok("/var/run/stunclient", 0);
    return client != -1 && client == key;
}
}  // namespace

ScratchShmKey::ScratchShmKey() : m_key(-1), m_owner(getpid())
{
    const char* dir = getenv("TMPDIR");
    if (dir == nullptr || dir[0] == '\0')
        dir = "/tmp";
    // Files whose key is taken stay until a free one is found, so that mkstemp cannot hand
    // back the same inode (and so the same key) again.
    std::vector<std::string> rejected;
    for (int attempt = 0; attempt < 16 && m_key == -1; ++attempt) {
        snprintf(m_path, sizeof m_path, "%s/lan-shmkey-XXXXXX", dir);
        int fd = mkstemp(m_path);
        if (fd == -1)
            break;
        close(fd);
        key_t key = ftok(m_path, 0);
        if (key != -1 && !keyInUse(key))
            m_key = key;
        else
            rejected.push_back(m_path);
    }
    for (const std::string& p : rejected)
        unlink(p.c_str());
    if (m_key == -1) {
        fprintf(stderr, "no free shared memory key for the test; log segments disabled\n");
        snprintf(m_path, sizeof m_path, "%s/lan-shmkey-none/none", dir);
    }
}

ScratchShmKey::~ScratchShmKey()
{
    if (getpid() != m_owner || m_key == -1)
        return;
    removeSegment();
    unlink(m_path);
}

void ScratchShmKey::removeSegment() const
{
    if (m_key == -1)
        return;
    int id = shmget(m_key, 0, 0);
    if (id != -1)
        shmctl(id, IPC_RMID, nullptr);
}

void ScratchShmKey::release()
{
    if (getpid() != m_owner || m_key == -1)
        return;
    removeSegment();
    unlink(m_path);
    m_key = -1;
}

void UseScratchShmLog()
{
    // No test reads the process-wide log, so a small segment does (10 MiB costs every test
    // process a tenth of a second to clear).
    static ScratchShmKey logKey;
    setShmLogKeyPath(logKey.path());
    g_PLSHM_DEFAULT_BUFFER_SIZE = 64 * 1024;
    IPLLOGManager::getInst();
    logKey.release();
}
