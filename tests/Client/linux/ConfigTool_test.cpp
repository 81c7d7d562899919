// The console configuration tool answered through a pipe, and the settings file it writes.
#include "ConfigTool.h"

#include "TempDir.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string kDigestOfSecret = "5ebe2294ecd0e0f08eab7690d2a6ee69";  // MD5("secret")

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs the tool with `answers` on a pipe as its input; returns its result, with the
// prompts it printed in `prompts`.
int answerThroughPipe(const std::string& path, const std::string& answers, std::string* prompts)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    if (write(fds[1], answers.data(), answers.size()) != static_cast<ssize_t>(answers.size()))
        return -1;
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    char* outText = nullptr;
    size_t outLen = 0;
    FILE* out = open_memstream(&outText, &outLen);
    std::vector<char> p(path.begin(), path.end());
    p.push_back('\0');
    int result = ConfigByManual(p.data(), in, out);
    fclose(in);
    fclose(out);
    if (prompts)
        *prompts = std::string(outText, outLen);
    free(outText);
    return result;
}

TEST(EncryptPasswd, DigestForm)
{
    char out[34];
    encrypt_passwd("secret", out);
    EXPECT_EQ(std::string(out), std::string("\x01") + kDigestOfSecret);
    encrypt_passwd("", out);
    EXPECT_EQ(std::string(out), std::string("\x01") + "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(ConfigByManual, YesWritesTheSixLinesWithMode0600)
{
    TempDir dir;
    std::string path = dir.path() + "/pelto.conf";
    std::string prompts;
    EXPECT_EQ(answerThroughPipe(path, "grp\nalice\nsecret\ny\n", &prompts), 1);
    EXPECT_EQ(ReadWholeFile(path),
              "#NOTICE:THE FILE IS GENERATED AUTOMATICALLY ,PLEASE DON'T CHANGE BY YOURSELF\n"
              "UserKey1=" + std::string(kConsoleUserKey1Default) + "\n"
              "UserKey2=1800\n"
              "groupname=grp\n"
              "username=alice\n"
              "passwd=\x01" + kDigestOfSecret + "\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(prompts,
              "Your group name is []:Your user name is []:the password for the user alice is :"
              "The program will write the new value to the config file:" + path + "\n"
              "Are you sure?[Y/N]:");
    // The password itself is never shown.
    EXPECT_EQ(prompts.find("secret"), std::string::npos);
}

TEST(ConfigByManual, StartsFromTheFileAndTightensItsMode)
{
    TempDir dir;
    std::string path = dir.write("pelto.conf", "UserKey1=k1\nUserKey2=99\ngroupname=old\n"
                                               "username=olduser\npasswd=x\n");
    chmod(path.c_str(), 0644);
    std::string prompts;
    EXPECT_EQ(answerThroughPipe(path, "  new  bob pw Yes", &prompts), 1);
    EXPECT_NE(prompts.find("Your group name is [old]:"), std::string::npos);
    EXPECT_NE(prompts.find("Your user name is [olduser]:"), std::string::npos);
    std::string text = ReadWholeFile(path);
    EXPECT_NE(text.find("UserKey1=k1\nUserKey2=99\ngroupname=new\nusername=bob\n"),
              std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigByManual, DeclinedOrEndedInputWritesNothing)
{
    const char* const answers[] = {"grp alice secret n\n", "grp alice secret", "grp alice", "",
                                   "grp alice secret N"};
    for (const char* a : answers) {
        TempDir dir;
        std::string path = dir.path() + "/pelto.conf";
        EXPECT_EQ(answerThroughPipe(path, a, nullptr), 1) << a;
        EXPECT_FALSE(exists(path)) << a;
    }
}

TEST(ConfigByManual, LongAnswersAreCutToTheirFields)
{
    TempDir dir;
    std::string path = dir.path() + "/pelto.conf";
    std::string answers = std::string(40, 'g') + " " + std::string(30, 'u') + " " +
                          std::string(50, 'p') + " y";
    EXPECT_EQ(answerThroughPipe(path, answers, nullptr), 1);
    CONF_FILE record;
    memset(&record, 0, sizeof record);
    std::vector<char> p(path.begin(), path.end());
    p.push_back('\0');
    ASSERT_EQ(ReadConfig(p.data(), &record), 1);
    EXPECT_EQ(std::string(record.groupname), std::string(31, 'g'));
    EXPECT_EQ(std::string(record.username), std::string(19, 'u'));
    char digest[34];
    encrypt_passwd(std::string(31, 'p').c_str(), digest);
    EXPECT_STREQ(record.passwd, digest);
}

TEST(ConfigByManual, UnwritableFileGivesZero)
{
    TempDir dir;
    std::string path = dir.path() + "/no/such/dir/pelto.conf";
    EXPECT_EQ(answerThroughPipe(path, "g u p y\n", nullptr), 0);
}

TEST(ReadConfig, MissingFileKeepsTheRecord)
{
    CONF_FILE record;
    memset(&record, 0, sizeof record);
    strcpy(record.groupname, "kept");
    char path[] = "/nonexistent-dir/pelto.conf";
    EXPECT_EQ(ReadConfig(path, &record), 0);
    EXPECT_STREQ(record.groupname, "kept");
}

}  // namespace
