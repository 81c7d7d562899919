// Test access to a log segment from outside its writer: attaches it by key to enter modules
// in its header and to lay down or damage records by hand.
#ifndef SHMLOGSEGMENTVIEW_H
#define SHMLOGSEGMENTVIEW_H

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <string>

#include "PLShmLogInternalComm.h"

class ShmLogSegmentView {
public:
    explicit ShmLogSegmentView(key_t key) : m_base(nullptr), m_id(shmget(key, 0, 0))
    {
        if (m_id != -1) {
            void* a = shmat(m_id, nullptr, 0);
            if (a != reinterpret_cast<void*>(-1))
                m_base = static_cast<char*>(a);
        }
    }
    ~ShmLogSegmentView()
    {
        if (m_base != nullptr)
            shmdt(m_base);
    }
    ShmLogSegmentView(const ShmLogSegmentView&) = delete;
    ShmLogSegmentView& operator=(const ShmLogSegmentView&) = delete;

    bool ok() const { return m_base != nullptr; }
    int id() const { return m_id; }
    ShmLogHeader* header() { return reinterpret_cast<ShmLogHeader*>(m_base); }
    unsigned char* data() { return reinterpret_cast<unsigned char*>(m_base) + PLSHM_HEADER_SIZE; }
    size_t size() const
    {
        struct shmid_ds ds;
        return shmctl(m_id, IPC_STAT, &ds) == 0 ? ds.shm_segsz : 0;
    }
    // Processes attached to the segment, this view included.
    long attachCount() const
    {
        struct shmid_ds ds;
        return shmctl(m_id, IPC_STAT, &ds) == 0 ? static_cast<long>(ds.shm_nattch) : -1;
    }

    // Enters a module in the next free slot of the header; returns its id.
    unsigned char addModule(const char* name, unsigned char level = 0, bool enabled = true)
    {
        return addModuleTo(header(), name, level, enabled);
    }

    static unsigned char addModuleTo(ShmLogHeader* h, const char* name, unsigned char level,
                                     bool enabled)
    {
        unsigned char id = h->moduleCount;
        ShmLogModuleEntry& e = h->modules[id];
        memset(&e, 0, sizeof e);
        memcpy(e.name, name, strnlen(name, sizeof e.name - 1));
        e.level = level;
        e.enabled = enabled ? 1 : 0;
        h->moduleCount = static_cast<unsigned char>(id + 1);
        return id;
    }

    // Lays a record down at `pos` of a data area the way the writer does, end mark included;
    // returns the position after it.
    static int putRecord(unsigned char* data, int pos, unsigned char id, unsigned char level,
                         uint32_t ms, const std::string& text)
    {
        unsigned char* r = data + pos;
        r[0] = static_cast<unsigned char>(text.size());
        r[1] = id;
        r[2] = level;
        memcpy(r + 3, &ms, sizeof ms);
        memcpy(r + 7, text.data(), text.size());
        r[7 + text.size()] = 0;
        r[8 + text.size()] = 0;
        return pos + static_cast<int>(text.size()) + 8;
    }

private:
    char* m_base;
    int m_id;
};

#endif
