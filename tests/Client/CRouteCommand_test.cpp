// The routing-table control: the counted bypass host routes, the lines each operation
// prints through the printing backend, the order of a route's re-application through a
// backend that can read routes, the routing thread's start and join, and, end to end
// against the stand-in service, the interface name a login that asks for routing sets.
#include "CRouteCommand.h"

#include "ChildProcess.h"
#include "ClientTestSettings.h"
#include "IRouteSystem.h"
#include "IndexServerCache.h"
#include "OnlineClientFixture.h"
#include "TempDir.h"
#include "TestNetns.h"

#include <ace/Thread_Manager.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

namespace {

// Runs f with stdout captured and returns what it printed. The fflush makes stdio-buffered lines
// part of the capture, so each operation's exact lines can be compared.
std::string captured(const std::function<void()>& f)
{
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// A backend that reads a fixed current route and records what it is asked to do.
class ScriptedRoutes : public IRouteSystem {
public:
    // Ignores the destination and mask it is asked about. It always fills in current and
    // currentIndex, and returns -1 when readable is false.
    int GetRoute(const std::string&, const std::string&, std::string& gateway, std::string& index) override
    {
        gateway = current;
        index = currentIndex;
        return readable ? 0 : -1;
    }
    // Records each call as "set dest/mask gateway index", with a null index written as "(null)".
    void SetRoute(const std::string& d, const std::string& m, const std::string& g, const char* i) override
    {
        calls.push_back("set " + d + "/" + m + " " + g + " " + (i ? i : "(null)"));
    }
    void DeleteRoute(const std::string& d, const std::string& m) override { calls.push_back("del " + d + "/" + m); }
    std::vector<std::string> DnsServers() override { return dns; }
    // This index appears as the interface of the default route set through the virtual NIC (the
    // "7" in the expected calls).
    std::string VirtualNicIndex() override { return "7"; }
    // 0 makes re-applying a route stop with a message before anything is set.
    int VirtualNicHasAddress() override { return hasAddress; }

    bool readable = true;
    std::string current = "192.168.1.1";
    std::string currentIndex = "2";
    int hasAddress = 1;
    std::vector<std::string> dns;
    std::vector<std::string> calls;
};

}  // namespace

TEST(CRouteTables, BypassHostRoutesAreCountedPerPeer)
{
    CRouteTables tables;
    // Without a default route nothing is counted.
    EXPECT_EQ("", captured([&] { tables.ExternalAddressOfSomeOneChange("5.6.7.8", "1.2.3.4"); }));

    // The table takes the raw pointer; DelGataWay later deletes it, leaving the table empty.
    CRouteCommand* route = new CRouteCommand("0.0.0.0", "0.0.0.0", "10.1.2.1");
    route->m_savedGateway = "192.168.1.1";
    route->m_bypassAddresses["1.2.3.4"] = 2;
    tables.m_routeTable["0.0.0.0"] = route;
    struct Step {
        const char* newIP;
        const char* oldIP;
        std::map<std::string, int> counts;
        const char* lines;
    };
    const Step steps[] = {
        {"1.2.3.4", "1.2.3.4", {{"1.2.3.4", 2}}, ""},
        {"5.6.7.8", "1.2.3.4", {{"1.2.3.4", 1}, {"5.6.7.8", 1}},
         "Set routing entry: 5.6.7.8(255.255.255.255) ==> 192.168.1.1\n"},
        {"5.6.7.8", "1.2.3.4", {{"5.6.7.8", 2}}, "Delete routing entry: 1.2.3.4(255.255.255.255)\n"},
        {"", "5.6.7.8", {{"5.6.7.8", 1}}, ""},
        {"9.9.9.9", "", {{"5.6.7.8", 1}, {"9.9.9.9", 1}},
         "Set routing entry: 9.9.9.9(255.255.255.255) ==> 192.168.1.1\n"},
        {"9.9.9.9", "3.3.3.3", {{"5.6.7.8", 1}, {"9.9.9.9", 2}}, ""},  // an old address not counted
    };
    // Rows build on each other's counts, so both the printed lines and the map are checked after
    // every step.
    for (const Step& s : steps) {
        EXPECT_EQ(s.lines, captured([&] { tables.ExternalAddressOfSomeOneChange(s.newIP, s.oldIP); }))
            << s.newIP << " <- " << s.oldIP;
        EXPECT_EQ(s.counts, route->m_bypassAddresses) << s.newIP << " <- " << s.oldIP;
    }

    // Removing the default route removes it and its host routes, in address order; a
    // destination without a route changes nothing.
    EXPECT_EQ("", captured([&] { tables.DelGataWay("10.0.0.0"); }));
    // One Delete line for the default route, then one for each bypass address in map order,
    // whatever its count (1 and 2 here).
    EXPECT_EQ("Delete routing entry: 0.0.0.0(0.0.0.0)\n"
              "Delete routing entry: 5.6.7.8(255.255.255.255)\n"
              "Delete routing entry: 9.9.9.9(255.255.255.255)\n",
              captured([&] { tables.DelGataWay("0.0.0.0"); }));
    EXPECT_TRUE(tables.m_routeTable.empty());
}

TEST(CRouteCommand, PrintingBackendLinesOfEachOperation)
{
    // VirtualNICID is static and shared; the routing login test below expects this same value
    // before it logs in.
    EXPECT_EQ("MORVA", CRouteCommand::VirtualNICID);
    // Built without a backend, so the printing backend is used: operations print lines, and
    // reading a route returns -1.
    CRouteCommand route("10.0.0.0", "255.0.0.0", "10.1.2.1");
    // Preset to non-empty values so the checks after the loop show a failed read still clears both
    // outputs.
    std::string gateway = "x", index = "y";
    struct Case {
        std::string name;
        std::function<void()> op;
        const char* lines;
    };
    // Rows: an empty netmask in a read prints an error line; a set without a gateway and a delete
    // without a netmask print nothing. Re-applying prints three lines and stops at the failed
    // read. Null text in the constructor prints an error and leaves m_destination empty.
    const Case cases[] = {
        {"read", [&] { EXPECT_EQ(-1, route.getRoutingInfo("1.2.3.4", "255.255.255.255", gateway, index)); },
         "Get routing entry: 1.2.3.4(255.255.255.255)\n"},
        {"read without netmask", [&] { EXPECT_EQ(-1, route.getRoutingInfo("1.2.3.4", "", gateway, index)); },
         "Illegal parameters to CRouteCommand::getRoutingInfo!\n"},
        {"set", [&] { route.SetGateway("1.2.3.4", "255.255.255.255", "192.168.1.1", "3"); },
         "Set routing entry: 1.2.3.4(255.255.255.255) ==> 192.168.1.1\n"},
        {"set without gateway", [&] { route.SetGateway("1.2.3.4", "255.255.255.255", "", "3"); }, ""},
        {"delete", [&] { route.DelGateway("1.2.3.4", "255.255.255.255"); },
         "Delete routing entry: 1.2.3.4(255.255.255.255)\n"},
        {"delete without netmask", [&] { route.DelGateway("1.2.3.4", ""); }, ""},
        {"re-apply", [&] { route.CheckAndSetRoutingTable(); },
         "Now modify routing table: 10.0.0.0 255.0.0.0 ==> 10.1.2.1\n"
         "Get routing entry: 10.0.0.0(255.0.0.0)\n"
         "getRoutingInfo failed!\n"},
        {"null texts", [&] { CRouteCommand none(nullptr, "0.0.0.0", "1.1.1.1"); EXPECT_EQ("", none.m_destination); },
         "Invalid parameter to constructor of CRouteCommand class!\n"},
    };
    // The EXPECTs inside each operation run while output is being captured.
    for (const Case& c : cases)
        EXPECT_EQ(c.lines, captured(c.op)) << c.name;
    EXPECT_EQ("", gateway);
    EXPECT_EQ("", index);
    EXPECT_EQ("", route.GetMorvaNic());
    // With the printing backend there is no NIC name, but the NIC is reported as having its
    // address.
    EXPECT_EQ(1, route.MorvaNicHasGetIPAddress());

    // The tables re-apply every route in destination order, and at the end delete them.
    CRouteTables tables;
    tables.m_routeTable["10.0.0.0"] = new CRouteCommand("10.0.0.0", "255.0.0.0", "10.1.2.1");
    tables.m_routeTable["0.0.0.0"] = new CRouteCommand("0.0.0.0", "0.0.0.0", "10.1.2.1");
    // Returns 0 although each route's read fails.
    std::string out = captured([&] { EXPECT_EQ(0, tables.CheckAndSetRoutingTable()); });
    EXPECT_LT(out.find("Now modify routing table: 0.0.0.0"), out.find("Now modify routing table: 10.0.0.0")) << out;
    // After WaitStop the table is empty: its routes are deleted.
    tables.WaitStop();
    EXPECT_TRUE(tables.m_routeTable.empty());
}

TEST(CRouteCommand, ReApplyingKeepsTheBypassAddressesOnTheOldGateway)
{
    // Declared before the route and outside its scope, because the route's destructor still calls
    // DeleteRoute on it.
    ScriptedRoutes host;
    host.dns = {"8.8.8.8"};
    {
        CRouteCommand route("0.0.0.0", "0.0.0.0", "10.1.2.1", &host);
        // The constructor gives each DNS server that the backend reports one count in the bypass
        // map.
        EXPECT_EQ((std::map<std::string, int>{{"8.8.8.8", 1}}), route.m_bypassAddresses);
        route.m_bypassAddresses["1.2.3.4"] = 1;
        std::string out = captured([&] { route.CheckAndSetRoutingTable(); });
        EXPECT_NE(std::string::npos, out.find("Get gateway for: 0.0.0.0(0.0.0.0), result: 192.168.1.1, NIC index: 2\n"));
        EXPECT_EQ((std::vector<std::string>{"set 1.2.3.4/255.255.255.255 192.168.1.1 2",
                                            "set 8.8.8.8/255.255.255.255 192.168.1.1 2", "set 0.0.0.0/0.0.0.0 10.1.2.1 7"}),
                  host.calls);
        EXPECT_EQ("192.168.1.1", route.m_savedGateway);
        EXPECT_EQ("2", route.m_savedInterfaceIndex);

        // Already in place, or the interface without its address: nothing is set.
        host.calls.clear();
        // The current gateway already equals the route's gateway, so nothing is set.
        host.current = "10.1.2.1";
        captured([&] { route.CheckAndSetRoutingTable(); });
        host.current = "192.168.9.9";
        // A different gateway, but the NIC has no address: the message is printed and the saved
        // gateway stays as it was.
        host.hasAddress = 0;
        EXPECT_NE(std::string::npos, captured([&] { route.CheckAndSetRoutingTable(); })
                                         .find("Morva virtual NIC card has not got IP address, can not set routing table now!\n"));
        EXPECT_TRUE(host.calls.empty());
        EXPECT_EQ("192.168.1.1", route.m_savedGateway);
    }
    // The default route's host routes go with it.
    EXPECT_EQ((std::vector<std::string>{"del 1.2.3.4/255.255.255.255", "del 8.8.8.8/255.255.255.255"}), host.calls);
}

TEST_F(OnlineClient, RoutingThreadsAreStartedPerLoginAndJoined)
{
    CRouteTables& tables = m_client->m_routeTables;
    // Thread count taken beforehand, so the final check shows every routing thread was joined.
    const size_t threadsBefore = ACE_Thread_Manager::instance()->count_threads();
    std::string out = captured([&] {
        // A null client is refused with -1 after the entry line; no field is stored.
        EXPECT_EQ(-1, tables.EnableRoutingTables(nullptr, "1.1.1.1", "i1", "i2", "g", "u", "p"));
    });
    EXPECT_EQ("Now Entering EnableRoutingTables ZR: 1.1.1.1\n", out);
    EXPECT_EQ("", tables.m_serverAddr);
    EXPECT_EQ(nullptr, tables.m_client);

    out = captured([&] {
        EXPECT_EQ(0, tables.EnableRoutingTables(m_client.get(), "1.1.1.1", "i1", "i2", "g", "u", "p"));
        // The second call overwrites the fields the first stored, and each call starts its own
        // thread.
        EXPECT_EQ(0, tables.EnableRoutingTables(m_client.get(), "2.2.2.2", "j1", "j2", "h", "v", "q"));
        // Joined inside the capture so that both threads' lines are in out.
        tables.WaitStop();
    });
    EXPECT_EQ(m_client.get(), tables.m_client);
    EXPECT_EQ((std::vector<std::string>{"2.2.2.2", "j1", "j2", "h", "v", "q"}),
              (std::vector<std::string>{tables.m_serverAddr, tables.m_indexSrvAddr, tables.m_indexSrvAddr2,
                                        tables.m_group, tables.m_user, tables.m_password}));
    size_t lines = 0;
    for (size_t at = out.find("CRouteTables::Routing_Table_Thread_Proc not implemented!"); at != std::string::npos;
         at = out.find("CRouteTables::Routing_Table_Thread_Proc not implemented!", at + 1))
        ++lines;
    // Each started thread printed its line exactly once.
    EXPECT_EQ(2u, lines) << out;
    // Both threads were joined: none is left in the thread manager's table.
    EXPECT_EQ(threadsBefore, ACE_Thread_Manager::instance()->count_threads());
}

// End to end: a client in a namespace of its own logs in through the stand-in service's
// index and registration server; the login reply asks for routing.
//
//     child netns: lo 127.0.0.1  stand-in index :80, rs1 :1800  <-  client (tap1 10.1.0.5)
TEST(CRouteCommandLogin, ALoginThatAsksForRoutingUpperCasesTheInterfaceName)
{
    // Needs a network namespace and a TUN device, so the test is skipped where these are
    // unavailable.
    if (!NetnsTestsPossible())
        GTEST_SKIP() << "needs root, ip and /dev/net/tun";
    TempDir dir;
    const std::string digest = "\x01" "5f4dcc3b5aa765d61d8327deb882cf99";
    const std::string result = RunInNewNetworkNamespace([&]() -> std::string {
        if (RunCommand({"ip", "link", "set", "lo", "up"}) != 0)
            return "lo not up";
        // Group g1 lists alice and has "routing" set to "1" under "auth"; the test expects this
        // login to ask for routing.
        const std::string config = dir.write(
            "standin.json",
            "{\"servers\": [{\"name\": \"rs1\", \"ip\": \"127.0.0.1\", \"port\": 1800, \"id\": \"rs1\"}],"
            " \"index\": {\"listen\": [[\"127.0.0.1\", 80]]},"
            " \"groups\": {\"g1\": {\"subnet\": \"10.1.0.0/24\", \"servers\": [\"rs1\"],"
            " \"users\": {\"alice\": {\"password\": \"\\u00015f4dcc3b5aa765d61d8327deb882cf99\", \"ip\": \"10.1.0.5\"}},"
            " \"auth\": {\"routing\": \"1\"}}}}");
        const std::string ready = dir.path() + "/ready.json";
        pid_t service = fork();
        // In the child, stdout and stderr go to /dev/null before exec. _exit(127) runs only if
        // exec fails, and it ends the child without running the parent's exit handlers.
        if (service == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("python3", "python3", STANDIN_PY, "--config", config.c_str(), "--ready", ready.c_str(),
                   "--max-seconds", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        struct stat st;
        // Waits up to 500 × 20 ms = 10 s for the ready file and carries on regardless; a service
        // that never starts then shows up in the compared result.
        for (int i = 0; i < 500 && stat(ready.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Records the shared NIC name before login so the result shows the change.
        std::string seen = "before:" + CRouteCommand::VirtualNICID;
        // The lower-case "lanw" set here is expected back as "LANW" after a routing login.
        const std::string settings = dir.write("alice.config", ClientTestSettings("VirtualNICID=lanw\nloginTimerout=5000\n"));
        // The constructor takes a mutable char*, so the path is copied into a NUL-terminated
        // buffer.
        std::vector<char> path(settings.begin(), settings.end());
        path.push_back('\0');
        // Clears any index server cached by earlier tests so this login asks the service in this
        // namespace.
        ClearIndexServerCache();
        CStunClient* client = new CStunClient(path.data(), "g1", "alice", digest.c_str());
        pStunClient = client;
        std::thread loop([client] { client->run(); });
        // Waits up to 300 × 50 ms = 15 s for the client to come online.
        for (int i = 0; i < 300 && client->getStatus() != ONLINE_STATUS; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            // Holds the client's mutex while reading fields its run thread writes.
            ACE_Guard<ACE_Thread_Mutex> g(client->m_mutex);
            seen += " status:" + std::to_string(client->getStatus()) + " after:" + CRouteCommand::VirtualNICID +
                    " server:" + client->m_routeTables.m_serverAddr;
        }
        // Teardown order: stop and join the loop before deleting the client, clear the global
        // pointer, then end and reap the service.
        client->stop();
        loop.join();
        delete client;
        pStunClient = nullptr;
        kill(service, SIGTERM);
        waitpid(service, nullptr, 0);
        return seen;
    }, 60);
    EXPECT_EQ("before:MORVA status:2 after:LANW server:127.0.0.1", result);
}
