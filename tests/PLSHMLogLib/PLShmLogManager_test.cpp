// The log writer: registration answers, the segment it makes and clears, and its header.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include "PLShmLogManager.h"
#include "PLShmLogInternalComm.h"

// The process-wide manager runs on the key file the test main chose for this process.
TEST(PLLOGManagerInst, RegistersNothingAndUsesThisProcessKey)
{
    ASSERT_STRNE(g_PLSHM_LOG_PATH, "/var/run/stunclient");
    IPLLOGManager* m = IPLLOGManager::getInst();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m, IPLLOGManager::getInst());
    EXPECT_FALSE(setShmLogKeyPath(g_PLSHM_LOG_PATH));

    EXPECT_EQ(m->createLog("MsgSock", 0), 255);
    EXPECT_EQ(m->findLogger("MsgSock"), 255);
    EXPECT_EQ(m->findLogger("Main"), 255);
    EXPECT_EQ(m->findLogger(""), 255);
    EXPECT_EQ(m->findLogger(nullptr), 255);
    EXPECT_FALSE(m->pushLog(0, 5, __FILE__, __LINE__, "no module %d", 0));
    EXPECT_FALSE(m->enableLog(0, true));

    key_t key = ftok(g_PLSHM_LOG_PATH, 0);
    ASSERT_NE(key, -1);
    int id = shmget(key, 0, 0);
    ASSERT_NE(id, -1);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, static_cast<size_t>(g_PLSHM_DEFAULT_BUFFER_SIZE));
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
}
