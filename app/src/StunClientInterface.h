/* The C interface into the client core: create and delete the client, run and stop its
   loop, read its status and virtual address. Callable from C and C++; every function that
   takes a client accepts a null one and then only returns 1. */
#ifndef STUNCLIENTINTERFACE_H
#define STUNCLIENTINTERFACE_H

#ifdef __cplusplus
extern "C" {
#endif

/* A message for the shell; nothing writes it, so it stays empty. */
extern char ios_msg[1024];

/* Creates the client on the calling thread and makes it the client in use; the first
   index-server query is already running when it returns. Never null. */
void* make_stunclient_instance(const char* settingsPath, const char* group, const char* user,
                               const char* passwdDigest);
/* Deletes the client after its loop has returned (stunclient_run ended). An index query
   still at work is abandoned, not waited for, so the call does not wait on the network.
   1 for null, else 0. */
int release_stunclient(void* client);
/* Runs the client's loop on the calling thread until it is stopped. 1 for null, else 0. */
int stunclient_run(void* client);
/* Sets the stop flag and returns at once; any thread. 1 for null, else 0. */
int stunclient_stop(void* client);
/* Writes the client status; any thread. 1 for null (status untouched), else 0. */
int get_status(void* client, int* status);
/* Copies the virtual address and netmask as dotted texts into two buffers of at least 16
   bytes each; a null buffer is skipped. 1 for null, else 0. */
int get_ipv4_info(void* client, char* address, char* netmask);
/* Formats ios_msg into buf when it is not empty; 0 and nothing written otherwise. */
int get_msg(char* buf, int size);

#ifdef __cplusplus
}
#endif

#endif
