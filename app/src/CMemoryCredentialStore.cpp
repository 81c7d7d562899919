// Secrets in memory, wiped when they go.
#include "CMemoryCredentialStore.h"

namespace {

// The writes go through a volatile pointer, so the compiler cannot drop them as dead stores before
// the string is freed. Only the characters up to size() are cleared.
void wipe(std::string& s)
{
    for (char& c : s)
        *static_cast<volatile char*>(&c) = 0;
}

}  // namespace

CMemoryCredentialStore::~CMemoryCredentialStore()
{
    // Runs without the lock, so no other thread may still be calling into the object when it is
    // destroyed.
    for (auto& entry : m_secrets)
        wipe(entry.second);
}

int CMemoryCredentialStore::store(const std::string& item, const std::string& account,
                                  const std::string& secret)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // operator[] makes an empty slot for a new pair. Wiping first clears the old secret's bytes
    // before the assignment may free or reuse its buffer.
    std::string& slot = m_secrets[{item, account}];
    wipe(slot);
    slot = secret;
    return 0;
}

int CMemoryCredentialStore::load(const std::string& item, const std::string& account,
                                 std::string* secret)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_secrets.find({item, account});
    if (it == m_secrets.end())
        return 1;
    if (secret)
        *secret = it->second;
    return 0;
}

int CMemoryCredentialStore::remove(const std::string& item, const std::string& account)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_secrets.find({item, account});
    // A missing pair is left alone and still counts as success. An erased secret is zeroed first
    // so its bytes do not outlive the entry.
    if (it != m_secrets.end()) {
        wipe(it->second);
        m_secrets.erase(it);
    }
    return 0;
}

size_t CMemoryCredentialStore::size() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_secrets.size();
}
