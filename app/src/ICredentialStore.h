// The platform's credential store as the application shell uses it: secrets kept under an
// item name and an account. It is an interface only; the windows fill it in with the
// desktop's keyring, and CMemoryCredentialStore serves where there is none.
#ifndef ICREDENTIALSTORE_H
#define ICREDENTIALSTORE_H

#include <string>

class ICredentialStore {
public:
    virtual ~ICredentialStore() = default;

    // Keeps `secret` under (item, account), replacing what was there. 0 kept, -1 failed.
    virtual int store(const std::string& item, const std::string& account,
                      const std::string& secret) = 0;
    // 0 and the secret in *secret when there is one; 1 when there is none; -1 when the
    // store cannot be read. *secret is untouched unless 0 is returned.
    virtual int load(const std::string& item, const std::string& account,
                     std::string* secret) = 0;
    // Removes the secret under (item, account); removing what is not there is success.
    // 0 done, -1 failed.
    virtual int remove(const std::string& item, const std::string& account) = 0;
};

#endif
