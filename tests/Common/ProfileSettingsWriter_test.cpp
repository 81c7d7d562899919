// The six-line profile file: its exact lines, its mode on a new and an existing file, what
// the client's settings reader makes of it, and the profiles it refuses.
#include "ProfileSettingsWriter.h"

#include "CConfigFile.h"
#include "TempDir.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

TEST(ProfileSettingsWriter, SixLinesWithMode0600)
{
    TempDir dir;
    std::string path = dir.write("stun.config", "old=contents\nthat=is longer than the new file's\n");
    chmod(path.c_str(), 0644);
    ProfileSettings profile = {"", nullptr, "grp", "alice", "\x01" "5ebe2294ecd0e0f08eab7690d2a6ee69"};
    ASSERT_EQ(WriteProfileSettings(path.c_str(), profile), 0);
    EXPECT_EQ(ReadWholeFile(path),
              "#NOTICE:THE FILE IS GENERATED AUTOMATICALLY ,PLEASE DON'T CHANGE BY YOURSELF\n"
              "UserKey1=\n"
              "UserKey2=\n"
              "groupname=grp\n"
              "username=alice\n"
              "passwd=\x01" "5ebe2294ecd0e0f08eab7690d2a6ee69\n");
    EXPECT_EQ(FileMode(path), 0600u) << "an existing file is tightened too";

    std::string fresh = dir.path() + "/fresh.config";
    ASSERT_EQ(WriteProfileSettings(fresh.c_str(), profile), 0);
    EXPECT_EQ(FileMode(fresh), 0600u);

    CConfigFile reader(fresh.c_str());
    ASSERT_EQ(reader.loadSetting(), 0);
    EXPECT_EQ(reader.getStringConfValue("groupname", "", nullptr), "grp");
    EXPECT_EQ(reader.getStringConfValue("username", "", nullptr), "alice");
    EXPECT_EQ(reader.getStringConfValue("passwd", "", nullptr), "\x01" "5ebe2294ecd0e0f08eab7690d2a6ee69");
}

// A line break in a value would add settings of its own; the file is left as it was.
TEST(ProfileSettingsWriter, RefusesLineBreaksAndUnwritablePaths)
{
    TempDir dir;
    std::string path = dir.write("stun.config", "kept\n");
    const char* const bad[] = {"g\nIndexSrvHost=10.0.0.1", "g\r", "\n"};
    for (const char* b : bad) {
        ProfileSettings profile = {"", "", b, "u", "p"};
        EXPECT_EQ(WriteProfileSettings(path.c_str(), profile), -1);
        profile = {"", "", "g", "u", b};
        EXPECT_EQ(WriteProfileSettings(path.c_str(), profile), -1);
    }
    EXPECT_EQ(ReadWholeFile(path), "kept\n");

    ProfileSettings ok = {"", "", "g", "u", "p"};
    EXPECT_EQ(WriteProfileSettings((dir.path() + "/missing/stun.config").c_str(), ok), -1);
    EXPECT_EQ(WriteProfileSettings(nullptr, ok), -1);
    EXPECT_EQ(WriteProfileSettings("", ok), -1);
}

}  // namespace
