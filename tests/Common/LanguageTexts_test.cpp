// The localized texts and the two result-code tables. The tables take their language
// texts at most once per process, so every case that looks one up runs in a child process
// of its own.
#include "CConfigFile.h"
#include "ChildProcess.h"
#include "TempDir.h"
#include "Util.h"

#include <iconv.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// The GBK bytes of a UTF-8 text, by the C library's converter.
std::string gbk(const std::string& utf8)
{
    // A missing converter or a failed conversion returns a marker that no table text matches, so
    // the comparison fails instead of the test stopping.
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return "<no GBK converter>";
    std::string in = utf8;
    // Here each Chinese character takes three UTF-8 bytes and two GBK bytes, so twice the input is
    // ample; the unused dstLeft bytes are cut off afterwards.
    std::string out(in.size() * 2 + 4, '\0');
    char* src = &in[0];
    char* dst = &out[0];
    size_t srcLeft = in.size(), dstLeft = out.size();
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1))
        return "<conversion failed>";
    out.resize(out.size() - dstLeft);
    return out;
}

std::string login(const char* code)
{
    // The marker shows whether the lookup wrote at all; every case expects it replaced, even for a
    // null or empty code.
    std::string text = "<untouched>";
    parrseResultCode(code, &text);
    return text;
}

std::string index(const char* code)
{
    std::string text = "<untouched>";
    parrseIndexResultCode(code, &text);
    return text;
}

// Loads a language file holding `text` and makes it the process's language file.
std::unique_ptr<CConfigFile> useLanguageFile(const TempDir& dir, const std::string& text)
{
    std::string path = dir.write("lang.ini", text);
    std::unique_ptr<CConfigFile> lang(new CConfigFile(path.c_str()));
    lang->loadSetting();
    // The global points into the object the returned pointer owns, so every caller sets
    // pGUILanguageCfgFile back to null before that pointer goes away.
    pGUILanguageCfgFile = lang.get();
    return lang;
}

// Joins the looked-up texts of `codes` with '|'.
std::string both(const std::vector<const char*>& codes)
{
    std::string out;
    for (const char* code : codes)
        out += login(code) + "|" + index(code) + "|";
    return out;
}

} // namespace

TEST(LanguageTexts, BuiltInChineseTextsAreHeldInGBK)
{
    const std::string wrongPasswd = gbk("密码错误");
    const std::string groupUnavailable = gbk("组名未开通");
    const std::string normal = gbk("正常");
    const std::string wrongUserOrPasswd = gbk("用户名或密码错误!");
    const std::string noServer = gbk("您所在的组没有可用服务器!");
    // Each Chinese character takes two GBK bytes and '!' takes one: 4 characters give 8 bytes, 5
    // give 10, 2 give 4, 8 plus '!' give 17, and 12 plus '!' give 25.
    EXPECT_EQ(wrongPasswd.size(), 8u);
    EXPECT_EQ(groupUnavailable.size(), 10u);
    EXPECT_EQ(normal.size(), 4u);
    EXPECT_EQ(wrongUserOrPasswd.size(), 17u);
    EXPECT_EQ(noServer.size(), 25u);

    EXPECT_EQ(glErrItem[LOGIN_RC_WRONG_PASSWD].text, wrongPasswd);
    EXPECT_EQ(glErrItem[LOGIN_RC_GROUP_UNAVAILABLE].text, groupUnavailable);
    EXPECT_EQ(glErrItemOfIndexSrv[INDEX_RC_NORMAL].text, normal);
    EXPECT_EQ(glErrItemOfIndexSrv[INDEX_RC_WRONG_PASSWD].text, wrongUserOrPasswd);
    EXPECT_EQ(glErrItemOfIndexSrv[INDEX_RC_NO_SERVER].text, noServer);
}

TEST(LanguageTexts, LookupsWithoutLanguageFileUseTheBuiltInTexts)
{
    // Only the first two characters pick a row: "011" reads like "01", while one-character, empty,
    // null and unknown codes give the unknown text; 50 to 56 have login texts only.
    const struct {
        const char* code;
        std::string login, index;
    } cases[] = {
        {"00", "Normal", gbk("正常")},
        {"01", gbk("密码错误"), gbk("用户名或密码错误!")},
        {"011", gbk("密码错误"), gbk("用户名或密码错误!")},
        {"02", gbk("组名未开通"), gbk("您所在的组没有可用服务器!")},
        {"50", "User Login Already", "Unknow error"},
        {"51", "The login server return invalid login result code.", "Unknow error"},
        {"52", "The login server return invalid VPN IP address.", "Unknow error"},
        {"53", "The login server return invalid VPN netmask.", "Unknow error"},
        {"54", "Invalid login message;", "Unknow error"},
        {"55", "Create login thread failed;", "Unknow error"},
        {"56", "Your group is not allowed in this server, try other;", "Unknow error"},
        {"99", "Unknow error", "Unknow error"},
        {"05", "Unknow error", "Unknow error"},
        {"9", "Unknow error", "Unknow error"},
        {"1", "Unknow error", "Unknow error"},
        {"0", "Unknow error", "Unknow error"},
        {"", "Unknow error", "Unknow error"},
        {nullptr, "Unknow error", "Unknow error"},
    };
    std::string got = RunInChild([&] {
        std::string out;
        for (const auto& c : cases)
            out += login(c.code) + "|" + index(c.code) + "\n";
        // Without a language file the tables stay open to a later one.
        TempDir dir;
        // A file loaded after the built-in lookups still turns "01" into the English text, so
        // lookups without a file do not use up the single load.
        auto lang = useLanguageFile(dir, "");
        out += login("01") + "\n";
        pGUILanguageCfgFile = nullptr;
        return out;
    });
    std::string expected;
    for (const auto& c : cases)
        expected += c.login + "|" + c.index + "\n";
    expected += "Wrong username or password!\n";
    EXPECT_EQ(got, expected);
}

TEST(LanguageTexts, EmptyLanguageFileGivesTheEnglishDefaults)
{
    std::string got = RunInChild([] {
        TempDir dir;
        auto lang = useLanguageFile(dir, "");
        // Keyed rows take English defaults, unknown codes read "Unknow error!" with a '!', "00"
        // keeps its texts, and "51" keeps its built-in login text.
        std::string out = both({"01", "02", "99", "00", "77", "51"});
        pGUILanguageCfgFile = nullptr;
        return out;
    });
    EXPECT_EQ(got, "Wrong username or password!|Wrong username or password!|"
                   "Group is unavailable now!|No available server for your group!|"
                   "Unknow error!|Unknow error!|"
                   "Normal|" + gbk("正常") + "|"
                   "Unknow error!|Unknow error!|"
                   "The login server return invalid login result code.|Unknow error!|");
}

TEST(LanguageTexts, LanguageFileTextsReplaceTheKeyedRowsOnce)
{
    const std::string longText(200, 'L');
    std::string got = RunInChild([&] {
        TempDir dir;
        // Only [KERNEL] keys count, so "99" stays unknown. Spaces around '=' are trimmed, "02"
        // takes a different key in each table, and the 200-character text is cut to 127.
        auto lang = useLanguageFile(dir, "[KERNEL]\n"
                                         "ErrorMsgWrongPasswd = Falsches Passwort\n"
                                         "ErrorMsgNoAvailableServer=" + longText + "\n"
                                         "ErrorMsgGroupUnavailable=Gruppe gesperrt\n"
                                         "[OTHER]\nErrorMsgUnknownError=not in KERNEL\n");
        std::string out = both({"01", "02", "99"});
        // Another language file later changes nothing.
        lang = useLanguageFile(dir, "[KERNEL]\nErrorMsgWrongPasswd=Anders\n");
        out += login("01") + "|";
        // With no file set at all, the index row still holds the text it took earlier.
        pGUILanguageCfgFile = nullptr;
        out += index("01");
        return out;
    });
    EXPECT_EQ(got, "Falsches Passwort|Falsches Passwort|"
                   "Gruppe gesperrt|" + longText.substr(0, 127) + "|"
                   "Unknow error!|Unknow error!|"
                   "Falsches Passwort|Falsches Passwort");
}

TEST(LanguageTexts, TextLookups)
{
    EXPECT_EQ(getGUILanguageStr("LoginSucc", "Login Success!"), "Login Success!") << "no language file";
    EXPECT_EQ(getGUILanguageStr("LoginSucc", nullptr), "");

    TempDir dir;
    auto lang = useLanguageFile(dir, "[KERNEL]\nLoginFailed=Anmeldung fehlgeschlagen\nLoginSucc=\n");
    EXPECT_EQ(getGUILanguageStr("LoginFailed", "Login failed!"), "Anmeldung fehlgeschlagen");
    // An empty value counts as absent; asking again with another default still returns the first
    // default.
    EXPECT_EQ(getGUILanguageStr("LoginSucc", "Login Success!"), "Login Success!");
    EXPECT_EQ(getGUILanguageStr("LoginSucc", "Other default"), "Login Success!") << "the first default stays";
    EXPECT_EQ(getGUILanguageStr("", "def"), "def");
    EXPECT_EQ(getGUILanguageStr(nullptr, "def"), "def");
    EXPECT_EQ(lang->getStringConfValue("KERNEL", "<none>", nullptr), "<none>") << "an empty key stores nothing";
    // None of these lookups, the empty and null keys included, set the file's error flag.
    EXPECT_EQ(lang->getErrorFlag(), 0);
    pGUILanguageCfgFile = nullptr;
}
