// The machine identity read from device trees laid out like /sys/class/net. The devices of
// these trees have interface indexes no real device has, so the driver is never asked and
// each device's "address" file is what counts.
#include "GetPrimaryMACAddress.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <string>

namespace {

struct Device {
    const char* name;
    int index;
    const char* address; // null: no address file
    bool physical;       // has a bus device behind it
    const char* extra;   // a further entry that marks its kind, or null
    int type;            // the link type: 1 Ethernet, 772 loopback, 65534 none (tun)
    const char* bus = nullptr; // the target of the device's "subsystem" link, or null
};

Device ethernet(const char* name, int index, const char* address, bool physical, const char* extra = nullptr)
{
    return {name, index, address, physical, extra, 1};
}

const char kPciBus[] = "../../../../bus/pci";
const char kUsbBus[] = "../../../../../../bus/usb";

Device onBus(Device d, const char* bus)
{
    d.bus = bus;
    return d;
}

std::string makeTree(const TempDir& dir, const std::vector<Device>& devices)
{
    std::string root = dir.path() + "/class/net";
    dir.write("class/net/.keep", "");
    for (const Device& d : devices) {
        std::string base = std::string("class/net/") + d.name + "/";
        dir.write(base + "type", std::to_string(d.type) + "\n");
        dir.write(base + "ifindex", std::to_string(d.index) + "\n");
        if (d.address != nullptr)
            dir.write(base + "address", std::string(d.address) + "\n");
        if (d.physical)
            dir.write(base + "device/vendor", "0x8086\n");
        if (d.bus != nullptr)
            std::filesystem::create_symlink(d.bus, dir.path() + "/" + base + "device/subsystem");
        if (d.extra != nullptr)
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

// Devices that are never the machine's built-in interface, whatever their index; each has
// a lower index than every built-in device below.
const std::vector<Device> kVirtual = {
    {"lo", 9001, "00:00:00:00:00:00", false, nullptr, 772},
    ethernet("veth9a", 9002, "0a:00:00:00:00:01", false),
    ethernet("br9", 9003, "0a:00:00:00:00:02", false, "bridge"),
    ethernet("tap9", 9004, "0a:00:00:00:00:03", false, "tun_flags"),
    {"tun9", 9005, nullptr, false, "tun_flags", 65534},
    ethernet("bond9", 9006, "0a:00:00:00:00:04", false, "bonding"),
    // A container's interface: named like a wired one, but a veth end without a device.
    ethernet("eth0", 9007, "0a:00:00:00:00:05", false),
    // A tunnel that is no Ethernet at all, even with a device behind it.
    {"wwan9", 9008, "0a:00:00:00:00:06", true, nullptr, 65534},
};

const Device kWired = onBus(ethernet("enp9s0", 9100, "02:1a:2b:3c:4d:5e", true), kPciBus);
const Device kWiredLater = ethernet("enp9s1", 9110, "02:1a:2b:3c:4d:5f", true);
const Device kWireless = ethernet("wlan9", 9050, "02:77:00:00:00:01", true, "wireless");
const Device kWirelessPhy = onBus(ethernet("wlp9s0", 9060, "02:77:00:00:00:02", true, "phy80211"), kPciBus);
// Adapters on the USB bus, registered before every built-in device above.
const Device kUsbWired = onBus(ethernet("enx9a", 9020, "02:0b:00:00:00:01", true), kUsbBus);
const Device kUsbWiredLater = onBus(ethernet("enx9b", 9040, "02:0b:00:00:00:02", true), kUsbBus);
const Device kUsbWireless = onBus(ethernet("wlx9", 9010, "02:0b:00:00:00:03", true, "phy80211"), kUsbBus);

std::vector<Device> with(std::vector<Device> devices, const std::vector<Device>& more)
{
    devices.insert(devices.end(), more.begin(), more.end());
    return devices;
}

} // namespace

// Which interface gives the identity: a built-in wired one before a built-in wireless one,
// both before a USB wired one and that before a USB wireless one (each even when the
// kernel registered the other earlier), never a virtual one.
TEST(GetPrimaryMACAddress, BuiltInWiredThenWirelessThenUsbNeverVirtual)
{
    struct Case {
        const char* what;
        std::vector<Device> devices;
        const char* identity;
    } const cases[] = {
        {"none", {}, ""},
        {"virtual only", kVirtual, ""},
        {"wired only", with(kVirtual, {kWired}), " 02:1A:2B:3C:4D:5E"},
        {"wireless only", with(kVirtual, {kWireless}), " 02:77:00:00:00:01"},
        {"wireless only, known by its phy", with(kVirtual, {kWirelessPhy}), " 02:77:00:00:00:02"},
        {"two radios: the first registered", with(kVirtual, {kWirelessPhy, kWireless}), " 02:77:00:00:00:01"},
        {"both", with(kVirtual, {kWireless, kWired}), " 02:1A:2B:3C:4D:5E"},
        {"both, two wired", with(kVirtual, {kWiredLater, kWirelessPhy, kWired}), " 02:1A:2B:3C:4D:5E"},
        {"USB wired only", with(kVirtual, {kUsbWired}), " 02:0B:00:00:00:01"},
        {"USB wireless only", with(kVirtual, {kUsbWireless}), " 02:0B:00:00:00:03"},
        {"two USB wired: the first registered", with(kVirtual, {kUsbWiredLater, kUsbWired}), " 02:0B:00:00:00:01"},
        {"built-in wireless before USB wired", with(kVirtual, {kUsbWired, kWireless}), " 02:77:00:00:00:01"},
        {"built-in wireless before USB wireless", with(kVirtual, {kUsbWireless, kWirelessPhy}), " 02:77:00:00:00:02"},
        {"built-in wired before USB", with(kVirtual, {kUsbWireless, kUsbWired, kWired}), " 02:1A:2B:3C:4D:5E"},
        {"USB wired before USB wireless", with(kVirtual, {kUsbWireless, kUsbWiredLater}), " 02:0B:00:00:00:02"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Identity id = identityOf(makeTree(dir, c.devices));
        EXPECT_EQ(id.text, c.identity) << c.what;
        if (*c.identity == '\0') {
            EXPECT_EQ(id.err, "GetMACAddress returned 0x00000005\n") << c.what;
            EXPECT_EQ(id.out, "") << c.what;
        } else {
            std::string mac = c.identity + 1;
            for (char& ch : mac)
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(id.out, "This system's built-in MAC address is " + mac + ".\n") << c.what;
        }
    }
}

TEST(GetPrimaryMACAddress, TwoCandidatesTheFirstRegisteredWins)
{
    TempDir dir;
    // Whatever the names and the order in the folder, the lower interface index wins.
    std::string root =
        makeTree(dir, {ethernet("aeth9", 9201, "02:00:00:00:00:0b", true), ethernet("zeth9", 9200, "02:00:00:00:00:0a", true)});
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
    Identity id = identityOf(makeTree(dir, {ethernet("enp9s1", 9300, nullptr, true)}));
    EXPECT_EQ(id.text, " 00:00:00:00:00:00");
    Identity garbled = identityOf(makeTree(dir, {ethernet("enp9s1", 9300, "not-an-address", true)}));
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
