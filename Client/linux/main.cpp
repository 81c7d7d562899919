// The console program: a thin main around the console entry.
#include "pelto_main.h"

int main(int argc, char** argv)
{
    return console_main(argc, argv);
}
