// The fuzz input as a file, for readers that take a path: an anonymous in-memory file,
// reached through /proc/self/fd, gone when the object is.
#ifndef FUZZINPUTFILE_H
#define FUZZINPUTFILE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

class FuzzInputFile {
public:
    FuzzInputFile(const uint8_t* data, size_t size)
    {
        m_fd = memfd_create("fuzz-input", 0);
        if (m_fd >= 0 && write(m_fd, data, size) != static_cast<ssize_t>(size)) {
            close(m_fd);
            m_fd = -1;
        }
        if (m_fd >= 0)
            m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    ~FuzzInputFile()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FuzzInputFile(const FuzzInputFile&) = delete;
    FuzzInputFile& operator=(const FuzzInputFile&) = delete;

    // Empty when the file could not be made.
    const std::string& path() const { return m_path; }

private:
    int m_fd;
    std::string m_path;
};

#endif
