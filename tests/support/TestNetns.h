// A private network namespace for one test, made with "ip netns add" and removed on
// destruction; the calling thread can enter it and leave it again. Test support only.
#ifndef TESTNETNS_H
#define TESTNETNS_H

#include <string>
#include <vector>

// Runs argv (no shell) and returns its exit status, or -1 when it could not be run; its
// standard output is stored in out when given. The child inherits the calling thread's
// network namespace. Bounded: a command still running after timeoutMs is killed.
int RunCommand(const std::vector<std::string>& argv, std::string* out = nullptr,
               int timeoutMs = 10000);

// Whether namespace tests can run here: root, "ip" and /dev/net/tun present.
bool NetnsTestsPossible();

class TestNetns {
public:
    explicit TestNetns(const std::string& tag);
    ~TestNetns();
    TestNetns(const TestNetns&) = delete;
    TestNetns& operator=(const TestNetns&) = delete;

    bool ok() const { return m_ok; }
    const std::string& name() const { return m_name; }

    // Moves the calling thread into the namespace / back to where it was. enter() is
    // undone by leave() or by destruction.
    bool enter();
    void leave();

    // RunCommand inside the namespace ("ip netns exec NAME argv...").
    int exec(const std::vector<std::string>& argv, std::string* out = nullptr);

private:
    std::string m_name;
    bool m_ok;
    int m_savedNs;
};

#endif
