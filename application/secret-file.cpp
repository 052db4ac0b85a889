// Secrets (tokens, passwords) from files that only their owner may read.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "application/application.h"

namespace Dravon {

bool ReadSecretFile(const std::string& Path, const std::string& What, std::string* Secret, std::string* Error) {
  struct stat Status;
  if (stat(Path.c_str(), &Status) != 0) {
    *Error = What + " " + Path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(Status.st_mode)) {
    *Error = What + " " + Path + " is not a regular file";
    return false;
  }
  if ((Status.st_mode & 077) != 0) {
    char Mode[8];
    std::snprintf(Mode, sizeof(Mode), "%04o", static_cast<unsigned int>(Status.st_mode & 07777));
    *Error = What + " " + Path + " has mode " + Mode + ": make it 0600 or stricter (chmod 600 " + Path + ")";
    return false;
  }
  std::ifstream File(Path, std::ios::binary);
  std::string Line;
  if (!File || !std::getline(File, Line)) {
    *Error = What + " " + Path + " cannot be read or is empty";
    return false;
  }
  while (!Line.empty() && (Line.back() == '\r' || Line.back() == ' ' || Line.back() == '\t')) Line.pop_back();
  if (Line.empty()) {
    *Error = What + " " + Path + " holds an empty secret";
    return false;
  }
  *Secret = Line;
  return true;
}

}  // namespace Dravon
