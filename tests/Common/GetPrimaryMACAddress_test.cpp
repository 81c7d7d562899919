// The machine identity read from device trees laid out like /sys/class/net. The devices of
// these trees have interface indexes no real device has, so the driver is never asked and
// each device's "address" file is what counts.
#include "GetPrimaryMACAddress.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

struct Device {
    const char* name;
    int index;
    const char* address; // null: no address file
    bool physical;       // has a bus device behind it
    const char* extra;   // a further entry that marks its kind, or null
};

std::string makeTree(const TempDir& dir, const std::vector<Device>& devices)
{
    std::string root = dir.path() + "/class/net";
    dir.write("class/net/.keep", "");
    for (const Device& d : devices) {
        std::string base = std::string("class/net/") + d.name + "/";
        dir.write(base + "type", d.extra != nullptr && std::string(d.extra) == "loopback" ? "772\n" : "1\n");
        dir.write(base + "ifindex", std::to_string(d.index) + "\n");
        if (d.address != nullptr)
            dir.write(base + "address", std::string(d.address) + "\n");
        if (d.physical)
            dir.write(base + "device/vendor", "0x8086\n");
        if (d.extra != nullptr && std::string(d.extra) != "loopback")
            dir.write(base + d.extra + "/x", "");
    }
    return root;
}

struct Identity {
    std::string text, out, err;
};

Identity identityOf(const std::string& root)
{
    Identity id;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(getSystemIdentityString(id.text, root.c_str()), 0);
    id.err = testing::internal::GetCapturedStderr();
    id.out = testing::internal::GetCapturedStdout();
    return id;
}

// Devices that are never the primary wired Ethernet interface.
const std::vector<Device> kNoCandidates = {
    {"lo", 9001, "00:00:00:00:00:00", false, "loopback"},
    {"veth9a", 9002, "0a:00:00:00:00:01", false, nullptr},
    {"br9", 9003, "0a:00:00:00:00:02", false, "bridge"},
    {"tap9", 9004, "0a:00:00:00:00:03", false, "tun_flags"},
    {"wlan9", 9005, "0a:00:00:00:00:04", true, "wireless"},
    {"wlp9s0", 9006, "0a:00:00:00:00:05", true, "phy80211"},
};

} // namespace

TEST(GetPrimaryMACAddress, NoCandidateGivesAnEmptyIdentity)
{
    TempDir dir;
    Identity id = identityOf(makeTree(dir, kNoCandidates));
    EXPECT_EQ(id.text, "");
    EXPECT_EQ(id.err, "GetMACAddress returned 0x00000005\n");
    EXPECT_EQ(id.out, "");
}

TEST(GetPrimaryMACAddress, OneCandidate)
{
    std::vector<Device> devices = kNoCandidates;
    devices.push_back({"enp9s0", 9100, "02:1a:2b:3c:4d:5e", true, nullptr});
    TempDir dir;
    Identity id = identityOf(makeTree(dir, devices));
    EXPECT_EQ(id.text, " 02:1A:2B:3C:4D:5E");
    EXPECT_EQ(id.out, "This system's built-in MAC address is 02:1a:2b:3c:4d:5e.\n");
}

TEST(GetPrimaryMACAddress, TwoCandidatesTheFirstRegisteredWins)
{
    TempDir dir;
    // Whatever the names and the order in the folder, the lower interface index wins.
    std::string root = makeTree(dir, {{"aeth9", 9201, "02:00:00:00:00:0b", true, nullptr},
                                      {"zeth9", 9200, "02:00:00:00:00:0a", true, nullptr}});
    EXPECT_EQ(identityOf(root).text, " 02:00:00:00:00:0A");
    EXPECT_EQ(identityOf(root).text, " 02:00:00:00:00:0A") << "the same at every start";

    EthernetInterfaceIterator matching;
    ASSERT_EQ(FindEthernetInterfaces(&matching, root.c_str()), 0);
    EXPECT_EQ(matching.interfaces, std::vector<std::string>{"zeth9"});
    unsigned char mac[6];
    EXPECT_EQ(GetMACAddress(matching, mac, 5), kMACAddressNotFound) << "buffer too small";
}

TEST(GetPrimaryMACAddress, CandidateWithoutAddressGivesZeroBytes)
{
    TempDir dir;
    Identity id = identityOf(makeTree(dir, {{"enp9s1", 9300, nullptr, true, nullptr}}));
    EXPECT_EQ(id.text, " 00:00:00:00:00:00");
    Identity garbled = identityOf(makeTree(dir, {{"enp9s1", 9300, "not-an-address", true, nullptr}}));
    EXPECT_EQ(garbled.text, " 00:00:00:00:00:00");
}

TEST(GetPrimaryMACAddress, MissingTreeIsReported)
{
    TempDir dir;
    Identity id = identityOf(dir.path() + "/nothing-here");
    EXPECT_EQ(id.text, "");
    EXPECT_NE(id.err.find("FindEthernetInterfaces returned 0x00000002\n"), std::string::npos) << id.err;
}

TEST(GetPrimaryMACAddress, RunningSystemGivesAStableIdentity)
{
    std::string first, second;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    getSystemIdentityString(first);
    getSystemIdentityString(second);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first.empty() || std::regex_match(first, std::regex(" ([0-9A-F]{2}:){5}[0-9A-F]{2}"))) << first;
}
