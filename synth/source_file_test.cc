// An asset's source file: read whole and copied exactly whatever the read buffer, refused when it
// is no regular file, and refused when it changes between its opening and a read or copy.
#include "synth/source_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "synth/error.h"
#include "synth/fingerprint.h"
#include "synth/files.h"
#include "tests/fault_file_system.h"
#include "tests/support.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

class SourceFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& relative, const std::string& content) { return dir_.Write(relative, content); }
  /// Copies `in` to a new file and returns the copy's bytes.
  std::string CopyOf(SourceFile& in, const Fingerprinted* expected = nullptr) {
    const std::string to = dir_.path() + "/copy";
    ::unlink(to.c_str());
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    in.CopyTo(out.fd, to, expected);
    return ReadFile(to);
  }

  testing_support::TempDir dir_;
};

// Writes `data` into the file at `path`, at its end or over its start, in place.
void WriteInPlace(const std::string& path, const std::string& data, bool append) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND : 0)));
  ASSERT_GE(fd.fd, 0);
  WriteAll(fd.fd, data, path);
}

std::string Fingerprint(const std::string& content) {
  ContentFingerprinter fingerprint;
  fingerprint.Update(content);
  return fingerprint.Finish();
}

TEST_F(SourceFileTest, ReadsAndCopiesTheWholeFile) {
  // A text across the fingerprint's 8 KiB block edge keeps its pinned fingerprint, whatever
  // pieces the file is read in; a binary file spans several read pieces.
  const std::string text = std::string(4095, 'a') + "\xC3\xA9" + std::string(4094, 'a') + "\xC3\xA9" + "b\r\n";
  std::string binary(3 * kCopySize + 5, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  const struct {
    std::string content;
    std::string fingerprint;
  } cases[] = {
      {text, "8199:fd1e463eef99fdb5204ce1b31d1a50bda831ccacb8acaad6cace4573cb89b105"},
      {binary, std::to_string(binary.size()) + ":" + testing_support::Sha256Hex(binary)},
      {"", Fingerprint("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    const std::string path = Write("source", c.content);
    ::chmod(path.c_str(), 0751);
    SourceFile in(path, path);
    EXPECT_EQ(in.Size(), c.content.size());
    EXPECT_EQ(in.Mode(), 0751u);
    const Fingerprinted read = in.Fingerprint();
    EXPECT_EQ(read.fingerprint, c.fingerprint);
    EXPECT_EQ(read.size, c.content.size());
    EXPECT_EQ(CopyOf(in), c.content);
    EXPECT_EQ(CopyOf(in, &read), c.content);  // the copy reads from the start again
  }
}

TEST_F(SourceFileTest, RefusesWhatIsNoRegularFile) {
  const std::string fifo = dir_.path() + "/code.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without blocking on the FIFO: as no asset when it is the asset, as changed inside a folder
  // (whose walk saw a file there).
  EXPECT_THROW(
      try { SourceFile(fifo, fifo); } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("is expected to be either a directory or a regular file"), std::string::npos);
        throw;
      },
      Error);
  EXPECT_THROW(
      try { SourceFile(fifo, dir_.path()); } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("changed while it was being staged"), std::string::npos);
        throw;
      },
      Error);
  EXPECT_THROW(SourceFile(dir_.path() + "/missing", dir_.path() + "/missing"), Error);
}

// Whatever changes the file between its opening and a read is caught: a read sees one state of
// the file or is refused. A copy without a fingerprint to match may take the file as it is now,
// when it holds that whole. The machine's clock may not have moved since the file was opened:
// the file system's change times here are those of a clock that moved with the change.
TEST_F(SourceFileTest, AChangeAfterOpeningIsCaught) {
  const auto set_times_back = [](const std::string& path, const struct stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const struct {
    const char* name;
    std::function<void(const std::string& path, const struct stat& st)> change;
    bool changes;
    bool fingerprint_ok;
    bool copy_ok;           // a copy checked against the file itself
    bool copy_expected_ok;  // a copy checked against the fingerprint read before the change
  } cases[] = {
      {"nothing", [](const std::string&, const struct stat&) {}, false, true, true, true},
      {"appended to",
       [](const std::string& path, const struct stat&) { WriteInPlace(path, "more", true); }, true, false, false,
       false},
      {"rewritten in place, its times set back",
       [&](const std::string& path, const struct stat& st) {
         WriteInPlace(path, "xyz!", false);
         set_times_back(path, st);
       },
       true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("source", "abc!");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    testing_support::FaultFileSystem fs;
    SourceFile before_read(fs, path, path), before_copy(fs, path, path), before_checked_copy(fs, path, path);
    const Fingerprinted read = SourceFile(fs, path, path).Fingerprint();
    c.change(path, st);
    if (c.changes) fs.on_stat = [](struct stat& now) { ++now.st_ctim.tv_sec; };
    const std::string now = ReadFile(path);
    if (c.fingerprint_ok) {
      EXPECT_EQ(before_read.Fingerprint().fingerprint, Fingerprint(now));
    } else {
      EXPECT_THROW(before_read.Fingerprint(), Error);
    }
    if (c.copy_ok) {
      EXPECT_EQ(CopyOf(before_copy), now);
    } else {
      EXPECT_THROW(CopyOf(before_copy), Error);
    }
    if (c.copy_expected_ok) {
      EXPECT_EQ(CopyOf(before_checked_copy, &read), now);
    } else {
      EXPECT_THROW(CopyOf(before_checked_copy, &read), Error);
    }
  }
}

// The file grown between two of its reads, or the disk full in the middle of a copy: the read or
// the copy is refused, whichever piece the change falls on.
TEST_F(SourceFileTest, AChangeOrAFailureBetweenTwoPiecesIsCaught) {
  const std::string content(3 * kCopySize, 'a');  // several pieces, whatever their size
  const struct {
    const char* name;
    FileCall kind;
    bool copy;
    bool grow;  // else fail the call
    const char* message;
  } cases[] = {
      {"grown while hashed", FileCall::kRead, false, true, "changed while it was being staged"},
      {"grown while copied", FileCall::kRead, true, true, "changed while it was being staged"},
      {"unreadable while hashed", FileCall::kRead, false, false, "read '"},
      {"disk full while copied", FileCall::kWrite, true, false, "write '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("source", content);
    testing_support::FaultFileSystem fs;
    SourceFile in(fs, path, path);
    if (c.grow) {
      fs.BeforeCall(c.kind, 2, [&] { WriteInPlace(path, "more", true); });
    } else {
      fs.FailAt(c.kind, 2, c.kind == FileCall::kWrite ? ENOSPC : EIO);
    }
    try {
      if (c.copy) {
        CopyOf(in);
      } else {
        in.Fingerprint();
      }
      ADD_FAILURE() << "not refused";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    if (!c.grow) {
      EXPECT_EQ(fs.Count(c.kind), 2);  // nothing read or written past the piece that failed
    }
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
