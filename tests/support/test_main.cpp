// The main of every unit test binary. Before any test runs it gives the shared-memory log a
// segment of this process only, so that no test ever clears a running client's log.
#include <gtest/gtest.h>

#include "ScratchShmKey.h"

int main(int argc, char** argv)
{
    UseScratchShmLog();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
