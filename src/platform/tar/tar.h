// Tar archives over stream stages, through libarchive.
//
// Writing uses the "pax_restricted" form: a plain USTAR header whenever the
// entry fits, with a PAX extended header added only for what does not (a
// long name or link name, non-ASCII text, a number too large for its octal
// field). The writer holds each entry to the size its header announced: more
// data, or less by the next header or the end, is an error, so a file that
// changes size while it is archived can never yield a silently damaged
// archive.
//
// Reading accepts the tar dialects (USTAR, PAX, GNU) and hands out each
// entry's header and content; names are given as stored in the archive,
// unchecked: deciding where they may be written is the caller's job.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/base/stream.h"

namespace ostrel::tar {

enum class Type { kRegular, kDirectory, kSymlink, kHardlink, kFifo, kCharDevice, kBlockDevice, kOther };

struct Header {
  std::string name;
  Type type = Type::kRegular;
  std::uint32_t mode = 0;  // permission bits with set-id and sticky bits
  std::int64_t size = 0;   // regular files
  std::int64_t mtime = 0;  // seconds since 1970
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string uname;
  std::string gname;
  std::string linkname;  // symbolic and hard links
  std::uint32_t devmajor = 0;
  std::uint32_t devminor = 0;
};

class ArchiveWriter {
 public:
  // `out` must outlive the writer; it is not closed.
  static Result<std::unique_ptr<ArchiveWriter>> Open(Writer& out);
  ~ArchiveWriter();

  Result<void> WriteHeader(const Header& h);
  Result<void> WriteData(Bytes data);
  // Writes the end-of-archive blocks.
  Result<void> Close();

  struct Impl;

 private:
  explicit ArchiveWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ArchiveReader {
 public:
  // `in` must outlive the reader.
  static Result<std::unique_ptr<ArchiveReader>> Open(Reader& in);
  ~ArchiveReader();

  // The next entry's header, or nullopt at the end of the archive.
  Result<std::optional<Header>> Next();
  // The current entry's content; 0 at its end.
  Result<std::size_t> ReadData(MutableBytes buf);

  struct Impl;

 private:
  explicit ArchiveReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::tar
