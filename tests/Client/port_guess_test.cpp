// The port-guess server table and attempt limiter on the test clock: the list format, the
// six-server answer, the 100, 3000 and 30000 ms rules at their boundaries, and the three
// attempts.
#include "port_guess.h"

#include "FakeClock.h"

#include <gtest/gtest.h>

namespace {

// "h1:1_h2:2_..._hN:N_"
std::string serverList(int n, int from = 1)
{
    std::string text;
    for (int i = from; i < from + n; ++i)
        text += "h" + std::to_string(i) + ":" + std::to_string(i) + "_";
    return text;
}

// The same without the last "_", as the selections answer.
std::string answer(int n, int from = 1)
{
    std::string text = serverList(n, from);
    return text.substr(0, text.size() - 1);
}

}  // namespace

TEST(PortGuess, ServerListsParseByTheirEntries)
{
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, unsigned short>> want;
    };
    const Case cases[] = {
        {"a.b:10_c.d:20_", {{"a.b", 10}, {"c.d", 20}}},
        {"a.b:10_c.d:20", {{"a.b", 10}}},          // the unterminated entry is not read
        {"a.b:10__c.d:20_", {{"a.b", 10}}},        // an empty entry ends the list
        {"a.b:10_x_c.d:20_", {{"a.b", 10}}},       // so does a one-character entry
        {"host_", {{"host", 0}}},                  // no ":": the whole entry, atoi of it
        {"42_", {{"42", 42}}},
        {"h:port_", {{"h", 0}}},                   // not a number
        {"h:70000_", {{"h", 4464}}},               // low 16 bits
        {"h:99999999999999999999_", {{"h", 65535}}},  // too long for any int: no overflow
        {"h:-1_", {{"h", 65535}}},
        {"", {}},
        {"_", {}},
    };
    FakeClock clock;
    for (const Case& c : cases) {
        port_guess_servers table;
        EXPECT_EQ(static_cast<int>(c.want.size()), table.set_servers(std::string(c.text))) << c.text;
        ASSERT_EQ(c.want.size(), table.servers.size()) << c.text;
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(c.want[i].first, table.servers[i].info.host) << c.text;
            EXPECT_EQ(c.want[i].second, table.servers[i].info.port) << c.text;
            EXPECT_EQ(0, table.servers[i].state);
            EXPECT_EQ("", table.servers[i].user);
            EXPECT_EQ(FakeClock::now(), table.servers[i].time);
        }
    }
}

TEST(PortGuess, TextAddsToTheTableAndAVectorReplacesItStamped)
{
    FakeClock clock;
    port_guess_servers table;
    EXPECT_EQ(2, table.set_servers(serverList(2)));
    EXPECT_EQ(5, table.set_servers(serverList(3, 3)));
    std::vector<server_info> list(1);
    list[0].host = "only";
    list[0].port = 9;
    FakeClock::advanceMs(500);
    EXPECT_EQ(1, table.set_servers(list));
    ASSERT_EQ(1u, table.servers.size());
    EXPECT_EQ("only", table.servers[0].info.host);
    EXPECT_EQ(FakeClock::now(), table.servers[0].time);
    EXPECT_EQ("only:9", table.get_servers_for_user("bob"));
}

TEST(PortGuess, IndexesOutsideTheTableChangeNothing)
{
    FakeClock clock;
    port_guess_servers table;
    table.set_servers(serverList(2));
    for (int index : {-1, 2, 1000}) {
        EXPECT_EQ(0, table.lock_server("bob", index));
        EXPECT_EQ(0, table.use_server(index));
    }
    EXPECT_EQ(1, table.lock_server("bob", 1));
    EXPECT_EQ(1, table.use_server(0));
    EXPECT_EQ(2, table.servers[0].state);
    EXPECT_EQ(1, table.servers[1].state);
    EXPECT_EQ("bob", table.servers[1].user);
}

TEST(PortGuess, AUserGetsAtMostSixServersHeldForThreeSeconds)
{
    FakeClock clock;
    port_guess_servers table;
    EXPECT_EQ("", table.get_servers_for_user("bob"));
    table.set_servers(serverList(8));
    EXPECT_EQ(answer(6), table.get_servers_for_user("bob"));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(1, table.servers[i].state);
        EXPECT_EQ("bob", table.servers[i].user);
    }
    FakeClock::advanceMs(1000);
    EXPECT_EQ(answer(2, 7), table.get_servers_for_user("alice"));
    EXPECT_EQ(answer(6), table.get_servers_for_user("bob"));  // his own again

    // Locks age: at 2999 and 3000 ms another user still waits, at 3001 ms it may take them.
    struct Step {
        long advanceMs;  // since bob's last lock
        const char* user;
        bool takes;
    };
    const Step steps[] = {{2999, "alice", false}, {3000, "alice", false}, {3001, "alice", true}};
    for (const Step& s : steps) {
        port_guess_servers t;
        t.set_servers(serverList(1));
        t.get_servers_for_user("bob");
        FakeClock::advanceMs(s.advanceMs);
        EXPECT_EQ(s.takes ? "h1:1" : "", t.get_servers_for_user(s.user)) << s.advanceMs;
        EXPECT_EQ(s.takes ? "alice" : "bob", t.servers[0].user) << s.advanceMs;
    }
    // The owner keeps its servers below 3000 ms only: exactly at 3000 they are nobody's.
    for (long ms : {2999L, 3000L}) {
        port_guess_servers t;
        t.set_servers(serverList(1));
        t.get_servers_for_user("bob");
        FakeClock::advanceMs(ms);
        EXPECT_EQ(ms < 3000 ? "h1:1" : "", t.get_servers_for_user("bob")) << ms;
    }
}

TEST(PortGuess, ServersInUseAreSharedBrieflyAndFreedAfterThirtySeconds)
{
    FakeClock clock;
    port_guess_servers table;
    table.set_servers(serverList(3));
    // Two of the three named: both marked in use; asked again within 30 s, none.
    EXPECT_EQ("h1:1_h3:3", table.get_can_use_servers(std::string("h1:7_h3:7_h9:9_")));
    EXPECT_EQ(2, table.servers[0].state);
    EXPECT_EQ(0, table.servers[1].state);
    EXPECT_EQ("", table.get_can_use_servers(std::string("h1:7_h3:7_")));
    // For a user, in use less than 100 ms ago counts; stamps are not renewed then.
    const ACE_Time_Value marked = table.servers[0].time;
    FakeClock::advanceMs(99);
    EXPECT_EQ("h1:1", table.get_can_use_servers("bob", "h1:7_"));
    EXPECT_EQ(marked, table.servers[0].time);
    EXPECT_EQ("h1:1_h2:2_h3:3", table.get_servers_for_user("bob"));  // h2 free, h1 and h3 in use < 100 ms
    EXPECT_EQ(2, table.servers[2].state);
    FakeClock::advanceMs(1);
    EXPECT_EQ("", table.get_can_use_servers("bob", "h1:7_"));
    // After 30000 ms anything goes again; the plain form restamps.
    FakeClock::advanceMs(30000);
    EXPECT_EQ("h1:1", table.get_can_use_servers(std::string("h1:7_")));
    EXPECT_EQ(FakeClock::now(), table.servers[0].time);
    // Empty inputs give empty answers.
    EXPECT_EQ("", table.get_can_use_servers(std::string("")));
    EXPECT_EQ("", table.get_can_use_servers(std::string("h1:7")));
    EXPECT_EQ("", port_guess_servers().get_can_use_servers("bob", "h1:7_"));
}

TEST(PortGuess, AUserTakesItsLockedServersAsInUse)
{
    FakeClock clock;
    port_guess_servers table;
    table.set_servers(serverList(2));
    table.get_servers_for_user("bob");
    FakeClock::advanceMs(2000);
    EXPECT_EQ("", table.get_can_use_servers("alice", "h1:1_h2:2_"));
    EXPECT_EQ("h1:1_h2:2", table.get_can_use_servers("bob", "h1:1_h2:2_"));
    EXPECT_EQ(2, table.servers[0].state);
    EXPECT_EQ(FakeClock::now(), table.servers[1].time);
}

TEST(PortGuess, TriggerAllowsThreeAttemptsFromOneSecondOn)
{
    FakeClock clock;
    get_port_trigger trigger;
    EXPECT_EQ(0, trigger.initialization("bob", serverList(2)));
    EXPECT_EQ("bob", trigger.name);
    EXPECT_EQ(2u, trigger.servers.size());
    EXPECT_EQ(0, trigger.need_get_port());
    FakeClock::advanceMs(999);
    EXPECT_EQ(0, trigger.need_get_port());
    FakeClock::advanceMs(1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(1, trigger.need_get_port()) << i;
        EXPECT_EQ(0, trigger.update());
    }
    EXPECT_EQ(0, trigger.need_get_port());
    // Initialised again: the count starts over, the servers add up.
    trigger.initialization("carol", serverList(1));
    EXPECT_EQ(3u, trigger.servers.size());
    EXPECT_EQ(0, trigger.count);
}
