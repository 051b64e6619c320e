/*
 * Writes and reads tar archives through libarchive, moving bytes to a Writer or from a Reader by
 * callbacks. For writing, call WriteHeader, then WriteData until the entry's announced size is
 * reached, and Close at the end; for reading, call Next, then ReadData until it returns 0. Each
 * Impl is its callback's user data and keeps the stream's own Error, which Failure prefers to
 * libarchive's text. The Writer and Reader are borrowed and must outlive the archive object. Open,
 * WriteHeader and Next switch the thread to a UTF-8 locale while they run.
 */
#include "platform/tar/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>

#include "platform/base/scope.h"

namespace ostrel::tar {
namespace {

mode_t FileType(Type t) {
  switch (t) {
    case Type::kRegular: return AE_IFREG;
    case Type::kDirectory: return AE_IFDIR;
    case Type::kSymlink: return AE_IFLNK;
    case Type::kFifo: return AE_IFIFO;
    case Type::kCharDevice: return AE_IFCHR;
    case Type::kBlockDevice: return AE_IFBLK;
    // A hard link ends up here: tar marks it by its link target, which WriteHeader sets, not by a
    // file type of its own.
    default: return AE_IFREG;
  }
}

// libarchive converts names between the thread's locale charset and the
// UTF-8 of PAX headers. Names are taken and given as the bytes stored on
// disk, so every call runs under a UTF-8 locale: valid UTF-8 passes through
// exactly, anything else is stored as binary.
class Utf8Locale {
 public:
  Utf8Locale() {
    // Built once per process and never freed; uselocale below affects the calling thread alone.
    // Only the character type is set, so number and date formats are those of "C".
    static locale_t utf8 = [] {
      locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
      return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    old_ = ::uselocale(utf8);
  }
  ~Utf8Locale() { ::uselocale(old_); }

 private:
  locale_t old_;
};

std::string ArchiveError(struct archive* a, const char* what) {
  const char* msg = archive_error_string(a);
  return fmt::format("tar: {}: {}", what, msg ? msg : "unknown error");
}

}  // namespace

// ------------------------------------------------------------------ writer

struct ArchiveWriter::Impl {
  struct archive* a = nullptr;
  Writer* out = nullptr;
  std::optional<Error> out_error;
  std::int64_t remaining = 0;  // bytes the current entry still expects
  std::string current;
  bool closed = false;

  ~Impl() {
    // archive_write_free closes an archive that is still open, which can call WriteCb once more;
    // out must therefore still exist. An error at that point reaches nobody, so call Close first.
    if (a) archive_write_free(a);
  }

  static la_ssize_t WriteCb(struct archive* a, void* self, const void* buf, size_t n) {
    auto* impl = static_cast<Impl*>(self);
    auto r = impl->out->Write(Bytes(static_cast<const std::uint8_t*>(buf), n));
    if (!r) {
      impl->out_error = r.error();
      archive_set_error(a, EIO, "%s", r.error().message().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  Error Failure(const char* what) {
    if (out_error) return *out_error;
    return Error(ArchiveError(a, what));
  }

  Result<void> FinishEntry() {
    // With 100 bytes announced and 60 written, 40 remain and this fails. libarchive would
    // otherwise fill the gap with zero bytes and the archive would look complete.
    if (remaining > 0) {
      return Fail(fmt::format("tar: {}: file shrank while it was archived ({} bytes missing)", current, remaining));
    }
    return {};
  }
};

ArchiveWriter::ArchiveWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ArchiveWriter::~ArchiveWriter() = default;

Result<std::unique_ptr<ArchiveWriter>> ArchiveWriter::Open(Writer& out) {
  Utf8Locale locale;
  auto impl = std::make_unique<Impl>();
  impl->out = &out;
  impl->a = archive_write_new();
  if (!impl->a) return Fail("tar: cannot create an archive writer");
  if (archive_write_set_format_pax_restricted(impl->a) != ARCHIVE_OK ||
      archive_write_add_filter_none(impl->a) != ARCHIVE_OK) {
    return Fail(ArchiveError(impl->a, "setting the format"));
  }
  // Large blocks mean few hand-offs to the next stage; the last block is not
  // padded to the full size (readers only need 512-byte records).
  archive_write_set_bytes_per_block(impl->a, 64 * 1024);
  archive_write_set_bytes_in_last_block(impl->a, 1);
  if (archive_write_open2(impl->a, impl.get(), nullptr, &Impl::WriteCb, nullptr, nullptr) != ARCHIVE_OK) {
    return Fail(impl->Failure("open"));
  }
  return std::unique_ptr<ArchiveWriter>(new ArchiveWriter(std::move(impl)));
}

Result<void> ArchiveWriter::WriteHeader(const Header& h) {
  Utf8Locale locale;
  if (auto r = impl_->FinishEntry(); !r) return r;
  struct archive_entry* e = archive_entry_new();
  if (!e) return Fail("tar: out of memory");
  ScopeExit free_entry([e] { archive_entry_free(e); });
  archive_entry_copy_pathname(e, h.name.c_str());
  archive_entry_set_filetype(e, FileType(h.type));
  // Drops file type bits but keeps set-user-ID, set-group-ID and sticky: 0104755 becomes 04755.
  archive_entry_set_perm(e, h.mode & 07777);
  // Only a regular file carries data here; remaining below follows the same rule, so WriteData
  // refuses bytes for the other types.
  archive_entry_set_size(e, h.type == Type::kRegular ? h.size : 0);
  archive_entry_set_mtime(e, h.mtime, 0);
  archive_entry_set_uid(e, h.uid);
  archive_entry_set_gid(e, h.gid);
  if (!h.uname.empty()) archive_entry_copy_uname(e, h.uname.c_str());
  if (!h.gname.empty()) archive_entry_copy_gname(e, h.gname.c_str());
  if (h.type == Type::kSymlink) {
    archive_entry_copy_symlink(e, h.linkname.c_str());
  }
  if (h.type == Type::kHardlink) archive_entry_copy_hardlink(e, h.linkname.c_str());
  if (h.type == Type::kCharDevice || h.type == Type::kBlockDevice) {
    archive_entry_set_rdevmajor(e, h.devmajor);
    archive_entry_set_rdevminor(e, h.devminor);
  }
  int rc = archive_write_header(impl_->a, e);
  // libarchive's error codes are negative and grow more severe downwards, so ARCHIVE_WARN passes:
  // the header was written, if with reservations.
  if (rc < ARCHIVE_WARN) return Fail(impl_->Failure("writing a header"));
  impl_->remaining = h.type == Type::kRegular ? h.size : 0;
  impl_->current = h.name;
  return {};
}

Result<void> ArchiveWriter::WriteData(Bytes data) {
  if (static_cast<std::int64_t>(data.size()) > impl_->remaining) {
    return Fail(fmt::format("tar: {}: file grew while it was archived", impl_->current));
  }
  std::size_t off = 0;
  while (off < data.size()) {
    la_ssize_t n = archive_write_data(impl_->a, data.data() + off, data.size() - off);
    // Zero counts as a failure too, as the loop would make no progress.
    if (n <= 0) return Fail(impl_->Failure("writing data"));
    off += static_cast<std::size_t>(n);
  }
  impl_->remaining -= static_cast<std::int64_t>(data.size());
  return {};
}

Result<void> ArchiveWriter::Close() {
  if (impl_->closed) return {};
  // Set before the steps that can fail, so a second Close does nothing and returns success even
  // after a failed one; the first result is the one to check.
  impl_->closed = true;
  if (auto r = impl_->FinishEntry(); !r) return r;
  // Writes the end-of-archive records and flushes the last block, so an output error may first
  // show here.
  if (archive_write_close(impl_->a) != ARCHIVE_OK) return Fail(impl_->Failure("closing"));
  return {};
}

// ------------------------------------------------------------------ reader

struct ArchiveReader::Impl {
  struct archive* a = nullptr;
  Reader* in = nullptr;
  // Reused for each read; libarchive works on these bytes directly until it asks for more.
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(256 * 1024);
  std::optional<Error> in_error;

  ~Impl() {
    if (a) archive_read_free(a);
  }

  static la_ssize_t ReadCb(struct archive* a, void* self, const void** out) {
    auto* impl = static_cast<Impl*>(self);
    auto n = impl->in->Read(impl->buf);
    if (!n) {
      impl->in_error = n.error();
      archive_set_error(a, EIO, "%s", n.error().message().c_str());
      return -1;
    }
    *out = impl->buf.data();
    return static_cast<la_ssize_t>(*n);
  }

  Error Failure(const char* what) {
    if (in_error) return *in_error;
    return Error(ArchiveError(a, what));
  }
};

ArchiveReader::ArchiveReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ArchiveReader::~ArchiveReader() = default;

Result<std::unique_ptr<ArchiveReader>> ArchiveReader::Open(Reader& in) {
  Utf8Locale locale;
  auto impl = std::make_unique<Impl>();
  impl->in = &in;
  impl->a = archive_read_new();
  if (!impl->a) return Fail("tar: cannot create an archive reader");
  archive_read_support_format_tar(impl->a);
  // No decompression filter is enabled, so a compressed tar must be unpacked before it gets here.
  archive_read_support_filter_none(impl->a);
  if (archive_read_open(impl->a, impl.get(), nullptr, &Impl::ReadCb, nullptr) != ARCHIVE_OK) {
    return Fail(impl->Failure("open"));
  }
  return std::unique_ptr<ArchiveReader>(new ArchiveReader(std::move(impl)));
}

Result<std::optional<Header>> ArchiveReader::Next() {
  Utf8Locale locale;
  struct archive_entry* e = nullptr;
  // Skips whatever data of the previous entry was not read. The entry belongs to the archive and
  // is reused by the next call, so its strings are copied into the Header.
  int rc = archive_read_next_header(impl_->a, &e);
  if (rc == ARCHIVE_EOF) return std::optional<Header>();
  if (rc < ARCHIVE_WARN) return Fail(impl_->Failure("reading a header"));
  Header h;
  const char* name = archive_entry_pathname(e);
  // The locale form is null when the name cannot be converted; the UTF-8 form is then tried, and
  // an empty name is the last resort.
  if (!name) name = archive_entry_pathname_utf8(e);
  h.name = name ? name : "";
  const char* hard = archive_entry_hardlink(e);
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: h.type = Type::kRegular; break;
    case AE_IFDIR: h.type = Type::kDirectory; break;
    case AE_IFLNK: h.type = Type::kSymlink; break;
    case AE_IFIFO: h.type = Type::kFifo; break;
    case AE_IFCHR: h.type = Type::kCharDevice; break;
    case AE_IFBLK: h.type = Type::kBlockDevice; break;
    default: h.type = Type::kOther; break;
  }
  if (hard) {
    // Overrides the type from the switch, since a hard link is recognised by its target and not by
    // a file type.
    h.type = Type::kHardlink;
    h.linkname = hard;
  }
  if (h.type == Type::kSymlink) {
    const char* target = archive_entry_symlink(e);
    if (!target) target = archive_entry_symlink_utf8(e);
    h.linkname = target ? target : "";
  }
  h.mode = archive_entry_perm(e) & 07777;
  h.size = archive_entry_size(e);
  h.mtime = archive_entry_mtime_is_set(e) ? archive_entry_mtime(e) : 0;
  h.uid = archive_entry_uid(e);
  h.gid = archive_entry_gid(e);
  if (const char* u = archive_entry_uname(e)) h.uname = u;
  if (const char* g = archive_entry_gname(e)) h.gname = g;
  return std::optional<Header>(std::move(h));
}

Result<std::size_t> ArchiveReader::ReadData(MutableBytes buf) {
  // Gives 0 at the end of the entry. Gaps in sparse files come back as zero bytes.
  la_ssize_t n = archive_read_data(impl_->a, buf.data(), buf.size());
  if (n < 0) return Fail(impl_->Failure("reading data"));
  return static_cast<std::size_t>(n);
}

}  // namespace ostrel::tar
