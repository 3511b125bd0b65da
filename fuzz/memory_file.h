// The fuzzers' input as a file: bytes written to an anonymous memory file, opened by path.
#ifndef CORVEXA_FUZZ_MEMORY_FILE_H
#define CORVEXA_FUZZ_MEMORY_FILE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) : m_fd(memfd_create("fuzz-input", 0)) {
    if (m_fd < 0) return;
    while (size > 0) {
      const ssize_t nWritten = write(m_fd, data, size);
      if (nWritten <= 0) return;
      data += nWritten;
      size -= static_cast<size_t>(nWritten);
    }
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", m_fd);
    m_path = path;
  }
  ~MemoryFile() {
    if (m_fd >= 0) close(m_fd);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Empty when the file could not be made whole.
  const std::string& Path() const { return m_path; }

 private:
  int m_fd;
  std::string m_path;
};

#endif
