// The log viewer program run on a segment this test writes: it prints the records, oldest
// first, one line each, passes records of modules it does not know, and fails clearly when
// there is no log to read.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CPLLOGManagerImp.h"
#include "ScratchShmKey.h"
#include "ShmLogSegmentView.h"

namespace {
struct ViewerRun {
    int status;
    std::string out;
    std::string err;
};

std::string drain(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

// Runs the viewer with `args`; standard error goes to a file so that neither pipe can fill up.
ViewerRun runViewer(const std::vector<std::string>& args)
{
    ViewerRun r{-1, "", ""};
    int out[2];
    if (pipe(out) != 0)
        return r;
    FILE* err = tmpfile();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(fileno(err), 2);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(SHMLOG_VIEWER));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(SHMLOG_VIEWER, argv.data());
        _exit(127);
    }
    close(out[1]);
    r.out = drain(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    rewind(err);
    r.err = drain(dup(fileno(err)));
    fclose(err);
    return r;
}

std::vector<std::string> linesOf(const std::string& s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

// A small log for the viewer to read: a writer on a fresh key and a view of its segment.
struct ViewerLog {
    ViewerLog() : writer(key.path(), PLSHM_HEADER_SIZE + 4096), seg(key.key()) {}
    ScratchShmKey key;
    CPLLOGManagerImp writer;
    ShmLogSegmentView seg;
};
}  // namespace

TEST(ShmLogViewer, PrintsTheRecordsATestWrote)
{
    ViewerLog log;
    ShmLogSegmentView& seg = log.seg;
    ASSERT_TRUE(seg.ok());
    unsigned char sock = seg.addModule("MsgSock");
    unsigned char tap = seg.addModule("TapEventH", 3);
    // Enough records to wrap the small ring twice; the viewer prints those still in it.
    const int total = 120;
    for (int i = 0; i < total; ++i)
        ASSERT_TRUE(log.writer.pushLog(i % 2 ? tap : sock, i % 2 ? 4 : 2, __FILE__, __LINE__,
                                   "record %03d of the viewer test%s", i, i % 3 ? "" : "\n"));

    ViewerRun r = runViewer({log.key.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = linesOf(r.out);
    ASSERT_GT(lines.size(), 20u);
    ASSERT_LT(lines.size(), static_cast<size_t>(total));
    const std::regex shape(
        R"(\[(INFO  MsgSock|ERROR TapEventH) \d\d-\d\d \d\d:\d\d:\d\d \d\d\d\] record (\d\d\d) of the viewer test)");
    int first = total - static_cast<int>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
        int n = std::stoi(m[2]);
        EXPECT_EQ(n, first + static_cast<int>(i)) << lines[i];
        EXPECT_EQ(m[1] == "INFO  MsgSock", n % 2 == 0) << lines[i];
    }
    EXPECT_EQ(r.out.back(), '\n');
}

TEST(ShmLogViewer, FailsWithoutLogOrWithBadArguments)
{
    ViewerRun missing = runViewer({"/nonexistent-lan-dir/stunclient"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("ftok failed("), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("no shared memory log for /nonexistent-lan-dir/stunclient"),
              std::string::npos) << missing.err;

    ViewerRun usage = runViewer({"-x"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("usage: "), std::string::npos) << usage.err;
}

// What follows a whole record: one that never becomes whole (a level above fatal) ends the
// listing with a failure; a whole record of a module the header does not list (a damaged
// id) is printed and passed, the records after it follow and the listing ends normally.
TEST(ShmLogViewer, StopsAtABrokenRecordAndPassesAnUnlistedModule)
{
    struct Case {
        unsigned char id;  // 0: the listed module
        unsigned char level;
        int status;
        std::vector<std::string> lines;  // what each printed line holds
        const char* err;
    } const cases[] = {
        {0, 9, 1, {"] before"}, "stays incomplete"},
        {7, 3, 0, {"] before", "[WARN   ", "] from module 7", "] after"}, ""},
    };
    for (const Case& c : cases) {
        ViewerLog log;
        ShmLogSegmentView& seg = log.seg;
        ASSERT_TRUE(seg.ok());
        unsigned char id = seg.addModule("M");
        ASSERT_TRUE(log.writer.pushLog(id, 2, __FILE__, __LINE__, "before"));
        int pos = seg.header()->writePos;
        pos = ShmLogSegmentView::putRecord(seg.data(), pos, c.id, c.level, 0, "from module 7");
        ShmLogSegmentView::putRecord(seg.data(), pos, id, 2, 0, "after");

        ViewerRun r = runViewer({log.key.path()});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        std::string printed = r.out;
        size_t at = 0;
        for (const std::string& part : c.lines) {
            at = printed.find(part, at);
            ASSERT_NE(at, std::string::npos) << part << " in " << printed;
        }
        size_t expectedLines = c.status == 0 ? 3 : 1;
        EXPECT_EQ(linesOf(r.out).size(), expectedLines) << r.out;
    }
}
