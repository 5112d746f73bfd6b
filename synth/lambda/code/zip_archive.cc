#include "synth/lambda/code/zip_archive.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "synth/error.h"
#include "synth/files.h"

namespace synth::lambda::code {

// The archive's file for the zip library, read through one window of 64 KiB: the library reads
// each central directory entry in a handful of small reads after a seek, which one by one cost
// a system call each, and it looks for the end of the central directory in the last 64 KiB.
// The file layer's errors cannot pass through the library's C code: the first is kept, the read
// returns nothing, and the archive throws it once the library has returned.
struct WindowedFile {
  static constexpr size_t kWindowBytes = 64 * 1024;

  int fd = -1;
  std::string path;
  uint64_t size = 0;
  uint64_t pos = 0;
  std::optional<synth::Error> failure;
  // Filled by reads only: a zeroed window would cost a pass over it for nothing.
  std::unique_ptr<char[]> window = std::make_unique_for_overwrite<char[]>(kWindowBytes);
  uint64_t window_start = 0;
  size_t window_length = 0;

  size_t Pread(char* to, size_t n, uint64_t at) {
    if (failure) return 0;
    try {
      return synth::ReadAt(fd, to, n, at, path);
    } catch (const synth::Error& e) {
      failure = e;
      return 0;
    }
  }

  void ThrowIfFailed() const {
    if (failure) throw *failure;
  }

  size_t Read(char* to, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (pos >= window_start && pos < window_start + window_length) {
        const size_t k = std::min<uint64_t>(n - done, window_start + window_length - pos);
        std::memcpy(to + done, window.get() + (pos - window_start), k);
        done += k;
        pos += k;
        continue;
      }
      if (n - done >= kWindowBytes) {
        const size_t k = Pread(to + done, n - done, pos);
        done += k;
        pos += k;
        break;
      }
      // The library looks for the end of the central directory backwards from the file's end,
      // a kilobyte at a time: a read near the end fills the window that ends with the file, and
      // a read just before the window the window that ends there.
      const bool just_before = pos < window_start && window_start - pos <= kWindowBytes;
      if (just_before) {
        window_start = window_start > kWindowBytes ? window_start - kWindowBytes : 0;
      } else if (pos < size && size - pos < kWindowBytes) {
        window_start = size > kWindowBytes ? size - kWindowBytes : 0;
      } else {
        window_start = pos;
      }
      window_length = Pread(window.get(), kWindowBytes, window_start);
      if (window_length == 0) break;
    }
    return done;
  }
};

namespace {

// "made by" systems whose external attributes hold a Unix mode in their high 16 bits.
constexpr unsigned kMadeByUnix = 3;
constexpr unsigned kMadeByMacOsX = 19;
constexpr unsigned long kEncrypted = 1;  // general purpose flag bit 0
constexpr int kStored = 0;
constexpr int kDeflated = 8;

constexpr uint64_t kZip64Marker = 0xffffffff;
constexpr unsigned kZip64ExtraId = 0x0001;

unzFile Handle(void* zip) { return static_cast<unzFile>(zip); }

uint64_t Little(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Takes the entry's sizes from its zip64 extra field where the central directory holds the
// zip64 marker instead: the field lists, in this order, the original size and the compressed
// size when each is marked, then the local header's offset when that is.
void ApplyZip64Extra(const char* extra, size_t length, const unz_file_info64& info, ZipEntry& entry) {
  const auto* p = reinterpret_cast<const unsigned char*>(extra);
  for (size_t at = 0; at + 4 <= length;) {
    const auto id = static_cast<unsigned>(Little(p + at, 2));
    const size_t size = static_cast<size_t>(Little(p + at + 2, 2));
    const size_t body = at + 4;
    if (body + size > length) return;
    if (id == kZip64ExtraId) {
      size_t field = body;
      if (info.uncompressed_size == kZip64Marker && field + 8 <= body + size) {
        entry.size = Little(p + field, 8);
        field += 8;
      }
      if (info.compressed_size == kZip64Marker && field + 8 <= body + size) field += 8;
      if (field + 8 <= body + size) entry.openable = false;
      return;
    }
    at = body + size;
  }
}

// The "path" the library hands over is the file, already open.
voidpf OpenFile(voidpf, const void* file, int) { return const_cast<void*>(file); }

uLong ReadFile(voidpf, voidpf stream, void* buf, uLong size) {
  return static_cast<uLong>(static_cast<WindowedFile*>(stream)->Read(static_cast<char*>(buf), size));
}

uLong WriteFile(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T TellFile(voidpf, voidpf stream) { return static_cast<WindowedFile*>(stream)->pos; }

long SeekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* file = static_cast<WindowedFile*>(stream);
  uint64_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = file->pos;
  if (origin == ZLIB_FILEFUNC_SEEK_END) base = file->size;
  // The library moves back with a relative seek by an offset that wraps around, as stdio's
  // off_t takes it.
  const auto target = static_cast<int64_t>(base + offset);
  if (target < 0) return -1;
  file->pos = static_cast<uint64_t>(target);
  return 0;
}

int CloseFile(voidpf, voidpf) { return 0; }

int ErrorFile(voidpf, voidpf stream) { return static_cast<WindowedFile*>(stream)->failure ? 1 : 0; }

// minizip looks for the end of the central directory in the file's last 65,535 bytes: they hold
// the record (22 bytes) only behind a comment of at most 65,513 bytes, while a zip's comment may
// hold 65,535. This finds the record behind a longer one: the last record signature whose
// comment length reaches exactly to the file's end. Returns where the record ends.
std::optional<uint64_t> EndBeforeLongComment(WindowedFile& file) {
  constexpr size_t kRecord = 22;
  constexpr size_t kMaxComment = 0xffff;
  const uint64_t span = std::min<uint64_t>(file.size, kRecord + kMaxComment);
  std::string tail(static_cast<size_t>(span), '\0');
  tail.resize(file.Pread(tail.data(), tail.size(), file.size - span));
  if (tail.size() != span) return std::nullopt;
  for (size_t at = tail.size() >= kRecord ? tail.size() - kRecord + 1 : 0; at-- > 0;) {
    if (tail.compare(at, 4, "PK\5\6") != 0) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(tail.data() + at);
    if (at + kRecord + Little(p + 20, 2) == tail.size()) return file.size - span + at + kRecord;
  }
  return std::nullopt;
}

class EntryStream : public ByteStream {
 public:
  EntryStream(unzFile zip, const WindowedFile& file, unz64_file_pos position, uint64_t size)
      : zip_(zip), file_(file), position_(position), size_(size) {
    OpenEntry();
  }
  ~EntryStream() override {
    if (open_) unzCloseCurrentFile(zip_);
  }

  size_t Read(char* data, size_t size) override {
    if (!open_ || size == 0) return 0;
    size_t total = 0;
    while (total < size) {
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(size - total, 1u << 30));
      const int n = unzReadCurrentFile(zip_, data + total, chunk);
      file_.ThrowIfFailed();
      if (n < 0) throw CodeReadError("its compressed data is broken");
      if (n == 0) break;
      total += static_cast<size_t>(n);
    }
    // At the entry's end (as the central directory sizes it) the CRC of what inflated is known.
    if (unzeof(zip_) == 1) {
      open_ = false;
      if (unzCloseCurrentFile(zip_) == UNZ_CRCERROR) throw CodeReadError("its CRC does not match its data");
    }
    return total;
  }

  uint64_t Size() const override { return size_; }

 private:
  void OpenEntry() {
    const int moved = unzGoToFilePos64(zip_, &position_);
    file_.ThrowIfFailed();
    if (moved != UNZ_OK) throw CodeReadError("its central directory entry is broken");
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      throw CodeReadError("its central directory entry is broken");
    }
    if ((info.flag & kEncrypted) != 0) throw CodeReadError("it is encrypted");
    const int method = static_cast<int>(info.compression_method);
    if (method != kStored && method != kDeflated) {
      throw CodeReadError("it is compressed with method " + std::to_string(method) +
                          ", not stored or deflated as zip tools write by default");
    }
    const int opened = unzOpenCurrentFile(zip_);
    file_.ThrowIfFailed();
    if (opened != UNZ_OK) throw CodeReadError("its local header does not match the central directory");
    open_ = true;
  }

  unzFile zip_;
  const WindowedFile& file_;
  unz64_file_pos position_;
  uint64_t size_;
  bool open_ = false;
};

}  // namespace

ZipArchive::ZipArchive(int fd, const std::string& path) : file_(std::make_unique<WindowedFile>()) {
  file_->fd = fd;
  file_->path = path;
  file_->size = synth::FileSize(fd, path);
  zlib_filefunc64_def io{OpenFile, ReadFile, WriteFile, TellFile, SeekFile, CloseFile, ErrorFile, nullptr};
  zip_ = unzOpen2_64(file_.get(), &io);
  file_->ThrowIfFailed();
  if (zip_ == nullptr) {
    // The library is shown the file up to the comment's start, where it finds the record.
    if (const std::optional<uint64_t> end = EndBeforeLongComment(*file_)) {
      file_->size = *end;
      file_->window_length = 0;
      zip_ = unzOpen2_64(file_.get(), &io);
    }
    file_->ThrowIfFailed();
  }
  if (zip_ == nullptr) error_ = "it has no readable central directory: it is not a zip, or it is cut short";
}

ZipArchive::~ZipArchive() {
  if (zip_ != nullptr) unzClose(Handle(zip_));
}

bool ZipArchive::ForEachEntry(const std::function<void(const ZipEntry&)>& visit) {
  if (zip_ == nullptr) return false;
  error_ = "its central directory is broken";
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(Handle(zip_), &global) != UNZ_OK) return false;
  // The largest name and extra field a zip can hold, filled by the library as far as each goes.
  constexpr size_t kFieldBytes = 65536;
  const auto name = std::make_unique_for_overwrite<char[]>(kFieldBytes);
  const auto extra = std::make_unique_for_overwrite<char[]>(kFieldBytes);
  ZipEntry entry;
  int status = unzGoToFirstFile(Handle(zip_));
  for (uint64_t i = 0; i < global.number_entry; ++i) {
    if (status != UNZ_OK) return false;
    unz_file_info64 info{};
    const int got = unzGetCurrentFileInfo64(Handle(zip_), &info, name.get(), kFieldBytes, extra.get(), kFieldBytes, nullptr, 0);
    file_->ThrowIfFailed();
    if (got != UNZ_OK) return false;
    unz64_file_pos position{};
    unzGetFilePos64(Handle(zip_), &position);
    entry.name.assign(name.get(), std::min<size_t>(info.size_filename, kFieldBytes));
    entry.size = info.uncompressed_size;
    const unsigned made_by = static_cast<unsigned>(info.version >> 8) & 0xff;
    // A Unix system that leaves the mode's bits all zero recorded none: unzip then gives the
    // file its default mode, as for an archive made on Windows.
    const auto mode = static_cast<uint32_t>(info.external_fa >> 16) & 0xffff;
    entry.unix_mode = (made_by == kMadeByUnix || made_by == kMadeByMacOsX) && mode != 0 ? std::optional<uint32_t>(mode)
                                                                                      : std::nullopt;
    entry.position = position.pos_in_zip_directory;
    entry.index = position.num_of_file;
    entry.openable = true;
    ApplyZip64Extra(extra.get(), std::min<size_t>(info.size_file_extra, kFieldBytes), info, entry);
    visit(entry);
    status = unzGoToNextFile(Handle(zip_));
    file_->ThrowIfFailed();
  }
  error_.clear();
  return true;
}

std::unique_ptr<ByteStream> ZipArchive::Open(const ZipEntry& entry) {
  return std::make_unique<EntryStream>(Handle(zip_), *file_, unz64_file_pos{entry.position, entry.index}, entry.size);
}

}  // namespace synth::lambda::code
