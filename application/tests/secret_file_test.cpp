// Secret files: what is read, and every way a file is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "application/secret-file.h"

namespace {

// Gives each test its own new directory under /tmp and removes it afterwards with everything in
// it.
class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char Template[] = "/tmp/dravon-secret-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + Dir).c_str()), 0); }
  std::string Write(const std::string& Name, const std::string& Text, mode_t Mode) {
    std::string Path = Dir + "/" + Name;
    std::ofstream(Path, std::ios::binary) << Text;
    // The mode is set after writing, since the umask could trim a mode given at creation and a
    // 0400 file could not be opened for writing by an ordinary user. The temporary stream has
    // already closed, so the text is in the file.
    chmod(Path.c_str(), Mode);
    return Path;
  }
  std::string Dir;
};

}  // namespace

TEST_F(SecretFileTest, ReadsTheFirstLineOfAPrivateFileAndRefusesEverythingElse) {
  const std::string Good = Write("good", "s3cret\n", 0600);
  // The link leads to a file that is accepted by itself, so being a link is the sole ground for
  // refusal.
  const std::string Link = Dir + "/link";
  ASSERT_EQ(symlink(Good.c_str(), Link.c_str()), 0);
  const std::string Fifo = Dir + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that does not
  // guard against this would hang here.
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  const std::string Directory = Dir + "/directory";
  ASSERT_EQ(mkdir(Directory.c_str(), 0700), 0);
  // Any group or other bit is refused, even execute alone (0610, 0601), while the owner's bits may
  // vary. Blanks and line ends are stripped from the end of the first line, but inner spaces stay.
  const struct {
    std::string Path;
    std::string Secret;  // empty: refused
    std::string Error;
  } Cases[] = {
      {Good, "s3cret", ""},
      {Write("read-only", "s3cret", 0400), "s3cret", ""},
      {Write("owner-exec", "s3cret\n", 0700), "s3cret", ""},
      {Write("crlf", "s3cret\r\nsecond line\r\n", 0600), "s3cret", ""},
      {Write("blanks", "two words \t\n", 0600), "two words", ""},
      {Write("open", "s3cret\n", 0644), "", "token file " + Dir + "/open has mode 0644: make it 0600 or stricter (chmod 600 " + Dir + "/open)"},
      {Write("group-exec", "s3cret\n", 0610), "", "token file " + Dir + "/group-exec has mode 0610: make it 0600 or stricter (chmod 600 " + Dir + "/group-exec)"},
      {Write("others-exec", "s3cret\n", 0601), "", "token file " + Dir + "/others-exec has mode 0601: make it 0600 or stricter (chmod 600 " + Dir + "/others-exec)"},
      {Link, "", "token file " + Link + " is a symbolic link: name the file itself"},
      {Fifo, "", "token file " + Fifo + " is not a regular file"},
      {Directory, "", "token file " + Directory + " is not a regular file"},
      {Write("empty", "", 0600), "", "token file " + Dir + "/empty cannot be read or is empty"},
      {Write("blank", "\r\n", 0600), "", "token file " + Dir + "/blank holds an empty secret"},
      {Dir + "/missing", "", "token file " + Dir + "/missing: No such file or directory"},
  };
  for (const auto& Case : Cases) {
    // The preset text proves that a refusal leaves the caller's secret unchanged, and Error must
    // stay empty on success.
    std::string Secret = "untouched", Error;
    const bool Read = Dravon::ReadSecretFile(Case.Path, "token file", &Secret, &Error);
    EXPECT_EQ(Read, !Case.Secret.empty()) << Case.Path;
    EXPECT_EQ(Secret, Read ? Case.Secret : "untouched") << Case.Path;
    EXPECT_EQ(Error, Case.Error) << Case.Path;
  }
}

// A private file of another user could be changed by that user.
TEST_F(SecretFileTest, AFileOfAnotherUserIsRefused) {
  // Giving a file to another user takes root. The number 12345 needs no account behind it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string Path = Write("theirs", "s3cret\n", 0600);
  ASSERT_EQ(chown(Path.c_str(), 12345, 12345), 0);
  std::string Secret, Error;
  EXPECT_FALSE(Dravon::ReadSecretFile(Path, "password file", &Secret, &Error));
  EXPECT_EQ(Error, "password file " + Path + " belongs to user 12345: it must belong to this user (0) or to root");
}
