/* Calls of the C interface compiled as C: proves the header is C and gives the null-handle
   table to StunClientInterface_test.cpp. */
#include "StunClientInterface.h"

#include <string.h>

/* Bit i is set when row i of the null-handle table holds: every call on a null client
   answers 1 and leaves what it was given untouched. */
int c_null_handle_table(void)
{
    int ok = 0;
    int status = 12345;
    char addr[16] = "untouched";
    char mask[16] = "untouched";
    char msg[8] = "keep";

    if (release_stunclient(NULL) == 1)
        ok |= 1 << 0;
    if (stunclient_run(NULL) == 1)
        ok |= 1 << 1;
    if (stunclient_stop(NULL) == 1)
        ok |= 1 << 2;
    if (get_status(NULL, &status) == 1 && status == 12345)
        ok |= 1 << 3;
    if (get_ipv4_info(NULL, addr, mask) == 1 && strcmp(addr, "untouched") == 0 &&
        strcmp(mask, "untouched") == 0)
        ok |= 1 << 4;
    if (get_msg(msg, (int)sizeof msg) == 0 && strcmp(msg, "keep") == 0)
        ok |= 1 << 5;
    return ok;
}

/* The shell's calls on one client, without its threads: status and address before login.
   Returns 0 when all hold, else the number of the first that failed. */
int c_client_queries(void* client)
{
    int status = -1;
    char addr[16];
    char mask[16];
    if (get_status(client, &status) != 0 || status != 4)
        return 1;
    if (get_ipv4_info(client, addr, mask) != 0)
        return 2;
    if (strcmp(addr, "0.0.0.0") != 0 || strcmp(mask, "0.0.0.0") != 0)
        return 3;
    return 0;
}
