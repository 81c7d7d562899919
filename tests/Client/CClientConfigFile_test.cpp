/*
 * Checks how CClientConfigFile turns a config file into settings: each test writes a file in a
 * TempDir, builds the object while stdout is captured, and then compares getters, printed lines
 * and, through ClientConfigProbe, the in-memory settings map. HeldPort and freeRun steer the local
 * listen-port search by briefly binding UDP ports, or by holding them while an object is built.
 * Tests that need a known set of taken ports or a given interface run their body through
 * RunInNewNetworkNamespace, which returns a string that the parent then checks, and they skip
 * without the rights to do so. The last test captures stderr as well and checks the single line
 * printed for a doubtful or unknown setting.
 */
#include "CClientConfigFile.h"
#include "ChildProcess.h"
#include "GetPrimaryMACAddress.h"
#include "TempDir.h"
#include "Util.h"
#include "md5class.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Shows the settings in memory.
class ClientConfigProbe : public CClientConfigFile {
public:
    // Fixes the second, third and seventh constructor arguments at "", 0 and 0;
    // OverwriteFlagReplacesTheFileValuesInMemory shows that with the last argument 0 the file's
    // profile values win over group, user and password.
    ClientConfigProbe(const char* path, const char* group = "", const char* user = "", const char* password = "")
        : CClientConfigFile(path, "", 0, group, user, password, 0)
    {
    }
    using CConfigFile::settings;
};

// A UDP socket bound to the wildcard address and a port, for as long as it lives.
class HeldPort {
public:
    explicit HeldPort(unsigned short port)
    {
        // m_fd ends up -1 both when socket() fails and when bind() fails, so held() is false
        // whether the port is taken or no socket could be made.
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin;
        // Zeroing the address leaves sin_addr at INADDR_ANY, so the bind conflicts with any other
        // holder of the port on any local address.
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~HeldPort()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool held() const { return m_fd >= 0; }

private:
    int m_fd;
};

// The first port of a run of `count` free ports at or above `from`.
unsigned short freeRun(unsigned short from, int count)
{
    // p is unsigned so that p + count cannot wrap before the bound check. Every HeldPort here is a
    // temporary that is closed at the end of its statement, so the ports are free only at the
    // moment they are checked, one at a time. For example, freeRun(42000, 3) returns 42000 only if
    // 42000, 42001 and 42002 each bind in turn; 0 means no run was found, and callers assert
    // against that.
    for (unsigned p = from; p + count < 65535; ++p) {
        bool ok = true;
        for (int i = 0; i < count && ok; ++i)
            ok = HeldPort(static_cast<unsigned short>(p + i)).held();
        if (ok)
            return static_cast<unsigned short>(p);
    }
    return 0;
}

std::string capture(const std::function<void()>& body)
{
    // Uses googletest's internal stdout capture, so anything body prints is returned rather than
    // shown.
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

// Builds the settings from a file holding `text`, the printed lines kept in *printed
// (or dropped).
std::unique_ptr<ClientConfigProbe> buildFrom(const TempDir& dir, const std::string& text,
                                             std::string* printed = nullptr, const char* group = "",
                                             const char* user = "", const char* password = "")
{
    // The object is built inside capture because its constructor prints the lines listed in
    // kDefaultPrintedLines; when printed is null those lines are thrown away.
    std::string path = dir.write("stun.config", text);
    std::unique_ptr<ClientConfigProbe> cfg;
    std::string out = capture([&] { cfg.reset(new ClientConfigProbe(path.c_str(), group, user, password)); });
    if (printed != nullptr)
        *printed = out;
    return cfg;
}

// The five lines a constructor prints when the file leaves these keys at their defaults;
// UnopenableFileIsReportedOnceAndDefaultsServe expects them after the open-failure line too.
const char kDefaultPrintedLines[] = "EnableStaticIP: 0\n"
                                    "EnableUPNPAutoPortMapping: 1\n"
                                    "EnableRouteAutoDetect: 1\n"
                                    "EnablePathAutoSelection: 1\n"
                                    "ServerVirIP: \n";

} // namespace

TEST(CClientConfigFile, EmptyFileGivesEveryDefault)
{
    TempDir dir;
    std::string out;
    // With an empty file, the group, user and password arguments serve as the profile's values;
    // the expected map below holds them under groupname, username and passwd.
    auto cfg = buildFrom(dir, "", &out, "g", "u", "p");
    EXPECT_EQ(out, kDefaultPrintedLines);

    EXPECT_STREQ(cfg->getGroupName(), "g");
    EXPECT_STREQ(cfg->getUserName(), "u");
    EXPECT_STREQ(cfg->getPassWord(), "p");
    EXPECT_STREQ(cfg->getIKeyValue(), "");
    EXPECT_STREQ(cfg->getIndexSrvAddr(), CClientConfigFile::kMainIndexSrvHost);
    EXPECT_STREQ(cfg->getIndexSrvAddr2(), CClientConfigFile::kBackupIndexSrvHost);
    EXPECT_EQ(cfg->getIndexSrvAddr3(), "");
    EXPECT_EQ(cfg->getBaseDir(), "");
    EXPECT_STREQ(cfg->getGUILanguage(), "");
    EXPECT_STREQ(cfg->getGUILanguageCfgFile(), "");
    // get_VirtualNICID is static, so its value is process-wide; HandWrittenFileIsReadBack shows
    // that each new object sets it again.
    EXPECT_STREQ(CClientConfigFile::get_VirtualNICID(), "Morva");
    EXPECT_EQ(cfg->getIndexSrvTimerOut(), 5);
    EXPECT_EQ(cfg->getHeartBeatTxInterval(), 10000);
    EXPECT_EQ(cfg->getHeartBeatToPeersTxInterval(), 10000);
    EXPECT_EQ(cfg->getLoginTimeout(), 10000);
    EXPECT_EQ(cfg->getEncryptionFlag(), 0);
    EXPECT_EQ(cfg->get_MappingPort(), 0);
    EXPECT_EQ(cfg->getForceForwardFlag(), 0);
    EXPECT_EQ(cfg->getLifeValueCheckInterval(), 10000);
    EXPECT_EQ(cfg->getMaxLifeValue(), 31536000);
    EXPECT_STREQ(cfg->getServerAddr(), "0.0.0.0");
    EXPECT_EQ(cfg->getServerPort(), 0);
    // Only a lower bound here, because a taken port moves the search upward; the exact 19800 is
    // checked in a namespace by the next test.
    EXPECT_GE(cfg->getLocalListenPort(), 19800);
    EXPECT_EQ(cfg->getErrorFlag(), 0);

    // Every key read went into memory with its default.
    const std::map<std::string, std::string> expected = {
        {"LocalPortOffset", "0"},
        {"lifeValueCheckInterval", "10000"},
        {"maxLifeValue", "31536000"},
        {"UserKey1", ""},
        {"groupname", "g"},
        {"username", "u"},
        {"passwd", "p"},
        {"vendor", "morva"},
        {"base_dir", ""},
        {"UserKey3", ""},
        {"IndexSrvTimerOut", "5"},
        {"heartBeatTxInterval", "10000"},
        {"heartBeatToPeersTxInterval", "10000"},
        {"loginTimerout", "10000"},
        {"enable_encrypt", "0"},
        {"USE_DHCP_FORCE", "1"},
        {"ShowDebugMsg", "0"},
        {"ForceForward", "0"},
        {"IKeyValue", ""},
        {"EnableStaticIP", "0"},
        {"DeviceID", "pelto01"},
        {"VirtualNICID", "Morva"},
        {"EnableUPNPAutoPortMapping", "1"},
        {"EnableRouteAutoDetect", "1"},
        {"EnablePathAutoSelection", "1"},
        {"MappingPort", "0"},
        {"ServerVirtualIP", ""},
    };
    // Whole-map equality fails on any extra or missing key. UserKey2 is absent here, whereas a
    // line in the file or setServerPort gives it an entry.
    EXPECT_EQ(cfg->settings(), expected);
}

TEST(CClientConfigFile, EmptyFileStartsTheListenPortSearchAt19800)
{
    if (!CanMakeNetworkNamespaces())
        GTEST_SKIP() << "needs root for a network namespace in which no port is taken";
    // Inside a fresh namespace no port is bound, so the search stops at its first port, offset 0
    // giving 19800.
    std::string got = RunInNewNetworkNamespace([]() -> std::string {
        TempDir dir;
        return std::to_string(buildFrom(dir, "")->getLocalListenPort());
    });
    EXPECT_EQ(got, "19800");
}

TEST(CClientConfigFile, HandWrittenFileIsReadBack)
{
    std::string userKey3 = "index3.test";
    // The file stores UserKey3 in shifted form; getIndexSrvAddr3 is expected to give back the
    // plain name.
    StringAdd(userKey3, CClientConfigFile::kUserKey3ByteShift);
    // The offset written below is port - 19800, so the search starts on a port known to be free;
    // for example, port 41000 gives LocalPortOffset=21200.
    unsigned short port = freeRun(41000, 1);
    ASSERT_NE(port, 0);

    const std::string text = "# every key\n"
                             "LocalPortOffset=" + std::to_string(port - 19800) + "\n"
                             "lifeValueCheckInterval=2000\n"
                             "maxLifeValue=600\n"
                             "UserKey1=k1\n"
                             "UserKey2=1800\n"
                             "groupname=grp\n"
                             "username=usr\n"
                             "passwd=\x01" "0123456789abcdef0123456789abcdef\n"
                             "vendor=acme\n"
                             "base_dir=/opt/lan\n"
                             "UserKey3=" + userKey3 + "\n"
                             "IndexSrvTimerOut=9\n"
                             "heartBeatTxInterval=3000\n"
                             "heartBeatToPeersTxInterval=4000\n"
                             "loginTimerout=5000\n"
                             "enable_encrypt=1\n"
                             "USE_DHCP_FORCE=0\n"
                             "ShowDebugMsg=1\n"
                             "ForceForward=2\n"
                             "IKeyValue=ik\n"
                             "EnableStaticIP=1\n"
                             "DeviceID=dev7\n"
                             "VirtualNICID=Lanw\n"
                             "EnableUPNPAutoPortMapping=0\n"
                             "EnableRouteAutoDetect=0\n"
                             "EnablePathAutoSelection=0\n"
                             "MappingPort=40001\n"
                             "ServerVirtualIP=10.9.0.1\n";
    TempDir dir;
    std::string out;
    // The probe's overwrite argument is 0, so "a", "b" and "c" lose to the file's grp, usr and the
    // password line.
    auto cfg = buildFrom(dir, text, &out, "a", "b", "c");

    EXPECT_EQ(out, "EnableStaticIP: 1\n"
                   "EnableUPNPAutoPortMapping: 0\n"
                   "EnableRouteAutoDetect: 0\n"
                   "EnablePathAutoSelection: 0\n"
                   "ServerVirIP: 10.9.0.1\n");
    EXPECT_EQ(cfg->getLocalListenPort(), port);
    EXPECT_EQ(cfg->getLifeValueCheckInterval(), 2000);
    EXPECT_EQ(cfg->getMaxLifeValue(), 600);
    EXPECT_STREQ(cfg->getGroupName(), "grp");
    EXPECT_STREQ(cfg->getUserName(), "usr");
    // getPassWord returns the stored value byte for byte, including the leading \x01.
    EXPECT_STREQ(cfg->getPassWord(), "\x01" "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(cfg->getBaseDir(), "/opt/lan");
    EXPECT_EQ(cfg->getIndexSrvAddr3(), "index3.test");
    EXPECT_EQ(cfg->getIndexSrvTimerOut(), 9);
    EXPECT_EQ(cfg->getHeartBeatTxInterval(), 3000);
    EXPECT_EQ(cfg->getHeartBeatToPeersTxInterval(), 4000);
    EXPECT_EQ(cfg->getLoginTimeout(), 5000);
    EXPECT_EQ(cfg->getEncryptionFlag(), 1);
    EXPECT_EQ(cfg->getForceForwardFlag(), 2);
    EXPECT_STREQ(cfg->getIKeyValue(), "ik");
    EXPECT_STREQ(CClientConfigFile::get_VirtualNICID(), "Lanw");
    EXPECT_EQ(cfg->get_MappingPort(), 40001);
    // The file names no IndexSrvHost, so the main address stays at the built-in constant.
    EXPECT_STREQ(cfg->getIndexSrvAddr(), CClientConfigFile::kMainIndexSrvHost);
    EXPECT_EQ(cfg->settings().at("UserKey2"), "1800");
    EXPECT_EQ(cfg->settings().at("vendor"), "acme");
    EXPECT_EQ(cfg->settings().at("DeviceID"), "dev7");
    EXPECT_EQ(cfg->settings().at("USE_DHCP_FORCE"), "0");

    // A second client settings object sets the process-wide identifier again.
    TempDir other;
    // The object is a temporary and is destroyed at once; only its effect on the static identifier
    // is checked.
    buildFrom(other, "");
    EXPECT_STREQ(CClientConfigFile::get_VirtualNICID(), "Morva");
}

TEST(CClientConfigFile, WindowsLineEndsKeepNumberDefaults)
{
    TempDir dir;
    // An empty value after the \r, or a value of only a space, leaves the number at its default (5
    // and 0), while "7000\r" is read as 7000.
    auto cfg = buildFrom(dir, "IndexSrvTimerOut=\r\nloginTimerout=7000\r\nMappingPort= \r\n");
    EXPECT_EQ(cfg->getIndexSrvTimerOut(), 5);
    EXPECT_EQ(cfg->getLoginTimeout(), 7000);
    EXPECT_EQ(cfg->get_MappingPort(), 0);
}

TEST(CClientConfigFile, OverwriteFlagReplacesTheFileValuesInMemory)
{
    TempDir dir;
    const std::string text = "groupname=file-g\nusername=file-u\npasswd=file-p\nUserKey1=file-k\nUserKey2=7\n";
    std::string path = dir.write("stun.config", text);
    std::unique_ptr<CClientConfigFile> cfg;
    // With the last argument 1, the arguments replace the file's values in memory. 1234567890 has
    // ten digits and becomes "123456789" under UserKey2, which keeps only the first nine
    // characters.
    capture([&] { cfg.reset(new CClientConfigFile(path.c_str(), "k", 1234567890, "g", "u", "p", 1)); });
    EXPECT_STREQ(cfg->getGroupName(), "g");
    EXPECT_STREQ(cfg->getUserName(), "u");
    EXPECT_STREQ(cfg->getPassWord(), "p");
    EXPECT_EQ(cfg->getStringConfValue("UserKey1", "?", nullptr), "k");
    EXPECT_EQ(cfg->getStringConfValue("UserKey2", "?", nullptr), "123456789") << "at most 9 characters";

    // Without the flag, and with -1 and null arguments, the file's values stay.
    capture([&] { cfg.reset(new CClientConfigFile(path.c_str(), nullptr, -1, nullptr, nullptr, nullptr, 1)); });
    EXPECT_STREQ(cfg->getGroupName(), "file-g");
    EXPECT_EQ(cfg->getStringConfValue("UserKey2", "?", nullptr), "7");
    EXPECT_EQ(cfg->getErrorFlag(), 0);
    // Flag 0 with real arguments: the file's values still win.
    capture([&] { cfg.reset(new CClientConfigFile(path.c_str(), "k", 1, "g", "u", "p", 0)); });
    EXPECT_STREQ(cfg->getUserName(), "file-u");

    std::ifstream in(path);
    // Three constructions later the file is byte for byte as written.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << "the file is never written";
}

TEST(CClientConfigFile, ProfileAndServerSetters)
{
    TempDir dir;
    const std::string text = "groupname=file-g\n";
    auto cfg = buildFrom(dir, text);

    std::string group, user = "u2", password = "p2";
    // An empty group is applied as-is, so the group becomes "", while the settings map keeps the
    // file's "file-g": SetUserProfile changes the getters, not the map.
    cfg->SetUserProfile(group, user, password);
    EXPECT_STREQ(cfg->getGroupName(), "");
    EXPECT_STREQ(cfg->getUserName(), "u2");
    EXPECT_STREQ(cfg->getPassWord(), "p2");
    EXPECT_EQ(cfg->settings().at("groupname"), "file-g");

    cfg->setServerAddr("203.0.113.7");
    EXPECT_STREQ(cfg->getServerAddr(), "203.0.113.7");
    // Both the empty and the null address are ignored, leaving the previous address in place.
    cfg->setServerAddr("");
    cfg->setServerAddr(nullptr);
    EXPECT_STREQ(cfg->getServerAddr(), "203.0.113.7");
    // A 25-character address is cut to its first 19 characters.
    cfg->setServerAddr("abcdefghijklmnopqrstuvwxy");
    EXPECT_STREQ(cfg->getServerAddr(), "abcdefghijklmnopqrs");
    cfg->setServerAddr("1.2.3.4");
    EXPECT_STREQ(cfg->getServerAddr(), "1.2.3.4");

    // The server port is mirrored into UserKey2 in memory as a decimal string.
    cfg->setServerPort(8000);
    EXPECT_EQ(cfg->getServerPort(), 8000);
    EXPECT_EQ(cfg->getStringConfValue("UserKey2", "?", nullptr), "8000");
    cfg->setServerPort(65535);
    EXPECT_EQ(cfg->getStringConfValue("UserKey2", "?", nullptr), "65535");

    // Destroying the object before reading shows that neither the setters nor the destructor write
    // the file.
    cfg.reset();
    std::ifstream in(dir.path() + "/stun.config");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST(CClientConfigFile, EmptyPathKeepsTheBuiltInValuesAndPrintsNothing)
{
    // Null and "" give the same result: nothing printed, error flag 1, an empty map and the
    // built-in numbers, with a null user read as "".
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        std::unique_ptr<ClientConfigProbe> cfg;
        std::string out = capture([&] { cfg.reset(new ClientConfigProbe(path, "g", nullptr, "p")); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(cfg->getErrorFlag(), 1);
        EXPECT_TRUE(cfg->settings().empty());
        EXPECT_STREQ(cfg->getGroupName(), "g");
        EXPECT_STREQ(cfg->getUserName(), "");
        EXPECT_EQ(cfg->getIndexSrvTimerOut(), 5);
        EXPECT_EQ(cfg->getLoginTimeout(), 10000);
        EXPECT_EQ(cfg->getLifeValueCheckInterval(), 10000);
        EXPECT_EQ(cfg->getMaxLifeValue(), 31536000);
        EXPECT_STREQ(cfg->getServerAddr(), "0.0.0.0");
    }
}

TEST(CClientConfigFile, UnopenableFileIsReportedOnceAndDefaultsServe)
{
    TempDir dir;
    std::string path = dir.path() + "/absent.config";
    std::unique_ptr<ClientConfigProbe> cfg;
    std::string out = capture([&] { cfg.reset(new ClientConfigProbe(path.c_str())); });
    // The open failure is one line naming the path, followed by the usual default lines.
    EXPECT_EQ(out, "Can not open config file: " + path + "\n" + kDefaultPrintedLines);
    EXPECT_EQ(cfg->getHeartBeatTxInterval(), 10000);
}

TEST(CClientConfigFile, UserKey3HoldsTheThirdIndexHostShifted)
{
    const std::string name = "index3.lanweave.example";
    std::string stored = name;
    StringAdd(stored, CClientConfigFile::kUserKey3ByteShift);
    // Guards the test: if shifting left the name unchanged, the getter could not be told apart
    // from the stored form.
    ASSERT_NE(stored, name);

    TempDir dir;
    auto cfg = buildFrom(dir, "UserKey3=" + stored + "\n");
    EXPECT_EQ(cfg->getIndexSrvAddr3(), name);
    // Only the getter reverses the shift; the map keeps the file's bytes.
    EXPECT_EQ(cfg->settings().at("UserKey3"), stored) << "kept shifted in memory";
}

TEST(CClientConfigFile, ListenPortSearchSkipsTakenPorts)
{
    TempDir dir;
    // Builds a fresh object from a file with the given offset and returns its listen port; the
    // object is dropped at once.
    auto portFor = [&](long offset) {
        return buildFrom(dir, "LocalPortOffset=" + std::to_string(offset) + "\n")->getLocalListenPort();
    };

    unsigned short base = freeRun(42000, 3);
    ASSERT_NE(base, 0);
    {
        // freeRun checked that three ports were free; holding the first two means the search has
        // to skip both and return base + 2.
        HeldPort first(base), second(base + 1);
        ASSERT_TRUE(first.held() && second.held());
        EXPECT_EQ(portFor(base - 19800), base + 2);
    }
    // The sum wraps as a 16-bit port.
    unsigned short wrapped = freeRun(43000, 1);
    // The search starts at 19800 + offset = wrapped + 65536, which as a 16-bit port is wrapped;
    // for example, wrapped 43000 gives offset 88736, and 108536 - 65536 = 43000.
    EXPECT_EQ(portFor(wrapped + 65536L - 19800), wrapped);
    // At 60000 and above a taken port ends the search.
    unsigned short high = freeRun(60001, 2);
    ASSERT_NE(high, 0);
    {
        HeldPort taken(high);
        ASSERT_TRUE(taken.held());
        EXPECT_EQ(portFor(high - 19800), high);
    }
}

TEST(CClientConfigFile, ListenPortSearchStopsAt60000)
{
    if (!CanMakeNetworkNamespaces())
        GTEST_SKIP() << "needs root for a network namespace in which only the test's ports are taken";
    // Rows: the first port tried, the ports held; the port returned. Below 60000 a taken port
    // moves the search on; a failure at 60000 ends it there.
    std::string got = RunInNewNetworkNamespace([]() -> std::string {
        // Traces: in row one 59998 and 59999 are taken, so the search moves to 60000, which is
        // free. In row two 60000 itself is taken and the search ends there. In row three 59999 is
        // taken, then 60000 is taken and the search stops. Each row returns 60000.
        const struct {
            unsigned short first;
            std::vector<unsigned short> taken;
        } rows[] = {
            {59998, {59998, 59999}},
            {60000, {60000}},
            {59999, {59999, 60000}},
        };
        std::string ports;
        for (const auto& row : rows) {
            // The held ports are released when this vector goes out of scope at the end of the
            // row, so no row sees another's ports.
            std::vector<std::unique_ptr<HeldPort>> held;
            for (unsigned short p : row.taken) {
                held.emplace_back(new HeldPort(p));
                if (!held.back()->held())
                    return "port " + std::to_string(p) + " not held";
            }
            TempDir dir;
            ports += std::to_string(buildFrom(dir, "LocalPortOffset=" + std::to_string(row.first - 19800) + "\n")
                                        ->getLocalListenPort()) +
                     " ";
        }
        return ports;
    });
    EXPECT_EQ(got, "60000 60000 60000 ");
}

TEST(CClientConfigFile, LocalAddressListComesFromEth0)
{
    if (!CanMakeNetworkNamespaces())
        GTEST_SKIP() << "needs root to make a network namespace with an interface eth0";
    // In a namespace of the child's own:  eth0 (10.77.0.2/24) <-veth-> eth0peer
    std::string got = RunInNewNetworkNamespace([]() -> std::string {
        TempDir dir;
        auto cfg = buildFrom(dir, "");
        // The listen port set here is the first entry in the address list expected below.
        cfg->setLocalListenPort(19811);

        std::string result;
        // Before eth0 exists the list is null and the address is 0; the same calls are repeated
        // after the interface is made.
        const char* list = cfg->getLocalNICIPList();
        result += list == nullptr ? "null" : list;
        result += " " + std::to_string(cfg->getLocalNICIP_U32(nullptr));

        // The ip commands run in the child's namespace, so the veth pair and its address vanish
        // with it; a failure is reported in the returned string and not thrown.
        if (system("ip link add eth0 type veth peer name eth0peer && "
                   "ip addr add 10.77.0.2/24 dev eth0") != 0)
            return result + " | ip failed";
        list = cfg->getLocalNICIPList();
        result += " | ";
        result += list == nullptr ? "null" : list;
        result += " " + std::to_string(cfg->getLocalNICIP_U32(nullptr));
        result += " " + std::to_string(cfg->isInSameLan("10.77.0.3"));
        return result;
    });
    // After setup the list reads port, then the address, each followed by a comma, and the 32-bit
    // address equals inet_addr's network-order value.
    EXPECT_EQ(got, "null 0 | 19811,10.77.0.2, " + std::to_string(inet_addr("10.77.0.2")) + " 0");
}

TEST(CClientConfigFile, UniqueCodeIsTheDigestOfTheIdentity)
{
    TempDir dir;
    auto cfg = buildFrom(dir, "");

    std::string identity;
    // getSystemIdentityString prints while it works, so it is captured, like getUniqueCode below.
    capture([&] { getSystemIdentityString(identity); });
    std::string code;
    capture([&] { code = cfg->getUniqueCode(); });
    EXPECT_EQ(code, CMD5(identity.c_str()).getMD5Digest());
    EXPECT_EQ(code.size(), 32u);
    // An MD5 digest in hex is 32 characters, all lowercase hex digits.
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A value the client reads otherwise than it says, and a key it does not know, are named
// on standard error, a line each, with what the client takes; the value taken is the one
// the reading always gave (the number at the start, 0 when there is none). A value the
// setting can mean, and every key the client reads, pass without a word.
TEST(CClientConfigFile, ADoubtfulSettingIsNamedWithWhatTheClientTakes)
{
    using Get = int (*)(const CClientConfigFile&);
    // Captureless lambdas convert to the plain function pointer Get, so each case can hold one, or
    // null.
    const Get encrypt = [](const CClientConfigFile& c) { return c.getEncryptionFlag(); };
    const Get forward = [](const CClientConfigFile& c) { return c.getForceForwardFlag(); };
    const Get heartBeat = [](const CClientConfigFile& c) { return c.getHeartBeatTxInterval(); };
    const Get login = [](const CClientConfigFile& c) { return c.getLoginTimeout(); };
    const Get mapping = [](const CClientConfigFile& c) { return c.get_MappingPort(); };
    const Get index = [](const CClientConfigFile& c) { return c.getIndexSrvTimerOut(); };
    const Get lifeCheck = [](const CClientConfigFile& c) { return c.getLifeValueCheckInterval(); };
    const Get maxLife = [](const CClientConfigFile& c) { return c.getMaxLifeValue(); };
    struct Case {
        std::string line;  // in the file
        std::string said;  // after "settings PATH: " and the line; "": nothing said
        Get get;           // null: no getter shows it
        // taken is compared only when get is non-null; cases without a getter put 0 there.
        int taken;
    } const cases[] = {
        {"enable_encrypt=yes", "is not a number; the client takes 0 (encryption off)", encrypt, 0},
        {"enable_encrypt=banana", "is not a number; the client takes 0 (encryption off)", encrypt, 0},
        {"enable_encrypt=1yes", "is not a number; the client takes 1 (encryption on)", encrypt, 1},
        {"enable_encrypt=2", "is neither 0 nor 1; the client takes 2 (encryption on)", encrypt, 2},
        {"enable_encrypt=  ", "is not a number; the client takes 0 (encryption off)", encrypt, 0},
        {"enable_encrypt=1", "", encrypt, 1},
        {"LocalPortOffset=abc",
         "is not a number; the client takes 0 (the search for a free port starts at 19800)",
         nullptr, 0},
        {"LocalPortOffset=-5",
         "is outside 0 to 45735 (ports 19800 to 65535); the client takes -5 (the search for a "
         "free port starts at 19795)",
         nullptr, 0},
        {"ForceForward=9",
         "is none of 0, 1 and 2; the client takes 9 (every frame relayed by a server and no path "
         "tests, while peers are still introduced and contacted as with 0)",
         forward, 9},
        {"ForceForward=2", "", forward, 2},
        {"heartBeatTxInterval=0", "is below 1000 ms; the client takes 0 (one at every upkeep tick, each 5 s)",
         heartBeat, 0},
        {"heartBeatTxInterval=10000ms", "is not a number; the client takes 10000", heartBeat, 10000},
        {"heartBeatTxInterval=99999999999", "is more than a number setting can hold; the client takes 2147483647",
         heartBeat, 2147483647},
        {"heartBeatToPeersTxInterval=500",
         "is below 1000 ms; the client takes 500 (one at every upkeep tick, each 5 s)", nullptr, 0},
        {"loginTimerout=-1",
         "is below 1 ms; the client takes -1 (read as 4294967295 ms, about 49 days)", login, -1},
        {"loginTimerout=0", "is below 1 ms; the client takes 0 (no login time-out)", login, 0},
        {"loginTimerout=+5000", "", login, 5000},
        {"IndexSrvTimerOut=0",
         "is below 1 s; the client takes 0 (unused: every wait of the index query is 10 s)", index, 0},
        {"lifeValueCheckInterval=999",
         "is below 1000 ms; the client takes 999 (no life runs down: members and the server never "
         "time out)",
         lifeCheck, 999},
        {"maxLifeValue=-3", "is below 1 s; the client takes -3 (a member is dropped at its first life check)",
         maxLife, -3},
        {"MappingPort=70000", "is outside 0 (none) to 65535; the client takes 70000 (announced to peers as it is)",
         mapping, 70000},
        {"MappingPort=40000", "", mapping, 40000},
        {"EnableStaticIP=on", "is not a number; the client takes 0 (off)", nullptr, 0},
        {"TapInterfce=tap7", "is no setting the client knows; it is ignored", nullptr, 0},
        {"[client]\nenable_encrypt=1", "is no setting the client knows; it is ignored", nullptr, 0},
        {"[client]\nheartBeatTxInterval=abc", "is no setting the client knows; it is ignored", nullptr, 0},
        {"Xgroupname=g", "is no setting the client knows; it is ignored", nullptr, 0},
        // The console reads the profile in any case and under any section.
        {"[client]\ngroupname=g", "", nullptr, 0},
        {"GroupName=g", "", nullptr, 0},
        {"PASSWD=x", "", nullptr, 0},
        // The keys the client reads outside this object, and the one only the tool writes.
        {"TapInterface=tap7", "", nullptr, 0},
        {"TapDevice=/dev/net/tun", "", nullptr, 0},
        {"IndexSrvHost=127.0.0.1", "", nullptr, 0},
        {"IndexSrvHost2=127.0.0.2", "", nullptr, 0},
        {"UserKey2=1800", "", nullptr, 0},
    };
    // Each case gets its own directory and object, so the static identifier is the only state
    // shared between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        std::unique_ptr<ClientConfigProbe> cfg;
        // stderr is captured around the whole build, while buildFrom captures stdout separately.
        testing::internal::CaptureStderr();
        cfg = buildFrom(dir, c.line + "\n");
        std::string said = testing::internal::GetCapturedStderr();
        // For a one-line case find returns npos, and npos + 1 wraps to 0, so the whole line is
        // kept; "[client]\nenable_encrypt=1" keeps "enable_encrypt=1".
        std::string shown = c.line.substr(c.line.find('\n') + 1);
        // For a case that opens with a section line, the expected message puts "client" before the
        // key line, so "[client]\ngroupname=g" is expected as "clientgroupname=g".
        if (c.line[0] == '[')
            shown = "client" + shown;
        // The value as the file holds it, blanks around it gone.
        std::string key = shown.substr(0, shown.find('='));
        std::string value = shown.substr(shown.find('=') + 1);
        // Trailing spaces are dropped: "enable_encrypt=  " leaves an all-space value,
        // find_last_not_of returns npos, and erase(0) empties it.
        value.erase(value.find_last_not_of(' ') + 1);
        // An empty said means the expected stderr is empty, so an accepted line must print nothing
        // at all.
        std::string want = c.said.empty() ? ""
                                          : "settings " + dir.path() + "/stun.config: " + key + "=" + value +
                                                " " + c.said + "\n";
        EXPECT_EQ(said, want);
        if (c.get != nullptr) {
            EXPECT_EQ(c.get(*cfg), c.taken);
        }
    }
}
