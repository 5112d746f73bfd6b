// Files and directories that get their name in one step, so that no one ever sees one
// half-written.
//
// Every file of the assembly and every staged asset is written while it has no name of its own
// (an unnamed O_TMPFILE file, or a random temporary name where the file system has none; a
// folder under a temporary name) and then named in one step, so a reader (the toolkit, or a
// later run) sees either the old entry or the whole new one. A `NameBatch` gathers a run's new
// entries so that one flush puts all their data on disk before the first of them is named.
// Temporary names carry 128 random bits: processes, pid namespaces and machines that share a
// volume never pick the same one, and what a killed run leaves never stands in a later run's
// way. While a named temporary exists, interrupts wait until it is removed or has become the
// final file (synth/interrupts.h), so an interrupted run leaves nothing behind.
//
// A file's content can be given as a `Producer`, which writes it piece by piece into a sink
// (the JSON writer is one): then no more than a piece of it is held at a time, to compare it
// with the file already there or to write it. The assembly writes its files this way
// (synth/assembly.h): a file that already holds the bytes is left as it is, any other is
// written unnamed and named when the run commits its batch.
//
//   const synth::Producer produce = [&](synth::TextSink& sink) { return synth::WriteJson(value, 2, sink); };
//   if (!synth::HoldsExactly("cdk.out/manifest.json", produce)) {
//     synth::RequireFileOrNothing("cdk.out/manifest.json");
//     auto out = std::make_unique<synth::NewFile>("cdk.out", "manifest.json", 0644);
//     out->Write(produce);
//     batch.Add(std::move(out), "manifest.json", /*only_files=*/true, synth::OnFailure::kDrop);
//   }
//   if (batch.Commit(dir_fd, "cdk.out")) synth::Flush(dir_fd, "cdk.out");  // flushed, named
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "synth/files.h"
#include "synth/json_writer.h"

namespace synth {

/// Produces a file's content into `sink`, piece by piece, and returns what the producer (the
/// JSON writer, for one) returns: false when the sink stopped it. It may be called more than
/// once and gives the same bytes each time.
using Producer = std::function<bool(TextSink& sink)>;

/// Writes `content` to `path` through an unnamed file and one rename; leaves `path` untouched
/// when it is already a regular file of ours, with a new file's permissions, holding `content`.
/// Only a regular file at `path` is replaced: anything else there (a folder, a link, a FIFO) is
/// left as it is and the write throws synth::Error naming it. With `durable`, the data reaches
/// the disk before the name exists (the caller flushes the directory). Returns true when it
/// made the name. A seam for tests and the test tools, which write a whole file in one call;
/// the program writes through Assembly::WriteFile and NewFile.
bool WriteFileAtomic(const std::string& path, std::string_view content, bool durable = false);

/// True when `path` is already a regular file of ours (not a link), with the permissions a new
/// file would get, holding exactly `content`; any doubt answers false.
bool HoldsExactly(const std::string& path, std::string_view content);
/// The same for the content `produce` gives: the file is read a block at a time beside it, and
/// the producer is stopped at the first difference. When it answers true, `produce` ran to its
/// end. A missing file answers false without calling it.
bool HoldsExactly(const std::string& path, const Producer& produce);

/// Throws synth::Error when something other than a regular file stands at `path` (a folder, a
/// link, a FIFO): a file the program writes there must not take the place of the user's entry.
void RequireFileOrNothing(const std::string& path);

/// A new file in a directory that has no name there until `Commit` gives it one. Where the
/// file system cannot make unnamed files it lives under a random temporary name, which the
/// destructor removes unless the file was committed.
class NewFile {
 public:
  /// Creates the file in `dir` with `mode` (less the umask). `label` is the name that messages
  /// use until the final one is known; a temporary name, where the file needs one, is that of
  /// `temporary_of` when given, else of `label`: a name of the program's own, so that the
  /// temporary a killed run leaves is cleared (RemoveLeftoverTemporaries).
  NewFile(const std::string& dir, const std::string& label, mode_t mode, const std::string& temporary_of = "");
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int fd() const { return fd_.fd; }
  /// The directory and the label: the path messages name.
  const std::string& Path() const { return path_; }
  void Write(std::string_view data);
  /// Writes all that `produce` gives, piece by piece as it comes.
  void Write(const Producer& produce);
  /// Flushes what was written to disk (fsync).
  void Flush();
  /// Gives the file the name `name` in its directory, atomically replacing whatever is there
  /// (with `only_files`, only a regular file: anything else there is refused and left as it
  /// is). With `durable`, the data reaches the disk before the name exists; the name itself
  /// reaches it when the caller flushes the directory (FlushToDisk), which can wait until the
  /// run has made all of its new names, so that one flush covers them.
  void Commit(const std::string& name, bool durable, bool only_files = false);

 private:
  std::string dir_;
  std::string path_;
  Fd dir_fd_;
  Fd fd_;
  /// The temporary name, while the file has one.
  std::string temp_;
};

/// A new directory, built under a random temporary name in `dir` and renamed into place by
/// `Commit`; the destructor removes it with everything in it unless it was committed.
class NewDirectory {
 public:
  NewDirectory(const std::string& dir, const std::string& label);
  ~NewDirectory();
  NewDirectory(const NewDirectory&) = delete;
  NewDirectory& operator=(const NewDirectory&) = delete;

  /// Where to build: the temporary directory's path.
  const std::string& Path() const { return temp_path_; }
  /// Renames the directory to `name`, atomically replacing whatever is there. For a durable
  /// copy the caller flushes what it built before (FlushToDisk), and the directory holding the
  /// new name after, as for NewFile::Commit.
  void Commit(const std::string& name);

 private:
  std::string dir_;
  Fd dir_fd_;
  std::string temp_;
  std::string temp_path_;
  bool committed_ = false;
};

/// What becomes of a batch's entry when the run fails before it commits its batch. A staged
/// asset is complete and checked against its name when it joins the batch, so it is kept: named
/// as a committed run would name it, flushed first (`kKeep`). A file of the assembly is a piece
/// of an assembly that a failed run does not write, and is dropped (`kDrop`).
enum class OnFailure { kDrop, kKeep };

/// New files and folders of one directory that get their names together, so that one flush
/// makes all their data durable: `Commit` flushes everything added (one syncfs beyond
/// kFilesFlushedOneByOne files and folders, an fsync of each otherwise), then names each entry
/// in the order it was added. Every entry is thus whole on disk before it has its name; the
/// names reach the disk when the caller then flushes the directory. What is never committed is
/// removed with the batch.
class NameBatch {
 public:
  /// Adds `file`, to be named `name` (with `only_files`, replacing only a regular file there).
  void Add(std::unique_ptr<NewFile> file, std::string name, bool only_files, OnFailure on_failure);
  /// Adds `folder`, to be named `name`; `flush` lists its own path and every file and folder
  /// built inside it.
  void Add(std::unique_ptr<NewDirectory> folder, std::string name, std::vector<std::string> flush,
           OnFailure on_failure);
  /// Flushes and names every entry added since the last call (see above), through `dir_fd`, the
  /// directory open, for a flush of its file system; true when it named any.
  bool Commit(int dir_fd, const std::string& dir);
  /// For a run that failed: removes the entries to drop, then commits the ones to keep as Commit
  /// does, flushed before they are named; true when it named any.
  bool CommitKept(int dir_fd, const std::string& dir);

 private:
  struct Entry {
    std::string name;
    std::unique_ptr<NewFile> file;
    bool only_files = false;
    std::unique_ptr<NewDirectory> folder;
    std::vector<std::string> flush;
    OnFailure on_failure = OnFailure::kDrop;
  };
  std::vector<Entry> entries_;
};

/// A name for a temporary entry beside `name`: "." + name + ".tmp-" + 32 random hex digits.
std::string TemporaryName(const std::string& name);

/// True for a name the program gives an entry of a directory: the temporaries of such names are
/// its own.
using OwnNames = std::function<bool(std::string_view name)>;

/// Removes from the directory `dir` (open as `dir_fd`) the temporaries that a run killed there
/// left: the entries named exactly as TemporaryName names them ("." + name + ".tmp-" + 32
/// lower-case hexadecimal digits) for a name that `own` takes for its own. A link there is
/// removed as a link, its target untouched; a folder with everything in it. Anything else stays,
/// however like one it looks. Only the holder of the directory's lock (synth/outdir_lock.h) may
/// call it: any other run's temporaries are then gone with their run. What cannot be removed is
/// left for the next run.
void RemoveLeftoverTemporaries(int dir_fd, const std::string& dir, const OwnNames& own);

}  // namespace synth
