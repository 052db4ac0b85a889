// Secrets (tokens, passwords) from files that only their owner may read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "application/secret-file.h"

namespace Dravon {

namespace {

// A secret is one line; more than this is not a secret file.
const size_t MostSecretFileBytes = 64 * 1024;

// Closes the descriptor on every way out.
struct cDescriptor {
  int Fd;
  ~cDescriptor() {
    if (Fd >= 0) close(Fd);
  }
};

}  // namespace

bool ReadSecretFile(const std::string& Path, const std::string& What, std::string* Secret, std::string* Error) {
  const std::string Named = What + " " + Path;
  // Checked on the descriptor that is read, not on the path: a symbolic
  // link or a FIFO swapped in between a check and the read cannot slip in.
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  cDescriptor File{open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (File.Fd < 0) {
    *Error = errno == ELOOP ? Named + " is a symbolic link: name the file itself" : Named + ": " + std::strerror(errno);
    return false;
  }
  struct stat Status;
  if (fstat(File.Fd, &Status) != 0) {
    *Error = Named + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(Status.st_mode)) {
    *Error = Named + " is not a regular file";
    return false;
  }
  if (Status.st_uid != geteuid() && Status.st_uid != 0) {
    *Error = Named + " belongs to user " + std::to_string(Status.st_uid) + ": it must belong to this user (" +
             std::to_string(geteuid()) + ") or to root";
    return false;
  }
  if ((Status.st_mode & 077) != 0) {
    char Mode[8];
    std::snprintf(Mode, sizeof(Mode), "%04o", static_cast<unsigned int>(Status.st_mode & 07777));
    *Error = Named + " has mode " + Mode + ": make it 0600 or stricter (chmod 600 " + Path + ")";
    return false;
  }
  std::string Text;
  char Block[4096];
  for (;;) {
    ssize_t Read = read(File.Fd, Block, sizeof Block);
    if (Read < 0 && errno == EINTR) continue;
    if (Read < 0) {
      *Error = Named + ": " + std::strerror(errno);
      return false;
    }
    if (Read == 0) break;
    Text.append(Block, static_cast<size_t>(Read));
    if (Text.find('\n') != std::string::npos) break;
    if (Text.size() > MostSecretFileBytes) {
      *Error = Named + " has no line end in its first " + std::to_string(MostSecretFileBytes) + " bytes";
      return false;
    }
  }
  std::string Line = Text.substr(0, Text.find('\n'));
  while (!Line.empty() && (Line.back() == '\r' || Line.back() == ' ' || Line.back() == '\t')) Line.pop_back();
  if (Text.empty()) {
    *Error = Named + " cannot be read or is empty";
    return false;
  }
  if (Line.empty()) {
    *Error = Named + " holds an empty secret";
    return false;
  }
  *Secret = Line;
  return true;
}

}  // namespace Dravon
