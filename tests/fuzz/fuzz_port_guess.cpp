// Fuzzes the server-list reader of the port-guess table and limiter: the input is split at
// its first NUL into a list that fills the table and a list that the selections name, and
// every selection runs on it.
#include "port_guess.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4000)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string table = input.substr(0, cut);
    const std::string named = cut == std::string::npos ? table : input.substr(cut + 1);

    port_guess_servers servers;
    servers.set_servers(table);
    servers.get_servers_for_user("bob");
    servers.get_can_use_servers("alice", named);
    servers.get_can_use_servers(named);
    std::vector<server_info> copy;
    for (const port_guess_servers::server_use_info& entry : servers.servers)
        copy.push_back(entry.info);
    servers.set_servers(copy);
    servers.lock_server("bob", static_cast<int>(size) - 1);
    servers.use_server(static_cast<int>(size));

    get_port_trigger trigger;
    trigger.initialization(named, table);
    trigger.update();
    volatile int again = trigger.need_get_port();
    (void)again;
    return 0;
}
