// The console tool's line and item readers over real files.
#include "FileItem.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

// Writes the given text to items.conf in a fresh temporary directory and opens it read-only; m_dir
// is declared before m_fd, so the directory exists before the constructor body writes into it and
// outlives the close in the destructor.
class ItemFile {
public:
    explicit ItemFile(const std::string& text) : m_fd(-1)
    {
        m_fd = open(m_dir.write("items.conf", text).c_str(), O_RDONLY);
    }
    ~ItemFile()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    TempDir m_dir;
    int m_fd;
};

TEST(GetItem, SettingsFileTable)
{
    ItemFile file("#NOTICE: generated\n"
                  " groupname = not-an-item\n"
                  "groupname = g1 \n"
                  "username=alice\n"
                  "username=bob\n"
                  "bare\n"
                  "x\n"
                  "#passwd=hidden\n"
                  "\n"
                  "Key2 =  v2\r\n"
                  "a=b=c\n"
                  "last=end");
    // A failed open leaves -1, and the assertion stops the test before any reader gets a bad
    // descriptor.
    ASSERT_GE(file.fd(), 0);
    struct Case {
        const char* key;
        int result;
        const char* value;
    } const cases[] = {
        {"GROUPNAME", 0, "g1"},  // any case; a line that begins with a blank is no item
        {"username", 0, "alice"},  // the first of two
        {"bare", 0, ""},           // a key without "=" has an empty value
        {"x", -1, ""},             // shorter than two characters
        {"#passwd", -1, ""},
        {"passwd", -1, ""},
        {"key2", 0, "v2"},         // CR and blanks trimmed
        {"a", 0, "b=c"},
        {"last", 0, "end"},        // no LF at the end of the file
        {"missing", -1, ""},
    };
    // Every case reads the same descriptor in turn, so each lookup must find its key wherever the
    // previous one stopped reading.
    for (const Case& c : cases) {
        char value[64] = "";
        EXPECT_EQ(GetItem(file.fd(), c.key, value, sizeof value), c.result) << c.key;
        if (c.result == 0) {
            EXPECT_STREQ(value, c.value) << c.key;
        }
    }
    // Read again after "missing" scanned to the end of the file; a 3-byte buffer keeps two
    // characters and the terminator, so "alice" becomes "al".
    char small[3];
    EXPECT_EQ(GetItem(file.fd(), "username", small, sizeof small), 0);
    EXPECT_STREQ(small, "al");
}

TEST(GetLineFromFile, LongLinesAreCutAndTheNextLineStillReads)
{
    ItemFile file(std::string(5000, 'a') + "\nnext\n\nlast");
    // One byte beyond kMaxLineText holds the terminator of a line cut to full length.
    std::vector<char> line(kMaxLineText + 1);
    // The 5000-character line yields only kMaxLineText characters; the rest of it is skipped, so
    // the next call returns "next".
    EXPECT_EQ(GetLineFromFile(file.fd(), line.data()), kMaxLineText);
    EXPECT_EQ(std::string(line.data()), std::string(kMaxLineText, 'a'));
    EXPECT_EQ(GetLineFromFile(file.fd(), line.data()), 4);
    EXPECT_STREQ(line.data(), "next");
    // An empty line returns 0, which stays distinct from the -1 at end of file.
    EXPECT_EQ(GetLineFromFile(file.fd(), line.data()), 0);
    EXPECT_EQ(GetLineFromFile(file.fd(), line.data()), 4);
    EXPECT_STREQ(line.data(), "last");
    EXPECT_EQ(GetLineFromFile(file.fd(), line.data()), -1);
}

TEST(LineHelpers, CutFormatCopyAppend)
{
    std::vector<char> key(kMaxLineText + 1), value(kMaxLineText + 1);
    char line[] = " k = v=w ";
    // The split is at the first '=', blanks are kept on both parts and the source line is left
    // unchanged.
    CutTwoPart(line, key.data(), value.data());
    EXPECT_STREQ(key.data(), " k ");
    EXPECT_STREQ(value.data(), " v=w ");
    EXPECT_STREQ(line, " k = v=w ");
    char noEq[] = "word";
    CutTwoPart(noEq, key.data(), value.data());
    EXPECT_STREQ(key.data(), "word");
    EXPECT_STREQ(value.data(), "");

    char blanks[] = " \t  ";
    // Leading and trailing blanks, tabs, CR and LF are trimmed in place; an all-blank string ends
    // up empty.
    Format(blanks);
    EXPECT_STREQ(blanks, "");
    char padded[] = "\t a b \r\n";
    Format(padded);
    EXPECT_STREQ(padded, "a b");

    char dst[6] = "keep";
    // A null source leaves the destination as it was.
    safeStrncpy(dst, nullptr, sizeof dst);
    EXPECT_STREQ(dst, "keep");
    safeStrncpy(dst, "abcdefgh", sizeof dst);
    EXPECT_STREQ(dst, "abcde");

    char cat[6] = "ab";
    // "ab" plus "cdefg" stops at sizeof cat - 1 = 5 characters, giving "abcde".
    safeStrncat(cat, "cdefg", sizeof cat);
    EXPECT_STREQ(cat, "abcde");
    // Without a terminator the result keeps sizeof full - 1 = 3 characters, "wxy", and "q" is
    // dropped.
    char full[4] = {'w', 'x', 'y', 'z'};
    safeStrncat(full, "q", sizeof full);
    EXPECT_STREQ(full, "wxy");
}

}  // namespace
