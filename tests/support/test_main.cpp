// The main of every unit test binary. Before any test runs it points the shared-memory log at
// a key file of this process, so that no test ever clears a running client's log.
#include <gtest/gtest.h>

#include "PLShmLogManager.h"
#include "ScratchShmKey.h"

int main(int argc, char** argv)
{
    // Static, so that the segment and the file are removed on exit() as well.
    static ScratchShmKey logKey;
    setShmLogKeyPath(logKey.path());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
