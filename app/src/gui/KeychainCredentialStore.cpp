// The qtkeychain store with its in-memory fallback.
#include "KeychainCredentialStore.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>

#include <cstdio>

KeychainCredentialStore::KeychainCredentialStore(const QString& service) : m_service(service)
{
}

KeychainCredentialStore::~KeychainCredentialStore() = default;

QString KeychainCredentialStore::keyOf(const std::string& item, const std::string& account) const
{
    return QString::fromStdString(item) + QLatin1Char('/') + QString::fromStdString(account);
}

int KeychainCredentialStore::finish(QKeychain::Job& job)
{
    // A file beside the secret service is exactly what this store must never write.
    job.setInsecureFallback(false);
    // Auto-delete stays off because every caller's job lives on its stack. A deleteLater on it
    // would free memory the caller still owns.
    job.setAutoDelete(false);
    // The local loop blocks this call until the job finishes. Other queued events, such as the
    // secret service's reply, still run inside it, but clicks and key presses wait.
    QEventLoop loop;
    bool done = false;
    // The lambda runs inside exec, so done is true only when the job really finished. The
    // connection is made before start, so an early finished signal is not missed.
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&]() {
        done = true;
        loop.quit();
    });
    job.start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The application quitting ends every loop, this one before the answer came.
    return done ? job.error() : QKeychain::OtherError;
}

// Idempotent: only the first failure switches to memory and prints the notice. Later failures
// return at once.
void KeychainCredentialStore::forget(const QString& why)
{
    if (m_memoryOnly)
        return;
    m_memoryOnly = true;
    fprintf(stderr, "keychain: no secret service keeps the password (%s); it will not be "
                    "remembered after this run\n",
            why.toLocal8Bit().constData());
}

// While the secret service works, a successful write returns without touching memory. After the
// first failed write, this secret and every later one go to memory only.
int KeychainCredentialStore::store(const std::string& item, const std::string& account,
                                   const std::string& secret)
{
    if (!m_memoryOnly) {
        QKeychain::WritePasswordJob job(m_service);
        job.setKey(keyOf(item, account));
        job.setBinaryData(QByteArray::fromStdString(secret));
        if (finish(job) == QKeychain::NoError)
            return 0;
        forget(job.errorString());
    }
    return m_memory.store(item, account, secret);
}

// EntryNotFound answers 1 straight away: memory holds nothing while the secret service still
// works. Other read errors fall through to memory without switching to memory-only mode.
int KeychainCredentialStore::load(const std::string& item, const std::string& account,
                                  std::string* secret)
{
    if (!m_memoryOnly) {
        QKeychain::ReadPasswordJob job(m_service);
        job.setKey(keyOf(item, account));
        switch (finish(job)) {
        case QKeychain::NoError:
            *secret = job.binaryData().toStdString();
            return 0;
        case QKeychain::EntryNotFound:
            return 1;
        default:
            // Nothing could have been kept there: what this run knows is all there is.
            break;
        }
    }
    return m_memory.load(item, account, secret);
}

// A missing entry is not a failure. The entry is always removed from memory as well, and that
// result is what the caller gets.
int KeychainCredentialStore::remove(const std::string& item, const std::string& account)
{
    if (!m_memoryOnly) {
        QKeychain::DeletePasswordJob job(m_service);
        job.setKey(keyOf(item, account));
        int err = finish(job);
        if (err != QKeychain::NoError && err != QKeychain::EntryNotFound)
            forget(job.errorString());
    }
    return m_memory.remove(item, account);
}
