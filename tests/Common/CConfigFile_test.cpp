// Tests of the settings-file reader: line texts against entries, defaults, required keys and
// the printed messages.
#include "CConfigFile.h"
#include "TempDir.h"
#include "Util.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

namespace {

typedef std::map<std::string, std::string> Entries;

// Shows what a file put into memory.
class ConfigProbe : public CConfigFile {
public:
    explicit ConfigProbe(const char* path) : CConfigFile(path) {}
    using CConfigFile::settings;
};

Entries load(const TempDir& dir, const std::string& text)
{
    std::string path = dir.write("settings.conf", text);
    ConfigProbe cfg(path.c_str());
    EXPECT_EQ(cfg.loadSetting(), 0);
    return cfg.settings();
}

struct FileCase {
    const char* name;
    std::string text;
    Entries expected;
};

} // namespace

TEST(CConfigFile, FileTextsGiveTheirEntries)
{
    const std::string longValue(1021, 'x'); // "k=" + 1021 bytes fill one 1024-byte read
    const FileCase cases[] = {
        {"empty file", "", {}},
        {"plain line", "key=value\n", {{"key", "value"}}},
        {"blanks around key, = and value", "  key \t=  value  \n", {{"key", "value"}}},
        {"last line without newline", "key=value", {{"key", "value"}}},
        {"further = belong to the value", "key=a=b\n", {{"key", "a=b"}}},
        {"leading = are skipped", "=x=y\n", {{"x", "y"}}},
        {"bare key and key= are ignored", "key=\nkey\n==\n=\n", {}},
        {"blank value is stored empty", "key=   \n", {{"key", ""}}},
        {"comments only at line start", "# c=1\n   #d=2\nk=1 # note\n", {{"k", "1 # note"}}},
        {"section prefix without separator", "[A]\nBC=1\n[AB]\nC=2\n", {{"ABC", "2"}}},
        {"empty section name keeps the section", "[A]\n[]\nx=1\n[ ]\ny=2\n", {{"Ax", "1"}, {"Ay", "2"}}},
        {"section name trimmed, text after ] ignored", "[ S ] tail=1\nk=v\n", {{"Sk", "v"}}},
        {"section without ]", "[S\nk=v\n", {{"Sk", "v"}}},
        {"keys before a section have no prefix", "a=1\n[S]\na=2\n", {{"a", "1"}, {"Sa", "2"}}},
        {"a later line replaces an earlier", "port=1\nport=2\n", {{"port", "2"}}},
        {"keys are case-sensitive", "Key=1\nkey=2\n", {{"Key", "1"}, {"key", "2"}}},
        {"windows line ends", "a=1\r\nb=\r\n[S]\r\n c = 3 \r\n#x=1\r\n", {{"a", "1"}, {"Sc", "3"}}},
        {"a long line is read in parts", "k=" + longValue + "z=9\n", {{"k", longValue}, {"z", "9"}}},
    };
    TempDir dir;
    for (const FileCase& c : cases)
        EXPECT_EQ(load(dir, c.text), c.expected) << c.name;
}

TEST(CConfigFile, WindowsLineEndsReadLikePlainNewlines)
{
    const std::string unixText = "[KERNEL]\nLoginFailed = Nope \nn=\nm=12\n  # c\n";
    std::string dosText;
    for (char c : unixText)
        dosText += (c == '\n') ? std::string("\r\n") : std::string(1, c);
    TempDir dir;
    EXPECT_EQ(load(dir, dosText), load(dir, unixText));

    // A number key written "n=" keeps its default in both.
    std::string path = dir.write("dos.conf", dosText);
    CConfigFile cfg(path.c_str());
    cfg.loadSetting();
    EXPECT_EQ(cfg.getNumberConfValue("n", 7, "KERNEL"), 7);
    EXPECT_EQ(cfg.getNumberConfValue("m", 7, "KERNEL"), 12);
}

TEST(CConfigFile, NumbersReadTheirLeadingDigitsWithoutOverflow)
{
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"42", 42},
        {"  -7", -7},
        {"+5", 5},
        {"12abc", 12},
        {"abc", 0},
        {"0x10", 0},
        {"- 3", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999", INT_MIN},
    };
    TempDir dir;
    std::string text;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        text += "n" + std::to_string(i) + "=" + cases[i].text + "\n";
    std::string path = dir.write("numbers.conf", text);
    CConfigFile cfg(path.c_str());
    cfg.loadSetting();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::string key = "n" + std::to_string(i);
        EXPECT_EQ(cfg.getNumberConfValue(key.c_str(), 1, nullptr), cases[i].expected) << cases[i].text;
    }
    EXPECT_EQ(cfg.getErrorFlag(), 0);
}

TEST(CConfigFile, MissingKeysTakeTheirDefaultIntoMemory)
{
    TempDir dir;
    std::string path = dir.write("empty.conf", "");
    ConfigProbe cfg(path.c_str());
    cfg.loadSetting();

    EXPECT_EQ(cfg.getNumberConfValue("port", 5, nullptr), 5);
    EXPECT_EQ(cfg.getStringConfValue("name", "dflt", "SEC"), "dflt");
    EXPECT_EQ(cfg.getStringConfValue("other", "x", ""), "x");
    EXPECT_EQ(cfg.settings(), (Entries{{"port", "5"}, {"SECname", "dflt"}, {"other", "x"}}));
    // The first default stays.
    EXPECT_EQ(cfg.getNumberConfValue("port", 9, nullptr), 5);
    EXPECT_EQ(cfg.getStringConfValue("name", "again", "SEC"), "dflt");

    // An empty or null key answers the default and stores nothing.
    EXPECT_EQ(cfg.getStringConfValue("", "d", nullptr), "d");
    EXPECT_EQ(cfg.getStringConfValue(nullptr, nullptr, nullptr), "");
    EXPECT_EQ(cfg.getNumberConfValue(nullptr, 3, nullptr), 3);
    EXPECT_EQ(cfg.settings().size(), 3u);
    EXPECT_EQ(cfg.getErrorFlag(), 0);

    // The file was not touched.
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
}

TEST(CConfigFile, MissingRequiredKeysAreReported)
{
    TempDir dir;
    std::string path = dir.write("empty.conf", "");
    ConfigProbe cfg(path.c_str());
    cfg.loadSetting();

    testing::internal::CaptureStdout();
    EXPECT_EQ(cfg.getNumberConfValue("port", -1, nullptr), -1);
    EXPECT_EQ(cfg.getStringConfValue("name", nullptr, "KERNEL"), "");
    EXPECT_EQ(cfg.getStringConfValue("100%s", nullptr, nullptr), "");
    const std::string longKey(120, 'k');
    cfg.getStringConfValue(longKey.c_str(), nullptr, nullptr);
    std::string out = testing::internal::GetCapturedStdout();

    std::string cut = ("Lack config item \"" + longKey + "\"!").substr(0, 99);
    EXPECT_EQ(out, "Lack config item \"port\"!\n"
                   "Lack config item \"KERNELname\"!\n"
                   "Lack config item \"100%s\"!\n" +
                       cut + "\n");
    EXPECT_EQ(cfg.getErrorFlag(), 1);
    EXPECT_TRUE(cfg.settings().empty()) << "required keys are not stored";
}

TEST(CConfigFile, UnopenableFileIsReportedAndDefaultsServe)
{
    TempDir dir;
    std::string path = dir.path() + "/no-such.conf";
    CConfigFile cfg(path.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(cfg.loadSetting(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can not open config file: " + path + "\n");
    EXPECT_EQ(cfg.getErrorFlag(), 1);
    EXPECT_EQ(cfg.getNumberConfValue("a", 4, nullptr), 4);
}

TEST(CConfigFile, EmptyPathReadsAndPrintsNothing)
{
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        CConfigFile cfg(path);
        EXPECT_EQ(cfg.getErrorFlag(), 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(cfg.loadSetting(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(cfg.getStringConfValue("k", "d", nullptr), "d");
    }
}

TEST(CConfigFile, LoadingAgainKeepsWhatTheFileDoesNotName)
{
    TempDir dir;
    std::string path = dir.write("a.conf", "a=1\nb=2\n");
    ConfigProbe cfg(path.c_str());
    cfg.loadSetting();
    cfg.getStringConfValue("c", "3", nullptr);
    dir.write("a.conf", "b=20\n");
    cfg.loadSetting();
    EXPECT_EQ(cfg.settings(), (Entries{{"a", "1"}, {"b", "20"}, {"c", "3"}}));
}

TEST(CConfigFile, MessagesUseTheLanguageFileTexts)
{
    TempDir dir;
    std::string langPath = dir.write("lang.conf", "[KERNEL]\nErrorMsgLackCfgItem=Fehlt 100%\n"
                                                  "ErrorMsgOpenConfigFileFail=Nicht lesbar\n");
    CConfigFile lang(langPath.c_str());
    lang.loadSetting();
    pGUILanguageCfgFile = &lang;

    std::string missing = dir.path() + "/missing.conf";
    CConfigFile cfg(missing.c_str());
    testing::internal::CaptureStdout();
    cfg.loadSetting();
    cfg.getNumberConfValue("x", -1, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    pGUILanguageCfgFile = nullptr;

    EXPECT_EQ(out, "Nicht lesbar: " + missing + "\nFehlt 100% \"x\"!\n");
}

TEST(CConfigFile, TrimmingHelpers)
{
    EXPECT_EQ(CConfigFile::ltrim(nullptr), nullptr);
    EXPECT_EQ(CConfigFile::rtrim(nullptr), nullptr);
    char text[] = " \t\r\n\v\fword \t\r\n";
    char* left = CConfigFile::ltrim(text);
    EXPECT_EQ(left, text + 6);
    EXPECT_STREQ(CConfigFile::rtrim(left), "word");
    char blanks[] = " \t ";
    EXPECT_STREQ(CConfigFile::rtrim(blanks), "");
    char empty[] = "";
    EXPECT_STREQ(CConfigFile::rtrim(empty), "");
    EXPECT_STREQ(CConfigFile::ltrim(empty), "");
}
