/* Test support, preloaded into a program to see what its end still does. Not part of any
 * program.
 *
 * EXIT_SHIM=leak  before main, one block of 4096 bytes is allocated and forgotten: a leak
 *                 that the leak check at the end of an AddressSanitizer build must report.
 * EXIT_SHIM=line  before main, the line "written before main by the exit shim" goes to
 *                 standard output and stays in the stream's buffer (a pipe's is filled
 *                 before it is written): the program's end must still deliver it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Volatile, so that the allocation is made and its address is really forgotten. */
static void* volatile forgotten;

__attribute__((constructor)) static void before_main(void)
{
    const char* what = getenv("EXIT_SHIM");
    if (!what)
        return;
    if (strcmp(what, "leak") == 0) {
        forgotten = malloc(4096);
        forgotten = NULL;
    } else if (strcmp(what, "line") == 0) {
        fputs("written before main by the exit shim\n", stdout);
    }
}
