// Fixtures of the code checks' tests, made by the tests themselves: zip archives written byte
// by byte (so that a test can make them lie), and small programs built by the compiler.
//
//   std::string zip = code_fixtures::Zip({{.name = "bootstrap", .data = "#!/bin/sh\n", .mode = 0755}});
//   std::string elf = code_fixtures::Program(code_fixtures::Link::kDynamic);
#pragma once

#include <elf.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "synth/files.h"
#include "tests/support.h"

namespace code_fixtures {

/// One entry of a fixture archive.
struct Entry {
  std::string name;
  std::string data;
  /// The Unix mode (permission bits, type bits when given); none: made on MS-DOS, no mode.
  std::optional<uint32_t> mode = 0644;
  /// The "made by" system of an entry with a mode: 3 (Unix), or 19 (OS X, as some macOS tools
  /// write).
  uint32_t made_by = 3;
  bool deflate = true;
  /// Sizes and CRC in a data descriptor after the data, zeros in the local header.
  bool descriptor = false;
  /// What the central directory claims instead of the truth.
  std::optional<uint64_t> claimed_size;
  /// A CRC in both headers that does not match the data.
  std::optional<uint32_t> claimed_crc;
  /// Data already deflated (`data` is then ignored), with its inflated size and CRC.
  std::optional<std::string> deflated;
  uint64_t inflated_size = 0;
  uint32_t inflated_crc = 0;
};

inline void Put16(std::string& out, uint32_t v) { out += static_cast<char>(v & 0xff); out += static_cast<char>((v >> 8) & 0xff); }
inline void Put32(std::string& out, uint32_t v) { Put16(out, v & 0xffff); Put16(out, v >> 16); }
inline void Put64(std::string& out, uint64_t v) { Put32(out, static_cast<uint32_t>(v)); Put32(out, static_cast<uint32_t>(v >> 32)); }

/// Raw deflate of `data`.
inline std::string Deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

/// A zip archive of `entries`; with `zip64`, every size and the end of the central directory
/// in their zip64 form (as Info-ZIP's zip -fz writes them).
inline std::string Zip(const std::vector<Entry>& entries, bool zip64 = false) {
  std::string out, directory;
  for (const Entry& e : entries) {
    const uint32_t crc = e.deflated ? e.inflated_crc
                                    : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                                  static_cast<uInt>(e.data.size())));
    const std::string stored = e.deflated ? *e.deflated : e.deflate ? Deflate(e.data) : e.data;
    const uint64_t data_size = e.deflated ? e.inflated_size : e.data.size();
    const uint64_t offset = out.size();
    const uint32_t flags = e.descriptor ? 8 : 0;
    const uint32_t method = e.deflate || e.deflated ? 8 : 0;
    const uint32_t version = zip64 ? 45 : 20;
    std::string local_extra;
    if (zip64) {
      Put16(local_extra, 1);
      Put16(local_extra, 16);
      Put64(local_extra, e.descriptor ? 0 : data_size);
      Put64(local_extra, e.descriptor ? 0 : stored.size());
    }
    Put32(out, 0x04034b50);
    Put16(out, version);
    Put16(out, flags);
    Put16(out, method);
    Put32(out, 0x5c210000);  // 2026-01-01 00:00
    Put32(out, e.descriptor ? 0 : e.claimed_crc.value_or(crc));
    Put32(out, e.descriptor ? 0 : zip64 ? 0xffffffff : static_cast<uint32_t>(stored.size()));
    Put32(out, e.descriptor ? 0 : zip64 ? 0xffffffff : static_cast<uint32_t>(data_size));
    Put16(out, static_cast<uint32_t>(e.name.size()));
    Put16(out, static_cast<uint32_t>(local_extra.size()));
    out += e.name + local_extra + stored;
    if (e.descriptor) {
      Put32(out, 0x08074b50);
      Put32(out, e.claimed_crc.value_or(crc));
      if (zip64) {
        Put64(out, stored.size());
        Put64(out, data_size);
      } else {
        Put32(out, static_cast<uint32_t>(stored.size()));
        Put32(out, static_cast<uint32_t>(data_size));
      }
    }
    const uint64_t size = e.claimed_size.value_or(data_size);
    std::string extra;
    if (zip64) {
      Put16(extra, 1);
      Put16(extra, 16);
      Put64(extra, size);
      Put64(extra, stored.size());
    }
    Put32(directory, 0x02014b50);
    Put16(directory, (e.mode ? e.made_by << 8 : 0u) | version);
    Put16(directory, version);
    Put16(directory, flags);
    Put16(directory, method);
    Put32(directory, 0x5c210000);
    Put32(directory, e.claimed_crc.value_or(crc));
    Put32(directory, zip64 ? 0xffffffff : static_cast<uint32_t>(stored.size()));
    Put32(directory, zip64 ? 0xffffffff : static_cast<uint32_t>(size));
    Put16(directory, static_cast<uint32_t>(e.name.size()));
    Put16(directory, static_cast<uint32_t>(extra.size()));
    Put16(directory, 0);
    Put16(directory, 0);
    Put16(directory, 0);
    Put32(directory, e.mode ? *e.mode << 16 : 0);
    Put32(directory, static_cast<uint32_t>(offset));
    directory += e.name + extra;
  }
  const uint64_t directory_offset = out.size();
  out += directory;
  if (zip64) {
    const uint64_t record = out.size();
    Put32(out, 0x06064b50);
    Put64(out, 44);
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, entries.size());
    Put64(out, entries.size());
    Put64(out, directory.size());
    Put64(out, directory_offset);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, record);
    Put32(out, 1);
  }
  const uint32_t count = zip64 ? 0xffff : static_cast<uint32_t>(std::min<size_t>(entries.size(), 0xffff));
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, count);
  Put16(out, count);
  Put32(out, zip64 ? 0xffffffff : static_cast<uint32_t>(directory.size()));
  Put32(out, zip64 ? 0xffffffff : static_cast<uint32_t>(directory_offset));
  Put16(out, 0);
  return out;
}

/// An entry of `mib` MiB of zeros, deflated without deflating them all: after a full flush the
/// compressor writes each further MiB of zeros as the same bytes.
inline Entry Zeros(const std::string& name, uint64_t mib, uint32_t mode) {
  const std::string mebibyte(1 << 20, '\0');
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string chunk(1 << 16, '\0');
  auto run = [&](int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(mebibyte.data()));
    z.avail_in = flush == Z_FINISH ? 0 : static_cast<uInt>(mebibyte.size());
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    deflate(&z, flush);
    return chunk.substr(0, chunk.size() - z.avail_out);
  };
  const std::string one = run(Z_FULL_FLUSH);
  std::string deflated;
  for (uint64_t i = 0; i < mib; ++i) deflated += one;
  deflated += run(Z_FINISH);
  deflateEnd(&z);
  const uLong crc_one = crc32(0, reinterpret_cast<const Bytef*>(mebibyte.data()), static_cast<uInt>(mebibyte.size()));
  uLong crc = 0;
  for (uint64_t i = 0; i < mib; ++i) crc = crc32_combine(crc, crc_one, 1 << 20);
  Entry e{.name = name, .mode = mode};
  e.deflated = deflated;
  e.inflated_size = mib << 20;
  e.inflated_crc = static_cast<uint32_t>(crc);
  return e;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

/// How a fixture program is linked.
enum class Link {
  kStatic,
  kDynamic,
  /// Dynamic, needing a library with the soname libssl.so.10 (built beside it).
  kNeedsLibssl10,
};

/// A small program built by the compiler for this machine (x86_64 or arm64), built once per
/// kind. Throws when the compiler fails.
inline std::string Program(Link link) {
  static std::map<Link, std::string> built;
  static testing_support::TempDir dir;
  if (auto it = built.find(link); it != built.end()) return it->second;
  const std::string& d = dir.path();
  WriteFile(d + "/main.c", "#include <stdio.h>\nint main(void) { puts(\"started\"); return 0; }\n");
  WriteFile(d + "/ssl.c", "int SSL_library_init(void) { return 1; }\n");
  WriteFile(d + "/uses_ssl.c",
            "#include <stdio.h>\nint SSL_library_init(void);\nint main(void) { return SSL_library_init() - 1 + puts(\"\"); }\n");
  const std::string cc = std::string(QUENZEL_C_COMPILER) + " -O1 -w";
  const std::string out = d + "/program" + std::to_string(static_cast<int>(link));
  std::string command;
  switch (link) {
    case Link::kStatic: command = cc + " -static -o " + out + " " + d + "/main.c"; break;
    case Link::kDynamic: command = cc + " -o " + out + " " + d + "/main.c"; break;
    case Link::kNeedsLibssl10:
      command = cc + " -shared -fPIC -Wl,-soname,libssl.so.10 -o " + d + "/libssl.so.10 " + d + "/ssl.c && " + cc +
                " -o " + out + " " + d + "/uses_ssl.c " + d + "/libssl.so.10";
      break;
  }
  if (std::system((command + " 2>&1").c_str()) != 0) throw std::runtime_error("cannot build a fixture: " + command);
  return built[link] = synth::ReadFile(out);
}

/// A program or shared library built by the compiler once per `name`, in the folder where the
/// stand-in libraries below are built (link against them by their file names there): `command`
/// is the compiler's arguments after "cc -O1 -w -o <name>". Throws when the compiler fails.
///
/// Stand-in libraries, each a file named by its soname: libssl.so.1.1, libssl.so.1.0.0,
/// libssl.so.3 and libfoo.so.1 (each defines SSL_library_init); libwrap.so, which needs
/// libssl.so.1.1, and libwrap_runpath.so, the same with a RUNPATH of /nowhere; libthreads.so, which starts a thread (glibc 2.34's pthread_create).
inline std::string Built(const std::string& name, const std::string& command) {
  static std::map<std::string, std::string> built;
  static testing_support::TempDir dir;
  static bool libraries = false;
  if (auto it = built.find(name); it != built.end()) return it->second;
  const std::string& d = dir.path();
  const std::string cc = "cd " + d + " && " + std::string(QUENZEL_C_COMPILER) + " -O1 -w";
  if (!libraries) {
    WriteFile(d + "/ssl.c", "int SSL_library_init(void) { return 1; }\n");
    WriteFile(d + "/wrap.c", "int SSL_library_init(void);\nint wrap(void) { return SSL_library_init(); }\n");
    WriteFile(d + "/uses_ssl.c", "#include <stdio.h>\nint SSL_library_init(void);\n"
                                 "int main(void) { return SSL_library_init() - 1 + puts(\"\"); }\n");
    WriteFile(d + "/uses_wrap.c", "#include <stdio.h>\nint wrap(void);\nint main(void) { return wrap() - 1 + puts(\"\"); }\n");
    WriteFile(d + "/threads.c", "#include <pthread.h>\nstatic void* run(void* p) { return p; }\n"
                                "int threads(void) { pthread_t t; return pthread_create(&t, 0, run, 0); }\n");
    WriteFile(d + "/uses_threads.c", "int threads(void);\nint main(void) { return threads(); }\n");
    std::string make;
    for (const char* soname : {"libssl.so.1.1", "libssl.so.1.0.0", "libssl.so.3", "libfoo.so.1"}) {
      make += cc + " -shared -fPIC -Wl,-soname," + soname + " -o " + soname + " ssl.c && ";
    }
    make += cc + " -shared -fPIC -Wl,-soname,libwrap.so -o libwrap.so wrap.c libssl.so.1.1 && ";
    make += cc + " -shared -fPIC -Wl,-soname,libwrap.so -Wl,--enable-new-dtags,-rpath,/nowhere -o libwrap_runpath.so "
                 "wrap.c libssl.so.1.1 && ";
    make += cc + " -shared -fPIC -pthread -Wl,-soname,libthreads.so -o libthreads.so threads.c";
    if (std::system((make + " 2>&1").c_str()) != 0) throw std::runtime_error("cannot build a fixture: " + make);
    libraries = true;
  }
  if (!name.starts_with("lib")) {
    const std::string command_line = cc + " -o " + name + " " + command;
    if (std::system((command_line + " 2>&1").c_str()) != 0) throw std::runtime_error("cannot build a fixture: " + command_line);
  }
  return built[name] = synth::ReadFile(d + "/" + name);
}

/// The program `elf` (64-bit, little-endian, with a DT_RPATH and a DT_DEBUG entry) with its
/// DT_DEBUG entry made a DT_RUNPATH naming its RPATH's text from the byte `skip` on: a program
/// with both, as older linkers write them. Throws when it has no such entries.
inline std::string WithRunpathToo(std::string elf, size_t skip) {
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, elf.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
    if (ph.p_type != PT_DYNAMIC) continue;
    std::optional<uint64_t> rpath;
    std::optional<size_t> debug;
    for (size_t at = ph.p_offset; at + sizeof(Elf64_Dyn) <= ph.p_offset + ph.p_filesz; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      std::memcpy(&d, elf.data() + at, sizeof d);
      if (d.d_tag == DT_RPATH) rpath = d.d_un.d_val;
      if (d.d_tag == DT_DEBUG) debug = at;
    }
    if (!rpath || !debug) break;
    const Elf64_Dyn runpath{.d_tag = DT_RUNPATH, .d_un = {.d_val = *rpath + skip}};
    std::memcpy(elf.data() + *debug, &runpath, sizeof runpath);
    return elf;
  }
  throw std::runtime_error("no DT_RPATH and DT_DEBUG to patch");
}

/// `bytes` with the first `from` replaced by `to` (of the same length); throws when absent.
inline std::string Patched(std::string bytes, const std::string& from, const std::string& to) {
  const size_t at = bytes.find(from);
  if (at == std::string::npos || from.size() != to.size()) throw std::runtime_error("no " + from + " to patch");
  bytes.replace(at, from.size(), to);
  return bytes;
}

/// `elf` with its header's machine field set to `machine`.
inline std::string WithMachine(std::string elf, uint16_t machine) {
  elf[18] = static_cast<char>(machine & 0xff);
  elf[19] = static_cast<char>(machine >> 8);
  return elf;
}

}  // namespace code_fixtures
