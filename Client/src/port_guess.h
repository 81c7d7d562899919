// The allocation of auxiliary servers for guessing a peer's public port mapping: a table
// that hands a user up to six free servers and holds them for a few seconds, or marks
// named servers as in use, and a limiter of three attempts. It keeps tables and times only;
// nothing here talks to a server.
//
// Server lists are texts of entries host ":" port, each entry followed by "_"; an entry of
// fewer than 2 characters ends a list, and text after the last "_" is not read. Results
// list the taken servers as host ":" port joined by "_" ("" when none).
//
// No lock: a user that shares an object between threads serialises the calls. Times come
// from the client's clock (CSystemClock).
#ifndef PORT_GUESS_H
#define PORT_GUESS_H

#include <ace/Time_Value.h>

#include <string>
#include <vector>

// One auxiliary server.
struct server_info {
    server_info();
    server_info(const server_info& other);
    server_info& operator=(const server_info& other) = default;

    unsigned short spare;  // carried along, never read
    unsigned short port;
    std::string host;      // as written in the server list
};

class port_guess_servers {
public:
    // One entry of the table.
    struct server_use_info {
        server_use_info();
        server_use_info(const server_use_info& other);
        server_use_info& operator=(const server_use_info& other) = default;

        std::string user;     // the user it was last locked to
        server_info info;
        int state;            // 0 free, 1 locked to user, 2 in use
        ACE_Time_Value time;  // when it was last locked or marked in use
    };

    // Appends the servers of the list (free, stamped now) after the entries there; the
    // number of entries.
    int set_servers(std::string text);
    // Replaces the table by the servers given (free, stamped now); the number of entries.
    int set_servers(std::vector<server_info>& list);
    // Locks entry index to user / marks it in use, stamped now: 1. An index outside the
    // table changes nothing: 0.
    int lock_server(std::string user, int index);
    int use_server(int index);

    // Up to six servers for user, each locked to it unless in use: the free ones, those
    // locked more than 3000 ms ago, those locked to user less than 3000 ms ago, those in
    // use for less than 100 ms, and any stamped more than 30000 ms ago.
    std::string get_servers_for_user(std::string user);
    // The servers of list that are free, locked more than 3000 ms ago or in use for more
    // than 30000 ms; each is marked in use (restamped).
    std::string get_can_use_servers(std::string list);
    // The servers of list that user may use: as above, and also those locked to user less
    // than 3000 ms ago and those in use for less than 100 ms; each that is not yet in use
    // is marked so.
    std::string get_can_use_servers(std::string user, std::string list);

    std::vector<server_use_info> servers;
};

// At most three attempts, the first one second after initialization.
class get_port_trigger {
public:
    get_port_trigger();

    // Starts again: name kept, no attempt counted, the list's servers added; 0.
    int initialization(std::string name, std::string list);
    // 1 while fewer than three attempts were counted and 1000 ms have passed since
    // initialization; else 0.
    int need_get_port();
    // Counts one attempt; 0.
    int update();

    std::string name;
    ACE_Time_Value startTime;
    std::vector<server_info> servers;
    int count;
};

#endif
