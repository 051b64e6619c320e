/*
 * Wraps libbpf calls so that kernel failures come back as Result errors with an errno.
 * Object::Load opens the image, switches off programs the kernel has no hook for, then loads the
 * rest; maps, links and ring readers are then obtained from the loaded object. Two free functions
 * instead walk the ids of everything loaded in the kernel, whoever loaded it.
 */
#include "platform/bpf/bpf.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace ostrel::bpf {

namespace {

// libbpf 1.x returns -errno and sets errno; keep whichever is set.
Error LibError(int ret, std::string_view what) {
  int err = ret < 0 ? -ret : errno;
  // An error must not carry errno 0, which would read as success.
  if (err == 0) err = EINVAL;
  return Error::FromErrno(err, what);
}

// libbpf prints its diagnostics through this hook; they are dropped unless
// they are warnings or errors, which go to standard error like every other
// diagnostic of the companion.
int Print(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG || level == LIBBPF_INFO) return 0;
  return std::vfprintf(stderr, format, args);
}

// Leaves out every LSM program whose hook the running kernel does not have
// (hooks come and go between kernel series), so that one object loads on
// all of them. Without the kernel's BTF nothing is left out: the load itself
// then says what is wrong.
void SkipMissingHooks(bpf_object* obj) {
  btf* vmlinux = btf__load_vmlinux_btf();
  if (!vmlinux) return;
  bpf_program* prog = nullptr;
  bpf_object__for_each_program(prog, obj) {
    std::string_view section = bpf_program__section_name(prog);
    if (!section.starts_with("lsm/")) continue;
    // The kernel names each hook's attach function with this prefix: section "lsm/file_open" is
    // looked up as "bpf_lsm_file_open".
    const std::string hook = "bpf_lsm_" + std::string(section.substr(4));
    if (btf__find_by_name_kind(vmlinux, hook.c_str(), BTF_KIND_FUNC) < 0) bpf_program__set_autoload(prog, false);
  }
  btf__free(vmlinux);
}

}  // namespace

Result<void> RemoveMemlockLimit() {
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_MEMLOCK, &unlimited) != 0) return FailErrno(errno, "setrlimit(RLIMIT_MEMLOCK)");
  return {};
}

Result<void> Map::Update(ByteSpan key, ByteSpan value) const {
  // The kernel reads as many bytes as the map was created with and never sees the span lengths, so
  // both spans must be at least that long.
  int ret = bpf_map_update_elem(fd_, key.data(), value.data(), BPF_ANY);
  if (ret != 0) return std::unexpected(LibError(ret, "bpf map update"));
  return {};
}

Result<void> Map::Delete(ByteSpan key) const {
  int ret = bpf_map_delete_elem(fd_, key.data());
  if (ret != 0) return std::unexpected(LibError(ret, "bpf map delete"));
  return {};
}

// Walks the map by asking for the key after prev; a null prev asks for the first. key_size must
// match the map, because the kernel writes a key of the map's own size into next.
Result<std::vector<std::vector<std::uint8_t>>> Map::Keys(std::size_t key_size) const {
  std::vector<std::vector<std::uint8_t>> keys;
  std::vector<std::uint8_t> next(key_size);
  const void* prev = nullptr;
  for (;;) {
    int ret = bpf_map_get_next_key(fd_, prev, next.data());
    if (ret != 0) {
      if (errno == ENOENT || ret == -ENOENT) break;
      return std::unexpected(LibError(ret, "bpf map iterate"));
    }
    keys.push_back(next);
    // Points at the stored copy, leaving next free to be overwritten by the following call.
    prev = keys.back().data();
  }
  return keys;
}

Link::~Link() {
  // Null after a move, so an attachment is released once, by its last holder.
  if (link_) bpf_link__destroy(link_);
}

Result<std::unique_ptr<Object>> Object::Load(ByteSpan elf, const std::string& name, bool quiet) {
  // This setting is global to the process: it also applies to later libbpf calls on other objects,
  // until the next Load changes it.
  libbpf_set_print(quiet ? nullptr : Print);
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = name.c_str());
  bpf_object* obj = bpf_object__open_mem(elf.data(), elf.size(), &opts);
  if (!obj) return std::unexpected(LibError(-errno, "bpf object open"));
  // Has to sit between open and load, since a program's autoload flag can no longer be changed
  // once the object is loaded.
  SkipMissingHooks(obj);
  int ret = bpf_object__load(obj);
  if (ret != 0) {
    Error err = LibError(ret, "bpf object load");
    bpf_object__close(obj);
    return std::unexpected(err);
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Object>(new Object(obj));
}

Object::~Object() { bpf_object__close(obj_); }

Map Object::FindMap(const std::string& name) const {
  bpf_map* map = bpf_object__find_map_by_name(obj_, name.c_str());
  return map ? Map(bpf_map__fd(map)) : Map();
}

bool Object::HasProgram(const std::string& name) const {
  return bpf_object__find_program_by_name(obj_, name.c_str()) != nullptr;
}

bool Object::Loaded(const std::string& name) const {
  bpf_program* prog = bpf_object__find_program_by_name(obj_, name.c_str());
  // The flag can stand for "loaded" because Load either loads every program still marked for it or
  // fails as a whole and returns no Object.
  return prog && bpf_program__autoload(prog);
}

Result<Link> Object::AttachLSM(const std::string& name) const {
  bpf_program* prog = bpf_object__find_program_by_name(obj_, name.c_str());
  if (!prog) return Fail(fmt::format("eBPF program \"{}\" missing", name));
  bpf_link* link = bpf_program__attach_lsm(prog);
  if (!link) return std::unexpected(LibError(-errno, fmt::format("attach {}", name)));
  return Link(link);
}

Result<std::unique_ptr<RingReader>> RingReader::Open(const Map& map, RecordFn on_record) {
  std::unique_ptr<RingReader> r(new RingReader());
  r->on_record_ = std::move(on_record);
  // The reader's own address is the callback context. It lives on the heap and cannot be copied,
  // so the address holds while the unique_ptr is moved around.
  r->rb_ = ring_buffer__new(map.fd(), &RingReader::Trampoline, r.get(), nullptr);
  if (!r->rb_) return std::unexpected(LibError(-errno, "ring buffer open"));
  return r;
}

RingReader::~RingReader() {
  if (rb_) ring_buffer__free(rb_);
}

int RingReader::Trampoline(void* ctx, void* data, std::size_t size) {
  auto* self = static_cast<RingReader*>(ctx);
  self->on_record_(ByteSpan(static_cast<const std::uint8_t*>(data), size));
  // Zero lets libbpf go on to the next record; a negative value would end the poll with an error.
  return 0;
}

Result<void> RingReader::Poll(int timeout_ms) {
  int ret = ring_buffer__poll(rb_, timeout_ms);
  // A signal that interrupts the wait counts as a normal, early return, so success does not mean
  // that a record arrived.
  if (ret < 0 && ret != -EINTR) return std::unexpected(LibError(ret, "ring buffer poll"));
  return {};
}

Result<std::vector<std::string>> LoadedProgramNames() {
  std::vector<std::string> names;
  __u32 id = 0;
  for (;;) {
    // Reads the id and overwrites it with the next higher one, so a later "continue" still moves
    // forward. ENOENT marks the end of the list.
    if (bpf_prog_get_next_id(id, &id) != 0) {
      if (errno == ENOENT) break;
      return FailErrno(errno, "bpf prog next id");
    }
    int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;  // unloaded meanwhile
    bpf_prog_info info{};
    __u32 len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) names.emplace_back(info.name);
    ::close(fd);
  }
  return names;
}

Result<std::optional<std::vector<std::vector<std::uint8_t>>>> LoadedMapKeys(const std::string& name,
                                                                            std::size_t key_size) {
  // Cut the same way as the kernel's stored name, or a long name would never match:
  // "guard_protected_inodes" is looked up as "guard_protected".
  const std::string wanted = name.substr(0, BPF_OBJ_NAME_LEN - 1);
  __u32 id = 0;
  for (;;) {
    if (bpf_map_get_next_id(id, &id) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return FailErrno(errno, "bpf map next id");
    }
    int fd = bpf_map_get_fd_by_id(id);
    if (fd < 0) continue;  // freed meanwhile
    bpf_map_info info{};
    __u32 len = sizeof info;
    // The key size is part of the match, which also meets the precondition of Keys below.
    if (bpf_obj_get_info_by_fd(fd, &info, &len) != 0 || wanted != info.name || info.key_size != key_size) {
      ::close(fd);
      continue;
    }
    // Map does not own the descriptor, so it is closed by hand before either return.
    auto keys = Map(fd).Keys(key_size);
    ::close(fd);
    if (!keys) return std::unexpected(keys.error());
    return std::optional(std::move(*keys));
  }
}

}  // namespace ostrel::bpf
