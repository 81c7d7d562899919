// The port-guess server table and attempt limiter; see port_guess.h.
#include "port_guess.h"

#include "CSystemClock.h"
#include "DecimalField.h"

#include <cstdio>
#include <set>

namespace {

// The entries of a server list, by the rules in port_guess.h. A port that is no number is
// 0; a number beyond 16 bits keeps its low 16 bits, without overflow however long it is.
std::vector<server_info> parse_srvs_to_list(std::string text)
{
    std::vector<server_info> out;
    size_t start = 0;
    // Only entries followed by '_' are taken: "a:1_b:2_" gives a:1 and b:2, "a:1_b:2" gives only
    // a:1, and text with no '_' gives nothing.
    for (size_t end = text.find('_'); end != std::string::npos; end = text.find('_', start)) {
        const std::string entry = text.substr(start, end - start);
        // An entry under 2 characters, such as the empty one in "__", ends the parse, so all later
        // entries are dropped.
        if (entry.size() < 2)
            break;
        server_info s;
        const size_t colon = entry.find(':');
        // Without a colon, find gives npos, so the whole entry is the host and is also read as the
        // port text.
        s.host = entry.substr(0, colon);
        s.port = DecimalFieldPort(colon == std::string::npos ? entry.c_str() : entry.c_str() + colon + 1);
        out.push_back(s);
        start = end + 1;
    }
    return out;
}

std::set<std::string> parse_srvs_to_set(std::string text)
{
    std::set<std::string> hosts;
    for (const server_info& s : parse_srvs_to_list(text))
        hosts.insert(s.host);
    return hosts;
}

// Milliseconds from t to now, in 64 bits: a stamp of any age gives no overflow.
long long elapsedMs(const ACE_Time_Value& now, const ACE_Time_Value& t)
{
    // For example, now 10 s 200000 us and t 9 s 900000 us give 1000 + (-700000 / 1000) = 300 ms; a
    // negative microsecond difference is fine.
    return (static_cast<long long>(now.sec()) - t.sec()) * 1000 +
           (static_cast<long long>(now.usec()) - t.usec()) / 1000;
}

void appendServer(std::string& result, const server_info& s)
{
    char port[8];
    // A 16-bit port has at most 5 digits, so 8 bytes hold it with the NUL.
    snprintf(port, sizeof port, "%hu", s.port);
    if (!result.empty())
        result += "_";
    result += s.host + ":" + port;
}

}  // namespace

server_info::server_info() : spare(0), port(0) {}

server_info::server_info(const server_info& other) : spare(other.spare), port(other.port), host(other.host) {}

port_guess_servers::server_use_info::server_use_info() : state(0) {}

port_guess_servers::server_use_info::server_use_info(const server_use_info& other)
    : user(other.user), info(other.info), state(other.state), time(other.time)
{
}

// Appends to the table without clearing it, unlike the list overload below; returns the new table
// size.
int port_guess_servers::set_servers(std::string text)
{
    const ACE_Time_Value now = CSystemClock::now();
    for (const server_info& s : parse_srvs_to_list(text)) {
        server_use_info entry;
        entry.info = s;
        entry.time = now;
        servers.push_back(entry);
    }
    return static_cast<int>(servers.size());
}

int port_guess_servers::set_servers(std::vector<server_info>& list)
{
    // Stamped like the entries of a text: an unstamped entry would count as ancient.
    const ACE_Time_Value now = CSystemClock::now();
    servers.clear();
    for (const server_info& s : list) {
        server_use_info entry;
        entry.info.host = s.host;
        entry.info.port = s.port;
        entry.time = now;
        servers.push_back(entry);
    }
    return static_cast<int>(servers.size());
}

int port_guess_servers::lock_server(std::string user, int index)
{
    if (index < 0 || static_cast<size_t>(index) >= servers.size())
        return 0;
    server_use_info& entry = servers[static_cast<size_t>(index)];
    entry.user = user;
    // State 1 ties the entry to user, and the new stamp starts the 3 s window in which user alone
    // may take it again.
    entry.state = 1;
    entry.time = CSystemClock::now();
    return 1;
}

int port_guess_servers::use_server(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= servers.size())
        return 0;
    server_use_info& entry = servers[static_cast<size_t>(index)];
    entry.state = 2;
    entry.time = CSystemClock::now();
    return 1;
}

std::string port_guess_servers::get_servers_for_user(std::string user)
{
    std::string result;
    if (servers.empty())
        return result;
    const ACE_Time_Value now = CSystemClock::now();
    int taken = 0;
    for (size_t i = 0; i < servers.size(); ++i) {
        const server_use_info& entry = servers[i];
        const long long e = elapsedMs(now, entry.time);
        // Taken when free, locked over 3 s ago, stamped under 3 s ago for this same user, in use
        // for under 100 ms, or stamped over 30 s ago in any state.
        const bool take = entry.state == 0 || (entry.state == 1 && e > 3000) || (e < 3000 && entry.user == user) ||
                          (entry.state == 2 && e < 100) || e > 30000;
        if (!take)
            continue;
        // The limit is checked only after an entry qualifies, so at most 6 servers are returned
        // and the loop stops at the seventh one that qualifies.
        if (taken == 6)
            break;
        ++taken;
        appendServer(result, entry.info);
        // In-use entries keep state 2 and their stamp; the others are locked to user and
        // restamped.
        if (entry.state != 2)
            lock_server(user, static_cast<int>(i));
    }
    return result;
}

namespace {

// The servers of list that take(entry, elapsed ms) accepts, in table order; each is marked
// in use, an entry already in use only when restampInUse.
template <typename Take>
std::string takeListed(port_guess_servers& table, const std::string& list, Take take, bool restampInUse)
{
    std::string result;
    if (table.servers.empty() || list.empty())
        return result;
    // Only hosts are matched, so the ports written in list play no part.
    const std::set<std::string> hosts = parse_srvs_to_set(list);
    if (hosts.empty())
        return result;
    const ACE_Time_Value now = CSystemClock::now();
    for (size_t i = 0; i < table.servers.size(); ++i) {
        const port_guess_servers::server_use_info& entry = table.servers[i];
        if (hosts.count(entry.info.host) == 0 || !take(entry, elapsedMs(now, entry.time)))
            continue;
        appendServer(result, entry.info);
        if (entry.state != 2 || restampInUse)
            table.use_server(static_cast<int>(i));
    }
    return result;
}

}  // namespace

std::string port_guess_servers::get_can_use_servers(std::string list)
{
    return takeListed(
        *this, list,
        [](const server_use_info& entry, long long e) {
            // Entries in use are retaken only after 30 s; restampInUse then marks them in use
            // again with a fresh stamp.
            return entry.state == 0 || (entry.state == 1 && e > 3000) || (entry.state == 2 && e > 30000);
        },
        true);
}

std::string port_guess_servers::get_can_use_servers(std::string user, std::string list)
{
    return takeListed(
        *this, list,
        [&user](const server_use_info& entry, long long e) {
            // Entries in use are not restamped here, so their 100 ms window keeps counting from
            // when they were first marked.
            return entry.state == 0 || (entry.state == 1 && e > 3000) || (e < 3000 && entry.user == user) ||
                   (entry.state == 2 && (e > 30000 || e < 100));
        },
        false);
}

get_port_trigger::get_port_trigger() : count(0) {}

int get_port_trigger::initialization(std::string newName, std::string list)
{
    name = newName;
    count = 0;
    startTime = CSystemClock::now();
    // Servers are appended to any kept from an earlier call; only the name, count and start time
    // are reset.
    for (const server_info& s : parse_srvs_to_list(list))
        servers.push_back(s);
    return 0;
}

int get_port_trigger::need_get_port()
{
    // 1 only after at least 1000 ms since initialization and before the third update; after three
    // updates this stays 0 until initialization runs again.
    return count < 3 && elapsedMs(CSystemClock::now(), startTime) >= 1000 ? 1 : 0;
}

int get_port_trigger::update()
{
    ++count;
    return 0;
}
