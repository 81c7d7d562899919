// A temporary key file for a System V segment of the test's own, so that tests never touch
// the segment of a running client. Removes the file, and the segment of its key, when done.
#ifndef SCRATCHSHMKEY_H
#define SCRATCHSHMKEY_H

#include <sys/types.h>

#include <climits>

class ScratchShmKey {
public:
    // Picks a new file whose ftok key (project id 0) names no segment yet. When no free key
    // is found, path() names a file that does not exist, so that no segment can be made.
    ScratchShmKey();
    // In the process that made it (not in a forked child): removes the segment and the file.
    ~ScratchShmKey();
    ScratchShmKey(const ScratchShmKey&) = delete;
    ScratchShmKey& operator=(const ScratchShmKey&) = delete;

    char* path() { return m_path; }
    key_t key() const { return m_key; }
    // Removes the segment of the key, if any.
    void removeSegment() const;
    // Removes the segment's key and the file now: a segment still attached lives on, without
    // a key, until its last user ends (however it ends). path() keeps its text.
    void release();

private:
    char m_path[PATH_MAX];
    key_t m_key;
    pid_t m_owner;
};

// Gives the process-wide shared-memory log a small segment of this process only, so that no
// test ever clears a running client's log: the writer is made now on a key of its own, then
// the key and its file go at once, so the segment (still attached) disappears when the
// process ends, even by a crash. For the main of a test binary, before any test runs.
void UseScratchShmLog();

#endif
