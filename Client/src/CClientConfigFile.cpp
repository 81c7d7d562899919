// The client's settings object: reading every key with its default, the login server,
// the profile, the local listen port and addresses, and the machine's unique code.
#include "CClientConfigFile.h"

#include "CIndexClient.h"
#include "CTapEventHandler.h"
#include "GetPrimaryMACAddress.h"
#include "Util.h"
#include "md5class.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

// Hosts of a reserved name space until a deployment builds in its own index servers.
const char CClientConfigFile::kMainIndexSrvHost[] = "index1.lanweave.example";
const char CClientConfigFile::kBackupIndexSrvHost[] = "index2.lanweave.example";

std::string CClientConfigFile::VirtualNICID = "Morva";

namespace {

// The interface whose address is offered to peers as the local endpoint.
const char kLocalNICName[] = "eth0";

const int kDefaultLifeValueCheckInterval = 10000; // ms
const int kDefaultMaxLifeValue = 31536000;        // s

// The IPv4 address of `name` (network byte order) through SIOCGIFADDR; false when the
// socket cannot be made or the interface has no address.
bool readInterfaceIPv4(const char* name, in_addr* addr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    ifr.ifr_addr.sa_family = AF_INET;
    bool ok = ioctl(fd, SIOCGIFADDR, &ifr) == 0;
    close(fd);
    if (ok)
        *addr = reinterpret_cast<const sockaddr_in*>(&ifr.ifr_addr)->sin_addr;
    return ok;
}

// Whether a UDP socket can bind the wildcard address and `port` (no address reuse).
bool udpPortIsFree(unsigned short port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(port);
    bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
    close(fd);
    return ok;
}

// What the client does with a number it takes for a setting, for the lines that name a
// doubtful value: a few words in brackets.
std::string onOff(int v) { return v != 0 ? "(on)" : "(off)"; }
std::string encryption(int v) { return v != 0 ? "(encryption on)" : "(encryption off)"; }
std::string forwarding(int v)
{
    switch (v) {
    case 0:
        return "(each frame goes the way chosen for its peer)";
    case 1:
        return "(every frame relayed by a server)";
    case 2:
        return "(frames direct to reachable peers only, else relayed)";
    default:
        return "(every frame relayed by a server and no path tests, while peers are still "
               "introduced and contacted as with 0)";
    }
}
std::string heartBeat(int v)
{
    return v < 1000 ? "(one at every upkeep tick, each 5 s)" : "";
}
std::string lifeCheck(int v)
{
    return v < 1000 ? "(no life runs down: members and the server never time out)" : "";
}
std::string maxLife(int v) { return v <= 0 ? "(a member is dropped at its first life check)" : ""; }
std::string loginTimeout(int v)
{
    if (v == 0)
        return "(no login time-out)";
    if (v > 0)
        return "";
    unsigned ms = static_cast<unsigned>(v);
    return "(read as " + std::to_string(ms) + " ms, about " + std::to_string(ms / 86400000u) +
           " days)";
}
// The index query waits its own fixed time whatever this setting says.
std::string indexTimeout(int) { return "(unused: every wait of the index query is 10 s)"; }
std::string portOffset(int v)
{
    unsigned short port = static_cast<unsigned short>(CClientConfigFile::kListenPortBase + static_cast<unsigned>(v));
    return "(the search for a free port starts at " + std::to_string(port) + ")";
}
std::string mappingPort(int) { return "(announced to peers as it is)"; }

// A number setting: the values it can mean, and what the client does with one it takes.
struct NumberSetting {
    const char* key;
    long long low, high;
    const char* outside;  // says that a value is not one of them
    std::string (*means)(int value);
};

const NumberSetting kNumberSettings[] = {
    {"LocalPortOffset", 0, 65535 - CClientConfigFile::kListenPortBase, "is outside 0 to 45735 (ports 19800 to 65535)",
     portOffset},
    {"lifeValueCheckInterval", 1000, INT_MAX, "is below 1000 ms", lifeCheck},
    {"maxLifeValue", 1, INT_MAX, "is below 1 s", maxLife},
    {"IndexSrvTimerOut", 1, INT_MAX, "is below 1 s", indexTimeout},
    {"heartBeatTxInterval", 1000, INT_MAX, "is below 1000 ms", heartBeat},
    {"heartBeatToPeersTxInterval", 1000, INT_MAX, "is below 1000 ms", heartBeat},
    {"loginTimerout", 1, INT_MAX, "is below 1 ms", loginTimeout},
    {"enable_encrypt", 0, 1, "is neither 0 nor 1", encryption},
    {"USE_DHCP_FORCE", 0, 1, "is neither 0 nor 1", onOff},
    {"ShowDebugMsg", 0, 1, "is neither 0 nor 1", onOff},
    {"ForceForward", 0, 2, "is none of 0, 1 and 2", forwarding},
    {"EnableStaticIP", 0, 1, "is neither 0 nor 1", onOff},
    {"EnableUPNPAutoPortMapping", 0, 1, "is neither 0 nor 1", onOff},
    {"EnableRouteAutoDetect", 0, 1, "is neither 0 nor 1", onOff},
    {"EnablePathAutoSelection", 0, 1, "is neither 0 nor 1", onOff},
    {"MappingPort", 0, 65535, "is outside 0 (none) to 65535", mappingPort},
};

// The text settings the client reads, here or through its settings object elsewhere, and
// "UserKey2", which the settings tool writes and nothing reads.
const char* const kTextSettings[] = {
    "UserKey1", "UserKey2",  "groupname",       "username",     "passwd",
    "vendor",   "base_dir",  "UserKey3",        "IKeyValue",    "DeviceID",
    "VirtualNICID", "ServerVirtualIP", TAP_DEVICE_SETTING, TAP_INTERFACE_SETTING,
};

// Whether the text is a whole decimal number: a sign, digits, nothing else.
bool isWholeNumber(const std::string& text)
{
    size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// Whether a full key is one of the three profile keys, which the console reads in any case
// and under any section line: the key in any case, or a section's name and the key.
bool isProfileKey(const std::string& fullKey, const std::set<std::string>& sections)
{
    for (const char* profile : {"groupname", "username", "passwd"}) {
        const size_t n = strlen(profile);
        if (fullKey.size() < n || strcasecmp(fullKey.c_str() + fullKey.size() - n, profile) != 0)
            continue;
        const std::string section = fullKey.substr(0, fullKey.size() - n);
        if (section.empty() || sections.count(section) != 0)
            return true;
    }
    return false;
}

} // namespace

void CClientConfigFile::reportDoubtfulSettings(const std::map<std::string, std::string>& fromFile) const
{
    for (const auto& kv : fromFile) {
        const std::string& key = kv.first;
        const std::string& value = kv.second;
        const NumberSetting* number = nullptr;
        for (const NumberSetting& n : kNumberSettings) {
            if (key == n.key)
                number = &n;
        }
        std::string said;
        if (number != nullptr) {
            const int taken = ParseLeadingInt(value.c_str());
            errno = 0;
            const long long whole = strtoll(value.c_str(), nullptr, 10);
            if (!isWholeNumber(value))
                said = "is not a number";
            else if (errno == ERANGE || whole < INT_MIN || whole > INT_MAX)
                said = "is more than a number setting can hold";
            else if (whole < number->low || whole > number->high)
                said = number->outside;
            if (!said.empty()) {
                std::string means = number->means(taken);
                said += "; the client takes " + std::to_string(taken) + (means.empty() ? "" : " ") + means;
            }
        } else {
            bool known = key == kIndexSrvConnHostKey || key == kIndexSrvConnHost2Key || isProfileKey(key, sections());
            for (const char* t : kTextSettings)
                known = known || key == t;
            if (!known)
                said = "is no setting the client knows; it is ignored";
        }
        if (!said.empty())
            fprintf(stderr, "settings %s: %s=%s %s\n", path().c_str(), key.c_str(), value.c_str(), said.c_str());
    }
    fflush(stderr);
}

CClientConfigFile::CClientConfigFile(const char* path, const char* userKey1, int userKey2, const char* group,
                                     const char* user, const char* password, int overwrite)
    : CConfigFile(path)
{
    m_localListenPort = static_cast<unsigned short>(kListenPortBase);
    m_lifeValueCheckInterval = kDefaultLifeValueCheckInterval;
    m_maxLifeValue = kDefaultMaxLifeValue;
    m_groupname = group != nullptr ? group : "";
    m_username = user != nullptr ? user : "";
    m_passwd = password != nullptr ? password : "";
    if (getErrorFlag())
        return;
    readSettings(userKey1, userKey2, group, user, password, overwrite);
}

CClientConfigFile::~CClientConfigFile()
{
    saveAllSetting();
}

void CClientConfigFile::readSettings(const char* userKey1, int userKey2, const char* group, const char* user,
                                     const char* password, int overwrite)
{
    m_UniqueCode = "";
    loadSetting();
    // As the file gave them: every read below adds the defaults of the keys it lacks.
    const std::map<std::string, std::string> fromFile = settings();

    m_localListenPort = generateLocalListenPort();
    m_lifeValueCheckInterval = readNumber("lifeValueCheckInterval", kDefaultLifeValueCheckInterval);
    m_maxLifeValue = readNumber("maxLifeValue", kDefaultMaxLifeValue);

    if (overwrite) {
        if (userKey1 != nullptr)
            setConfValue("UserKey1", userKey1);
        if (userKey2 != -1) {
            char text[10];
            snprintf(text, sizeof text, "%d", userKey2);
            setConfValue("UserKey2", text);
        }
        if (group != nullptr)
            setConfValue("groupname", group);
        if (user != nullptr)
            setConfValue("username", user);
        if (password != nullptr)
            setConfValue("passwd", password);
    }

    m_UserKey1 = readString("UserKey1", "");
    snprintf(m_serverAddr, sizeof m_serverAddr, "0.0.0.0");
    m_serverIPv4 = 0;
    m_serverPort = 0;

    m_groupname = readString("groupname", m_groupname.c_str());
    m_username = readString("username", m_username.c_str());
    m_passwd = readString("passwd", m_passwd.c_str());
    m_vendor = readString("vendor", "morva");
    m_base_dir = readString("base_dir", "");

    m_indexSrvAddr = kMainIndexSrvHost;
    m_indexSrvAddr2 = kBackupIndexSrvHost;

    m_UserKey3 = readString("UserKey3", "");
    m_IndexSrvTimerOut = readNumber("IndexSrvTimerOut", 5);
    m_heartBeatTxInterval = readNumber("heartBeatTxInterval", 10000);
    m_heartBeatToPeersTxInterval = readNumber("heartBeatToPeersTxInterval", 10000);
    m_loginTimerout = readNumber("loginTimerout", 10000);
    m_enable_encrypt = readNumber("enable_encrypt", 0);
    m_USE_DHCP_FORCE = readNumber("USE_DHCP_FORCE", 1);
    m_ShowDebugMsg = readNumber("ShowDebugMsg", 0);
    m_ForceForward = readNumber("ForceForward", 0);
    m_IKeyValue = readString("IKeyValue", "");
    m_EnableStaticIP = readNumber("EnableStaticIP", 0);
    m_DeviceID = readString("DeviceID", "pelto01");
    VirtualNICID = readString("VirtualNICID", "Morva");
    m_EnableUPNPAutoPortMapping = readNumber("EnableUPNPAutoPortMapping", 1);
    m_EnableRouteAutoDetect = readNumber("EnableRouteAutoDetect", 1);
    m_EnablePathAutoSelection = readNumber("EnablePathAutoSelection", 1);
    m_MappingPort = readNumber("MappingPort", 0);
    m_ServerVirtualIP = readString("ServerVirtualIP", "");

    printf("EnableStaticIP: %d\n", m_EnableStaticIP);
    printf("EnableUPNPAutoPortMapping: %d\n", m_EnableUPNPAutoPortMapping);
    printf("EnableRouteAutoDetect: %d\n", m_EnableRouteAutoDetect);
    printf("EnablePathAutoSelection: %d\n", m_EnablePathAutoSelection);
    printf("ServerVirIP: %s\n", m_ServerVirtualIP.c_str());
    reportDoubtfulSettings(fromFile);
}

void CClientConfigFile::SetUserProfile(std::string& group, std::string& user, std::string& password)
{
    m_groupname = group;
    m_username = user;
    m_passwd = password;
}

std::string CClientConfigFile::getIndexSrvAddr3() const
{
    std::string host = m_UserKey3;
    if (!host.empty())
        StringAdd(host, static_cast<char>(-kUserKey3ByteShift));
    return host;
}

void CClientConfigFile::setServerAddr(const char* addr)
{
    if (addr == nullptr || *addr == '\0')
        return;
    memset(m_serverAddr, 0, sizeof m_serverAddr);
    memcpy(m_serverAddr, addr, strnlen(addr, sizeof m_serverAddr - 1));
    in_addr a;
    m_serverIPv4 = inet_aton(m_serverAddr, &a) != 0 ? ntohl(a.s_addr) : 0;
}

void CClientConfigFile::setServerPort(unsigned short port)
{
    m_serverPort = port;
    std::string key = "UserKey2";
    std::string text = std::to_string(static_cast<unsigned>(port));
    setConfValue(key, text);
    saveSetting(key, text);
}

unsigned short CClientConfigFile::generateLocalListenPort()
{
    // The sum is taken modulo 2^16, as a 16-bit port: computed unsigned, so any offset in
    // the file is well defined.
    unsigned offset = static_cast<unsigned>(readNumber("LocalPortOffset", 0));
    unsigned short port = static_cast<unsigned short>(kListenPortBase + offset);
    while (!udpPortIsFree(port) && port < kListenPortLast)
        ++port;
    return port;
}

const char* CClientConfigFile::getLocalNICIPList()
{
    m_localNICIPList = std::to_string(static_cast<unsigned>(getLocalListenPort())) + ",";
    in_addr addr;
    if (!readInterfaceIPv4(kLocalNICName, &addr))
        return nullptr;
    char dotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, dotted, sizeof dotted) == nullptr)
        return nullptr;
    m_localNICIPList += dotted;
    m_localNICIPList += ",";
    return m_localNICIPList.c_str();
}

unsigned int CClientConfigFile::getLocalNICIP_U32(unsigned int* /*unused*/)
{
    in_addr addr;
    return readInterfaceIPv4(kLocalNICName, &addr) ? addr.s_addr : 0;
}

int CClientConfigFile::isInSameLan(const char* /*ip*/)
{
    return 0;
}

const char* CClientConfigFile::getUniqueCode()
{
    std::string identity;
    getSystemIdentityString(identity);
    CMD5 md5(identity.c_str());
    m_UniqueCode = md5.getMD5Digest();
    return m_UniqueCode.c_str();
}

int CClientConfigFile::saveSetting(std::string& /*key*/, std::string& /*value*/)
{
    return 0;
}

int CClientConfigFile::saveAllSetting()
{
    return 0;
}
