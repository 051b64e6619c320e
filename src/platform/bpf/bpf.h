// A thin layer over libbpf for the guard's kernel program: an object loaded
// from an in-memory ELF image (BTF and CO-RE relocations applied against the
// running kernel), its maps, LSM attachments and a ring-buffer reader.
//
// Objects, links and readers own kernel resources and free them on
// destruction; none is thread-safe except that map operations may run while
// another thread polls a ring buffer of the same object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"

struct bpf_object;
struct bpf_link;
struct ring_buffer;

namespace ostrel::bpf {

using ByteSpan = std::span<const std::uint8_t>;

// Lifts the locked-memory limit that older kernels charge map memory to.
Result<void> RemoveMemlockLimit();

// One map of a loaded object, by descriptor. Does not own it.
class Map {
 public:
  Map() = default;
  explicit Map(int fd) : fd_(fd) {}
  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Creates or overwrites one entry.
  Result<void> Update(ByteSpan key, ByteSpan value) const;
  Result<void> Delete(ByteSpan key) const;
  // Every key, each `key_size` bytes long.
  Result<std::vector<std::vector<std::uint8_t>>> Keys(std::size_t key_size) const;

 private:
  int fd_ = -1;
};

// An attachment; detached when destroyed.
class Link {
 public:
  explicit Link(bpf_link* link) : link_(link) {}
  Link(Link&& o) noexcept : link_(o.link_) { o.link_ = nullptr; }
  Link& operator=(Link&&) = delete;
  Link(const Link&) = delete;
  ~Link();

 private:
  bpf_link* link_;
};

// A loaded object: maps created, programs verified and loaded.
class Object {
 public:
  // Parses the ELF image, creates the maps and loads the programs, except
  // LSM programs whose hook the running kernel lacks (see Loaded). Errors
  // carry libbpf's text and errno (EPERM when the kernel refuses).
  // `quiet` keeps libbpf's own warnings (the verifier log) off standard error.
  static Result<std::unique_ptr<Object>> Load(ByteSpan elf, const std::string& name, bool quiet = false);
  ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // The map of that name; an empty Map when there is none.
  Map FindMap(const std::string& name) const;
  bool HasProgram(const std::string& name) const;
  // Whether the named program was loaded: false when it is missing or was
  // left out because the running kernel has no such hook.
  bool Loaded(const std::string& name) const;
  // Attaches the named program to its LSM hook.
  Result<Link> AttachLSM(const std::string& name) const;

 private:
  explicit Object(bpf_object* obj) : obj_(obj) {}
  bpf_object* obj_;
};

// Reads the records of a ring-buffer map; `on_record` runs in the thread that
// polls.
class RingReader {
 public:
  using RecordFn = std::function<void(ByteSpan record)>;
  static Result<std::unique_ptr<RingReader>> Open(const Map& map, RecordFn on_record);
  ~RingReader();
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  // Waits up to `timeout_ms` for records and hands each to the callback.
  Result<void> Poll(int timeout_ms);

 private:
  RingReader() = default;
  static int Trampoline(void* ctx, void* data, std::size_t size);
  ring_buffer* rb_ = nullptr;
  RecordFn on_record_;
};

// The names of the BPF programs loaded in the kernel now, of every process.
Result<std::vector<std::string>> LoadedProgramNames();

// The keys of the first map loaded in the kernel under `name` (of any
// process; the kernel keeps 15 bytes of a name), each `key_size` bytes;
// nullopt when there is none. Needs CAP_SYS_ADMIN.
Result<std::optional<std::vector<std::vector<std::uint8_t>>>> LoadedMapKeys(const std::string& name,
                                                                            std::size_t key_size);

}  // namespace ostrel::bpf
