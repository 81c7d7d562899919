// A credential store that keeps its secrets in memory for the life of the object: the
// store of tests and of a session without a desktop keyring. Nothing reaches a disk.
#ifndef CMEMORYCREDENTIALSTORE_H
#define CMEMORYCREDENTIALSTORE_H

#include "ICredentialStore.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

class CMemoryCredentialStore : public ICredentialStore {
public:
    CMemoryCredentialStore() = default;
    ~CMemoryCredentialStore() override;

    // Safe to call from any thread.
    int store(const std::string& item, const std::string& account,
              const std::string& secret) override;
    int load(const std::string& item, const std::string& account, std::string* secret) override;
    int remove(const std::string& item, const std::string& account) override;

    // The number of secrets held.
    size_t size() const;

private:
    mutable std::mutex m_lock;
    std::map<std::pair<std::string, std::string>, std::string> m_secrets;
};

#endif
