// The log reader against real segments written by the writer (the ring over several laps,
// a reader that follows the writer), its line format, and segments that are damaged.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CPLLOGManagerImp.h"
#include "CPLLOGReaderImp.h"
#include "ScratchShmKey.h"
#include "ShmLogSegmentView.h"

namespace {
const int kSegSize = PLSHM_HEADER_SIZE + 16384;
const int kDataSize = kSegSize - PLSHM_HEADER_SIZE;

// Record n's text: its number first, then a filler whose length runs through 0..239.
std::string recordText(int n)
{
    char head[16];
    snprintf(head, sizeof head, "rec %06d ", n);
    return head + std::string(static_cast<size_t>((n * 37) % 240), static_cast<char>('a' + n % 26));
}

// The text after the line's "] ".
std::string textOf(const std::string& line)
{
    size_t p = line.find("] ");
    return p == std::string::npos ? std::string() : line.substr(p + 2);
}

// Every line up to the end of the written records (bounded by the ring size).
std::vector<std::string> readAll(CPLLOGReaderImp& r)
{
    std::vector<std::string> lines;
    std::string line;
    for (int i = 0; i < kDataSize / 8; ++i) {
        if (!r.nextLog(line)) {
            ADD_FAILURE() << "incomplete record after " << lines.size() << " lines";
            break;
        }
        if (line.empty())
            break;
        lines.push_back(line);
    }
    return lines;
}

class LogSegment : public testing::Test {
protected:
    LogSegment() : writer(key.path(), kSegSize), seg(key.key())
    {
        EXPECT_TRUE(seg.ok());
        if (seg.ok())
            module = seg.addModule("Ring");
    }

    void write(int from, int to)
    {
        for (int n = from; n < to; ++n)
            ASSERT_TRUE(writer.pushLog(module, 2, __FILE__, __LINE__, "%s", recordText(n).c_str()));
    }

    ScratchShmKey key;
    CPLLOGManagerImp writer;
    ShmLogSegmentView seg;
    unsigned char module = 255;
};

// Written over several laps, then read from the oldest record: the lines are the newest
// records, in order and without a gap, ending with the last one written.
TEST_F(LogSegment, RingOverSeveralLapsReadsBackNewestRecords)
{
    const int total = 600;  // about six laps of the 16 KiB ring
    write(0, total);
    CPLLOGReaderImp r;
    ASSERT_TRUE(r.init(key.path()));
    EXPECT_EQ(r.getShmLogBufSize(), kDataSize);
    EXPECT_EQ(r.findLogger("Ring"), module);
    ASSERT_TRUE(r.seekLogBegin(0));
    std::vector<std::string> lines = readAll(r);
    ASSERT_GT(lines.size(), 60u);
    int first = total - static_cast<int>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(textOf(lines[i]), recordText(first + static_cast<int>(i))) << i;
        ASSERT_EQ(lines[i].compare(0, 12, "[INFO  Ring "), 0) << lines[i];
    }
    // The oldest records kept fill the ring but for the margins.
    size_t kept = 0;
    for (int n = first; n < total; ++n)
        kept += recordText(n).size() + 8;
    EXPECT_GT(kept, static_cast<size_t>(kDataSize - 2 * 282 - 263));

    // skip moves over records; the end of the log is where the writer goes on.
    ASSERT_TRUE(r.seekLogBegin(5));
    std::string line;
    ASSERT_TRUE(r.nextLog(line));
    EXPECT_EQ(textOf(line), recordText(first + 5));
    ASSERT_TRUE(r.seekLogEnd());
    ASSERT_TRUE(r.nextLog(line));
    EXPECT_EQ(line, "");
    write(total, total + 1);
    ASSERT_TRUE(r.nextLog(line));
    EXPECT_EQ(textOf(line), recordText(total));
}

// A reader that keeps up with the writer sees every record exactly once, also across the
// wraps (what lies at the start of the ring after a wrap is a lap old and must not be read).
TEST_F(LogSegment, FollowingReaderSeesEachRecordOnceAcrossWraps)
{
    CPLLOGReaderImp r;
    ASSERT_TRUE(r.init(key.path()));
    ASSERT_TRUE(r.seekLogEnd());
    std::vector<std::string> texts;
    int written = 0;
    // Read after every record first (so some read comes right after each wrap), then after
    // batches of several.
    for (int batch = 0; batch < 600; ++batch) {
        int n = batch < 400 ? 1 : 1 + batch % 13;
        write(written, written + n);
        written += n;
        for (const std::string& l : readAll(r))
            texts.push_back(textOf(l));
    }
    ASSERT_GT(written * 130, 6 * kDataSize) << "the test must cover several wraps";
    ASSERT_EQ(texts.size(), static_cast<size_t>(written));
    for (int i = 0; i < written; ++i)
        ASSERT_EQ(texts[i], recordText(i)) << i;
}

// The line: level text, module name, local time of start time + ms, milliseconds, text.
TEST_F(LogSegment, LineFormat)
{
    seg.addModule("B");
    unsigned char msgSock = seg.addModule("MsgSock");
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    seg.header()->startTime = mktime(&t);
    int pos = ShmLogSegmentView::putRecord(seg.data(), 0, msgSock, 2, 9042, "hello");
    ShmLogSegmentView::putRecord(seg.data(), pos, module, 5, 61999, "bye\n");

    CPLLOGReaderImp r;
    ASSERT_TRUE(r.init(key.path()));
    std::string line;
    ASSERT_TRUE(r.nextLog(line));
    EXPECT_EQ(line, "[INFO  MsgSock 03-07 14:05:09 042] hello");
    ASSERT_TRUE(r.nextLog(line));
    EXPECT_EQ(line, "[FATAL Ring 03-07 14:06:01 999] bye\n");
    ASSERT_TRUE(r.nextLog(line));
    EXPECT_EQ(line, "");
}

TEST_F(LogSegment, ModuleTableAndSharedSettings)
{
    unsigned char b = seg.addModule("B", 1, false);
    unsigned char c = seg.addModule("C", 3, true);
    CPLLOGReaderImp r;
    EXPECT_FALSE(r.enableLog(0, true)) << "no segment yet";
    EXPECT_EQ(r.getLogLevel(0), 6);
    EXPECT_EQ(r.getShmLogBufSize(), 0);
    EXPECT_EQ(r.getLogTag(0), nullptr);
    std::string line = "x";
    EXPECT_FALSE(r.nextLog(line));
    EXPECT_EQ(line, "");

    ASSERT_TRUE(r.init(key.path()));
    EXPECT_EQ(r.findLogger("Ring"), 0);
    EXPECT_EQ(r.findLogger("B"), 1);
    EXPECT_EQ(r.findLogger("C"), 2);
    EXPECT_EQ(r.findLogger("D"), 255);
    EXPECT_EQ(r.findLogger(nullptr), 255);
    EXPECT_STREQ(r.getLogTag(c)->name, "C");
    EXPECT_NE(r.getLogTag(254), nullptr);
    EXPECT_EQ(r.getLogTag(255), nullptr);
    EXPECT_EQ(r.getLogLevel(c), 3);
    EXPECT_EQ(r.getLogLevel(3), 6);
    EXPECT_EQ(r.getLogLevel(200), 6);

    // Settings made by the reader take effect in the writer at once.
    EXPECT_FALSE(writer.pushLog(b, 5, __FILE__, __LINE__, "off"));
    EXPECT_TRUE(r.enableLog(b, true));
    EXPECT_TRUE(r.isLogEnable(b));
    EXPECT_TRUE(writer.pushLog(b, 5, __FILE__, __LINE__, "on"));
    EXPECT_TRUE(r.setLogLevel(b, PLLOG_LEVEL_FATAL));
    EXPECT_FALSE(writer.pushLog(b, 4, __FILE__, __LINE__, "below"));
    EXPECT_FALSE(r.setLogLevel(3, PLLOG_LEVEL_FATAL));
    EXPECT_FALSE(r.enableLog(3, true));
    EXPECT_FALSE(r.isLogEnable(3));
    EXPECT_TRUE(r.setDefaultLogLevel(PLLOG_LEVEL_DEBUG));
    for (unsigned char id : {module, b, c})
        EXPECT_EQ(r.getLogLevel(id), 1);
    EXPECT_EQ(seg.header()->modules[3].level, 0) << "entries past the count stay";
}

// A record is read only when whole; one that is not is retried at the same position.
TEST_F(LogSegment, IncompleteRecordIsRetried)
{
    CPLLOGReaderImp r;
    ASSERT_TRUE(r.init(key.path()));
    std::string line;
    ASSERT_TRUE(r.nextLog(line));
    EXPECT_EQ(line, "") << "empty log";

    int next = ShmLogSegmentView::putRecord(seg.data(), 0, module, 2, 0, "123456789x");
    seg.data()[7 + 9] = '\0';  // length 10, 9 characters
    EXPECT_FALSE(r.nextLog(line));
    EXPECT_EQ(line, "");
    EXPECT_FALSE(r.nextLog(line));
    seg.data()[7 + 9] = 'x';
    ASSERT_TRUE(r.nextLog(line));
    EXPECT_EQ(textOf(line), "123456789x");
    ShmLogSegmentView::putRecord(seg.data(), next, module, 2, 0, "after");
    ASSERT_TRUE(r.nextLog(line));
    EXPECT_EQ(textOf(line), "after");
}

// After the last record before the wrap margin, reading goes on at offset 0.
TEST_F(LogSegment, ReadsOnFromStartAfterWrapMargin)
{
    std::string big(250, 'q');
    int pos = 0;
    int last = 0;
    while (pos + 282 < kDataSize) {
        last = pos;
        pos = ShmLogSegmentView::putRecord(seg.data(), pos, module, 2, 0, big);
    }
    ShmLogSegmentView::putRecord(seg.data(), 0, module, 2, 0, "first after wrap");
    seg.header()->readPos = last;
    CPLLOGReaderImp r;
    ASSERT_TRUE(r.init(key.path()));
    ASSERT_TRUE(r.seekLogBegin(0));
    std::string line;
    ASSERT_TRUE(r.nextLog(line));
    EXPECT_EQ(textOf(line), big);
    ASSERT_TRUE(r.nextLog(line));
    EXPECT_EQ(textOf(line), "first after wrap");
}

// The reader detaches what it attached: on a refused segment, on re-init and when destroyed.
TEST_F(LogSegment, DetachesWhatItAttached)
{
    long base = seg.attachCount();  // the writer and this view
    {
        CPLLOGReaderImp r;
        ASSERT_TRUE(r.init(key.path()));
        EXPECT_EQ(seg.attachCount(), base + 1);
        ASSERT_TRUE(r.init(key.path()));
        EXPECT_EQ(seg.attachCount(), base + 1);
        seg.header()->magic = 0x12345678;
        EXPECT_FALSE(r.init(key.path()));
        EXPECT_EQ(seg.attachCount(), base);
        EXPECT_EQ(r.findLogger("Ring"), 255);
        EXPECT_EQ(r.getShmLogBufSize(), 0);
        seg.header()->magic = PLSHM_LOG_MAGIC;
        ASSERT_TRUE(r.init(key.path()));
    }
    EXPECT_EQ(seg.attachCount(), base);
}

TEST(PLLOGReaderInit, RefusesMissingKeyOrSegment)
{
    CPLLOGReaderImp r;
    EXPECT_FALSE(r.init(nullptr));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.init("/nonexistent-lan-dir/stunclient"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ftok failed("), std::string::npos) << err;
    EXPECT_NE(err.find("), /nonexistent-lan-dir/stunclient not exist!\n"), std::string::npos) << err;

    ScratchShmKey key;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.init(key.path()));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("for read shmget failed(", 0), 0u) << err;

    IPLLOGReader* inst = IPLLOGReader::getInst();
    EXPECT_NE(inst, nullptr);
    EXPECT_EQ(inst, IPLLOGReader::getInst());
}

// A real segment whose header claims more than the segment holds, or sizes that make no
// sense, is refused.
TEST(PLLOGReaderInit, RefusesHeaderSizesThatDoNotFitTheSegment)
{
    struct Case {
        uint32_t headerSize;
        uint32_t dataSize;
        bool accepted;
    } cases[] = {
        {3608, 8192, true},       {3608, 4000, true},  {3608, 8193, false},
        {3607, 8192, false},      {3608, 100, false},  {0xFFFFFFF0u, 0x20, false},
        {3608, 0xFFFFFFFFu, false}, {12000, 0, false},
    };
    for (const Case& c : cases) {
        ScratchShmKey key;
        int id = shmget(key.key(), 3608 + 8192, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_NE(id, -1);
        ShmLogSegmentView seg(key.key());
        ASSERT_TRUE(seg.ok());
        seg.header()->magic = PLSHM_LOG_MAGIC;
        seg.header()->headerSize = c.headerSize;
        seg.header()->dataSize = c.dataSize;
        CPLLOGReaderImp r;
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.init(key.path()), c.accepted) << c.headerSize << "+" << c.dataSize;
        testing::internal::GetCapturedStderr();
        if (c.accepted) {
            EXPECT_EQ(r.getShmLogBufSize(), static_cast<int>(c.dataSize));
        }
        EXPECT_EQ(seg.attachCount(), c.accepted ? 2 : 1);
    }
}

// Damaged images: the reader refuses or skips what does not hold together, and never reads
// outside the image (the image is exactly as big as it claims, so ASan sees any overrun).
class DamagedImage : public testing::Test {
protected:
    DamagedImage() : image(PLSHM_HEADER_SIZE + 2048, 0)
    {
        h()->magic = PLSHM_LOG_MAGIC;
        h()->headerSize = PLSHM_HEADER_SIZE;
        h()->dataSize = 2048;
        ShmLogSegmentView::addModuleTo(h(), "Mod", 0, true);
    }
    ShmLogHeader* h() { return reinterpret_cast<ShmLogHeader*>(image.data()); }
    unsigned char* data() { return image.data() + PLSHM_HEADER_SIZE; }
    std::vector<unsigned char> image;
};

TEST_F(DamagedImage, PositionsOutsideTheRingAreRefused)
{
    const int32_t bad[] = {-1, INT_MIN, 2048, 2048 - 282, 2048 - 1, INT_MAX};
    for (int32_t pos : bad) {
        CPLLOGReaderImp r;
        ASSERT_TRUE(r.initFromImage(image.data(), image.size()));
        ShmLogSegmentView::putRecord(data(), 0, 0, 2, 0, "at zero");
        h()->readPos = pos;
        h()->writePos = pos;
        EXPECT_FALSE(r.seekLogBegin(0)) << pos;
        EXPECT_FALSE(r.seekLogEnd()) << pos;
        std::string line;
        ASSERT_TRUE(r.nextLog(line));
        EXPECT_EQ(textOf(line), "at zero") << "position kept at " << pos;
    }
    CPLLOGReaderImp r;
    ASSERT_TRUE(r.initFromImage(image.data(), image.size()));
    h()->readPos = 2048 - 283;
    EXPECT_TRUE(r.seekLogBegin(0)) << "last position before the margin";
}

TEST_F(DamagedImage, RecordsThatDoNotHoldTogetherAreNotRead)
{
    struct Case {
        const char* what;
        unsigned char id;
        unsigned char level;
        unsigned char lengthByte;  // 0: the text's own length
        const char* text;
        bool read;
    } cases[] = {
        {"good", 0, 5, 0, "fine", true},
        {"level above fatal", 0, 6, 0, "x", false},
        {"level 255", 0, 255, 0, "x", false},
        {"length longer than text", 0, 2, 9, "short", false},
        {"length shorter than text", 0, 2, 3, "longer", false},
        {"length 255 without NUL", 0, 2, 255, "y", false},
    };
    for (const Case& c : cases) {
        std::fill(image.begin() + PLSHM_HEADER_SIZE, image.end(), 'y');
        ShmLogSegmentView::putRecord(data(), 0, c.id, c.level, 0, c.text);
        if (c.lengthByte != 0)
            data()[0] = c.lengthByte;
        CPLLOGReaderImp r;
        ASSERT_TRUE(r.initFromImage(image.data(), image.size()));
        std::string line;
        EXPECT_EQ(r.nextLog(line), c.read) << c.what;
        EXPECT_EQ(line.empty(), !c.read) << c.what;
    }
}

// A whole record whose module id the header does not list is printed with the name in its
// id's slot and passed, so that a reader following the log goes on to the next record.
TEST_F(DamagedImage, RecordOfAnUnlistedModuleIsPrintedAndPassed)
{
    // Slot 1 lies past the module count but holds a name; slot 200 was never written; 255
    // has no slot at all.
    memcpy(h()->modules[1].name, "Spare", 6);
    struct Case {
        unsigned char id;
        const char* head;
    } cases[] = {
        {1, "[INFO  Spare "},
        {200, "[INFO   "},
        {255, "[INFO   "},
    };
    for (const Case& c : cases) {
        int next = ShmLogSegmentView::putRecord(data(), 0, c.id, 2, 0, "unlisted");
        ShmLogSegmentView::putRecord(data(), next, 0, 2, 0, "listed");
        CPLLOGReaderImp r;
        ASSERT_TRUE(r.initFromImage(image.data(), image.size()));
        std::string line;
        ASSERT_TRUE(r.nextLog(line)) << int(c.id);
        EXPECT_EQ(line.compare(0, strlen(c.head), c.head), 0) << line;
        EXPECT_EQ(textOf(line), "unlisted");
        ASSERT_TRUE(r.nextLog(line)) << int(c.id);
        EXPECT_EQ(line.compare(0, 11, "[INFO  Mod "), 0) << line;
        EXPECT_EQ(textOf(line), "listed");
    }
}

TEST_F(DamagedImage, HeaderFieldsAreBounded)
{
    // A module name filling its field without a NUL, a start time at the end of the range,
    // a full module count.
    memset(h()->modules[0].name, 'N', sizeof h()->modules[0].name);
    h()->startTime = INT64_MAX;
    h()->moduleCount = 255;
    memset(h()->modules[254].name, 'Z', sizeof h()->modules[254].name);
    ShmLogSegmentView::putRecord(data(), 0, 254, 1, 0xFFFFFFFFu, "t");
    ShmLogSegmentView::putRecord(data(), 9, 0, 1, 0, "u");
    CPLLOGReaderImp r;
    ASSERT_TRUE(r.initFromImage(image.data(), image.size()));
    EXPECT_EQ(r.findLogger("NNNNNNNNNN"), 0);
    EXPECT_EQ(r.findLogger("ZZZZZZZZZZ"), 254);
    std::string line;
    ASSERT_TRUE(r.nextLog(line));
    EXPECT_EQ(line.compare(0, 18, "[DEBUG ZZZZZZZZZZ "), 0) << line;
    EXPECT_EQ(textOf(line), "t");
    ASSERT_TRUE(r.nextLog(line));
    EXPECT_EQ(textOf(line), "u");
    EXPECT_TRUE(r.setDefaultLogLevel(PLLOG_LEVEL_WARN));
    EXPECT_EQ(r.getLogLevel(254), 3);

    // Images the reader must refuse outright.
    CPLLOGReaderImp refused;
    EXPECT_FALSE(refused.initFromImage(image.data(), PLSHM_HEADER_SIZE - 1));
    EXPECT_FALSE(refused.initFromImage(image.data(), image.size() - 1));
    EXPECT_FALSE(refused.initFromImage(nullptr, image.size()));
}
}  // namespace
