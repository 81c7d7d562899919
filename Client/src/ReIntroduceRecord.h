// The context of a pending re-introduction timer: which client asks its server to
// introduce which peer again, and how many more times it may ask.
#ifndef REINTRODUCERECORD_H
#define REINTRODUCERECORD_H

#include <string>

class CStunClient;

struct ReIntroduceRecord {
    CStunClient* client;  // not owned
    std::string* name;    // owned until handed to AskServerToReIntroduceMe
    int counter;

    // The free function the client's timer bookkeeping calls for a record whose timer never
    // fired.
    static void Free(void* record)
    {
        ReIntroduceRecord* r = static_cast<ReIntroduceRecord*>(record);
        if (r)
            delete r->name;
        delete r;
    }
};

#endif
