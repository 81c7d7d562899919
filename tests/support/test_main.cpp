// The main of every unit test binary. Before any test runs it gives the shared-memory log a
// segment of this process only, so that no test ever clears a running client's log.
#include <gtest/gtest.h>

#include "PLShmLogManager.h"
#include "ScratchShmKey.h"

int main(int argc, char** argv)
{
    // The writer is made now, on a key file of our own; then the key and the file go at once,
    // so the segment (still attached) disappears when this process ends, even by a crash.
    // No test reads the process-wide log, so a small segment does (10 MiB costs every test
    // process a tenth of a second to clear).
    static ScratchShmKey logKey;
    setShmLogKeyPath(logKey.path());
    g_PLSHM_DEFAULT_BUFFER_SIZE = 64 * 1024;
    IPLLOGManager::getInst();
    logKey.release();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
