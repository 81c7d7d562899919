// The log writer: registration answers, the segment it makes and clears, the header it
// writes, which records it accepts and how it lays them down.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CPLLOGManagerImp.h"
#include "PLShmLogManager.h"
#include "ScratchShmKey.h"
#include "ShmLogSegmentView.h"

namespace {
const int kSegSize = PLSHM_HEADER_SIZE + 8192;
}

// The process-wide manager runs on the key file the test main chose for this process.
TEST(PLLOGManagerInst, RegistersNothingAndUsesThisProcessKey)
{
    ASSERT_STRNE(g_PLSHM_LOG_PATH, "/var/run/stunclient");
    IPLLOGManager* first = nullptr;
    IPLLOGManager* second = nullptr;
    std::thread a([&] { first = IPLLOGManager::getInst(); });
    std::thread b([&] { second = IPLLOGManager::getInst(); });
    a.join();
    b.join();
    IPLLOGManager* m = IPLLOGManager::getInst();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m, first);
    EXPECT_EQ(m, second);
    EXPECT_FALSE(setShmLogKeyPath(g_PLSHM_LOG_PATH));

    EXPECT_EQ(m->createLog("MsgSock", 0), 255);
    EXPECT_EQ(m->findLogger("MsgSock"), 255);
    EXPECT_EQ(m->findLogger("Main"), 255);
    EXPECT_EQ(m->findLogger(""), 255);
    EXPECT_EQ(m->findLogger(nullptr), 255);
    EXPECT_FALSE(m->pushLog(0, 5, __FILE__, __LINE__, "no module %d", 0));
    EXPECT_FALSE(m->enableLog(0, true));
    EXPECT_FALSE(m->setLogLevel(0, PLLOG_LEVEL_TRACE));
    EXPECT_FALSE(m->prePushLog(0, 5));

    // The test main already dropped the key file (the segment goes with the process).
    EXPECT_EQ(ftok(g_PLSHM_LOG_PATH, 0), -1);
}

TEST(PLLOGManager, LevelTexts)
{
    const char* expected[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};
    for (unsigned char l = 0; l < 6; ++l)
        EXPECT_STREQ(logLevelID2String(l), expected[l]) << int(l);
    EXPECT_EQ(logLevelID2String(6), nullptr);
    EXPECT_EQ(logLevelID2String(255), nullptr);
}

TEST(PLLOGManager, WithoutKeyFileRunsWithoutSegment)
{
    testing::internal::CaptureStderr();
    CPLLOGManagerImp m("/nonexistent-lan-dir/stunclient", kSegSize);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("user file /nonexistent-lan-dir/stunclient as key for shared memory\n", 0), 0u)
        << err;
    EXPECT_GT(err.size(), strlen("user file /nonexistent-lan-dir/stunclient as key for shared memory\n") + 1);
    EXPECT_EQ(m.createLog("Main", 0), 255);
    EXPECT_FALSE(m.enableLog(0, true));
    EXPECT_FALSE(m.isLogEnable(0));
    EXPECT_FALSE(m.pushLog(0, 5, __FILE__, __LINE__, "x"));
    EXPECT_TRUE(m.setDefaultLogLevel(PLLOG_LEVEL_WARN));
    EXPECT_FALSE(m.Check(0));
}

class WriterSegment : public testing::Test {
protected:
    ScratchShmKey key;
};

// Whatever the segment held (an older run's log, or a smaller segment of an older build),
// a new writer starts from a cleared segment of its own size with a fresh header.
TEST_F(WriterSegment, StartsClearedWithFreshHeader)
{
    int old = shmget(key.key(), 4096, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(old, -1);
    {
        // On the writer's own clock: time() reads a coarser one, which can still show the
        // last second when the writer has already seen the next.
        struct timeval before, after;
        gettimeofday(&before, nullptr);
        CPLLOGManagerImp w(key.path(), 10485760);
        gettimeofday(&after, nullptr);
        ShmLogSegmentView seg(key.key());
        ASSERT_TRUE(seg.ok());
        EXPECT_NE(seg.id(), old);
        struct shmid_ds ds;
        EXPECT_EQ(shmctl(old, IPC_STAT, &ds), -1) << "the smaller segment is removed";
        EXPECT_EQ(seg.size(), 10485760u);
        ASSERT_EQ(shmctl(seg.id(), IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);

        ShmLogHeader* h = seg.header();
        EXPECT_EQ(h->magic, 0xF252CB06u);
        EXPECT_EQ(h->headerSize, 3608u);
        EXPECT_EQ(h->dataSize, 10485760u - 3608);
        EXPECT_EQ(h->moduleCount, 0);
        EXPECT_EQ(h->readPos, 0);
        EXPECT_EQ(h->writePos, 0);
        EXPECT_GE(h->startTime, before.tv_sec);
        EXPECT_LE(h->startTime, after.tv_sec);

        // Leave a module and records behind, and garbage beyond them.
        unsigned char id = seg.addModule("Old");
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(w.pushLog(id, 2, __FILE__, __LINE__, "old record %d", i));
        memset(seg.data() + 2000, 0xA5, 3000);
    }
    CPLLOGManagerImp again(key.path(), 10485760);
    ShmLogSegmentView seg(key.key());
    ASSERT_TRUE(seg.ok());
    EXPECT_EQ(seg.header()->moduleCount, 0);
    EXPECT_EQ(seg.header()->writePos, 0);
    std::vector<unsigned char> zeros(10485760 - 3608, 0);
    EXPECT_EQ(memcmp(seg.data(), zeros.data(), zeros.size()), 0);
    EXPECT_FALSE(again.pushLog(0, 5, __FILE__, __LINE__, "module gone"));
}

// Which records are written: only for entered, enabled modules at or above their level.
TEST_F(WriterSegment, AcceptsOnlyEnabledModulesAtTheirLevel)
{
    CPLLOGManagerImp w(key.path(), kSegSize);
    ShmLogSegmentView seg(key.key());
    ASSERT_TRUE(seg.ok());
    unsigned char info = seg.addModule("Info", 2, true);
    unsigned char off = seg.addModule("Off", 0, false);
    struct Case {
        unsigned char id;
        int level;
        bool accepted;
    } cases[] = {
        {info, 1, false}, {info, 2, true}, {info, 5, true}, {off, 5, false},
        {2, 5, false},    {254, 5, false}, {255, 5, false},
    };
    for (const Case& c : cases) {
        int wp = seg.header()->writePos;
        EXPECT_EQ(w.pushLog(c.id, c.level, __FILE__, __LINE__, "level %d", c.level), c.accepted)
            << int(c.id) << " " << c.level;
        EXPECT_EQ(seg.header()->writePos != wp, c.accepted) << int(c.id) << " " << c.level;
    }
    // Accepted without a record: nothing to format.
    int wp = seg.header()->writePos;
    EXPECT_TRUE(w.pushLog(info, 2, __FILE__, __LINE__, nullptr));
    EXPECT_TRUE(w.pushLog(info, 2, __FILE__, __LINE__, "%s", ""));
    EXPECT_EQ(seg.header()->writePos, wp);

    // Flags and levels act on entries below the module count only.
    EXPECT_TRUE(w.enableLog(off, true));
    EXPECT_TRUE(w.isLogEnable(off));
    EXPECT_TRUE(w.pushLog(off, 0, __FILE__, __LINE__, "now on"));
    EXPECT_TRUE(w.enableFileLine(info, true));
    EXPECT_TRUE(w.enableThreadID(info, true));
    EXPECT_TRUE(w.isFileLineEnable(info));
    EXPECT_TRUE(w.isThreadIDEnable(info));
    EXPECT_FALSE(w.isThreadIDEnable(off));
    EXPECT_FALSE(w.enableFileLine(2, true));
    EXPECT_FALSE(w.isFileLineEnable(2));
    seg.header()->modules[2].level = 1;
    EXPECT_TRUE(w.setDefaultLogLevel(PLLOG_LEVEL_ERROR));
    EXPECT_EQ(seg.header()->modules[info].level, 4);
    EXPECT_EQ(seg.header()->modules[off].level, 4);
    EXPECT_EQ(seg.header()->modules[2].level, 1);
    EXPECT_FALSE(w.pushLog(info, 3, __FILE__, __LINE__, "below the new level"));
}

// The record bytes: head, text, NUL and end mark; a long text is cut to 255 characters with
// a newline as its last one.
TEST_F(WriterSegment, LaysRecordsDown)
{
    CPLLOGManagerImp w(key.path(), kSegSize);
    ShmLogSegmentView seg(key.key());
    ASSERT_TRUE(seg.ok());
    seg.addModule("A");
    unsigned char id = seg.addModule("B");
    unsigned char* d = seg.data();
    d[12] = 0x77;  // where the end mark of the first record goes

    ASSERT_TRUE(w.pushLog(id, 3, "file.cpp", 12, "abc%d", 7));
    EXPECT_EQ(d[0], 4);
    EXPECT_EQ(d[1], id);
    EXPECT_EQ(d[2], 3);
    uint32_t ms;
    memcpy(&ms, d + 3, 4);
    EXPECT_LT(ms, 10000u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d) + 7), "abc7");
    EXPECT_EQ(d[11], 0);
    EXPECT_EQ(d[12], 0);
    EXPECT_EQ(seg.header()->writePos, 12);
    EXPECT_TRUE(w.Check(0));

    std::string longText(300, 'x');
    ASSERT_TRUE(w.pushLog(id, 3, __FILE__, __LINE__, "%s", longText.c_str()));
    unsigned char* r = d + 12;
    EXPECT_EQ(r[0], 255);
    EXPECT_EQ(r[7 + 253], 'x');
    EXPECT_EQ(r[7 + 254], '\n');
    EXPECT_EQ(r[7 + 255], 0);
    EXPECT_EQ(r[8 + 255], 0);
    EXPECT_EQ(seg.header()->writePos, 12 + 263);

    d[7] = 'Z';
    d[8] = '\0';  // text shorter than its length byte
    EXPECT_FALSE(w.Check(0));
}

namespace {
struct timeval g_logNow;
void logClock(struct timeval* now) { *now = g_logNow; }
}  // namespace

// A record's milliseconds count from the whole second the writer started in, on the
// writer's clock, and are kept to 32 bits.
TEST_F(WriterSegment, RecordMillisecondsOnAFixedClock)
{
    g_logNow = {1000, 250000};
    CPLLOGManagerImp w(key.path(), kSegSize, logClock);
    ShmLogSegmentView seg(key.key());
    ASSERT_TRUE(seg.ok());
    EXPECT_EQ(seg.header()->startTime, 1000);
    unsigned char id = seg.addModule("Clock");
    const struct {
        struct timeval now;
        uint32_t ms;
    } rows[] = {
        {{1000, 250000}, 250},
        {{1000, 999999}, 999},
        {{1003, 42999}, 3042},
        {{1000 + 4294968, 0}, 704},  // 4294968000 ms, past 2^32
    };
    for (const auto& r : rows) {
        g_logNow = r.now;
        int wp = seg.header()->writePos;
        ASSERT_TRUE(w.pushLog(id, 2, __FILE__, __LINE__, "at %ld", static_cast<long>(r.now.tv_sec)));
        // Copied out: the packed field may lie at any address, and EXPECT_EQ takes references.
        const uint32_t ms = reinterpret_cast<const ShmLogRecord*>(seg.data() + wp)->millis;
        EXPECT_EQ(ms, r.ms) << r.now.tv_sec << "." << r.now.tv_usec;
    }
}

// Check takes the record at the read position as whole only with a level of at most 5.
TEST_F(WriterSegment, CheckTakesLevelFiveAndRefusesSix)
{
    CPLLOGManagerImp w(key.path(), kSegSize);
    ShmLogSegmentView seg(key.key());
    ASSERT_TRUE(seg.ok());
    unsigned char id = seg.addModule("Levels");
    ASSERT_TRUE(w.pushLog(id, 5, __FILE__, __LINE__, "fatal"));
    ShmLogRecord* rec = reinterpret_cast<ShmLogRecord*>(seg.data());
    const struct {
        unsigned char level;
        bool whole;
    } rows[] = {{0, true}, {5, true}, {6, false}, {255, false}};
    for (const auto& r : rows) {
        rec->level = r.level;
        EXPECT_EQ(w.Check(0), r.whole) << int(r.level);
    }
}
