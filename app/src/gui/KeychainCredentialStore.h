// The credential store of the windowed program: the desktop's secret service through
// qtkeychain, never its plain-file fallback. Where no secret service answers, the secrets
// live in memory for this run only and the program says once that the password will not
// be remembered.
#ifndef KEYCHAINCREDENTIALSTORE_H
#define KEYCHAINCREDENTIALSTORE_H

#include "CMemoryCredentialStore.h"
#include "ICredentialStore.h"

#include <QString>

namespace QKeychain {
class Job;
}

class KeychainCredentialStore : public ICredentialStore {
public:
    // service: the name the secrets are filed under in the secret service.
    explicit KeychainCredentialStore(const QString& service = QStringLiteral("lanweave"));
    ~KeychainCredentialStore() override;

    // UI thread only: each call waits for the secret service's answer in a local event
    // loop that takes no user input (a locked keyring may ask the user to unlock it).
    int store(const std::string& item, const std::string& account,
              const std::string& secret) override;
    int load(const std::string& item, const std::string& account, std::string* secret) override;
    int remove(const std::string& item, const std::string& account) override;

    // False once a write failed: from then on the secrets are kept in memory only.
    bool remembers() const { return !m_memoryOnly; }

private:
    QString keyOf(const std::string& item, const std::string& account) const;
    // Runs the job to its end; its error code.
    static int finish(QKeychain::Job& job);
    // The secret service cannot keep what we write: memory from now on, said once.
    void forget(const QString& why);

    QString m_service;
    CMemoryCredentialStore m_memory;
    bool m_memoryOnly = false;
};

#endif
