// SPDX-License-Identifier: GPL-2.0
// The kernel half of the deletion guard: BPF LSM programs on the hooks that
// run before an unlink, an rmdir, a rename, a hard link and a truncation
// (truncate, ftruncate, an open with O_TRUNC; kernels from 6.2 on route the
// last two through file_truncate, older ones through path_truncate). Each one decides whether the
// object concerned lies under a protected root and, on a match, reports the
// decision through the ring buffer and refuses (block mode) or allows
// (monitor mode) the operation. Every limit fails open.
//
// A protected root is recognised two ways. By what it is: the companion
// stores the device and inode of every root (and of each of its ancestors)
// in `protected_roots`, and the program walks the dentry parents of the
// object, within its file system and then across the mount it sits on, until
// one of them is a root; a bind mount, another mount namespace or a renamed
// parent directory reaches the same inodes. By its text: the absolute path as
// seen through the caller's mount tree, looked up in the longest-prefix-match
// table `protected_paths` (a root that did not exist when the policy came).
// A rename is also refused for a directory whose path is the text of a
// directory above a protected path (`ancestor_paths`), and a truncation for a
// file of the tree that had another name when the policy came
// (`linked_files`, by device and inode).
//
// Only the kernel fields read are declared here; CO-RE relocates them against
// the running kernel's BTF, so no generated vmlinux.h is needed.

typedef unsigned char __u8;
typedef unsigned short __u16;
typedef unsigned int __u32;
typedef unsigned long long __u64;
typedef int __s32;
typedef long long __s64;
typedef __u32 u32;
typedef __u64 u64;

#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_tracing.h>

struct qstr {
  union {
    struct {
      u32 hash;
      u32 len;
    };
    u64 hash_len;
  };
  const unsigned char *name;
} __attribute__((preserve_access_index));

struct super_block {
  __u32 s_dev;
} __attribute__((preserve_access_index));

struct inode {
  __u16 i_mode;
  unsigned long i_ino;
  __s64 i_size;
} __attribute__((preserve_access_index));

struct dentry {
  struct dentry *d_parent;
  struct qstr d_name;
  struct inode *d_inode;
  struct super_block *d_sb;
} __attribute__((preserve_access_index));

struct vfsmount {
  struct dentry *mnt_root;
} __attribute__((preserve_access_index));

struct path {
  struct vfsmount *mnt;
  struct dentry *dentry;
} __attribute__((preserve_access_index));

struct mount {
  struct mount *mnt_parent;
  struct dentry *mnt_mountpoint;
  struct vfsmount mnt;
} __attribute__((preserve_access_index));

struct file {
  struct path f_path;
  struct inode *f_inode;
  unsigned int f_flags;
  unsigned int f_mode;
} __attribute__((preserve_access_index));

#define SG_PATH_MAX 256
#define SG_MAX_STEPS 24
#define SG_ID_STEPS 40
#define SG_MAX_NAME 96
#define SG_EPERM 1

#define SG_OP_UNLINK 1
#define SG_OP_RMDIR 2
#define SG_OP_RENAME 3
#define SG_OP_TRUNCATE 4
#define SG_OP_LINK 5

#define SG_DECISION_DENY 2
#define SG_DECISION_OBSERVED 3

#define SG_ROOT 1      // protected_roots value: a protected root
#define SG_ANCESTOR 2  // protected_roots value: a directory above one

#define SG_WHOLE_TREE 1  // protected(): a directory above a root counts too
#define SG_BY_INODE 2    // protected(): so does a file of linked_files

#define SG_O_TRUNC 01000
#define SG_FMODE_CREATED 0x100000
#define SG_S_IFMT 0170000
#define SG_S_IFREG 0100000

struct path_lpm_key {
  __u32 prefixlen;
  __u8 data[SG_PATH_MAX];
};

// What a protected root is: the device number as the kernel writes it
// (major << 20 | minor) and the inode number.
struct root_key {
  __u32 dev;
  __u32 pad;
  __u64 ino;
};

// A set of identities (device and inode) with a one-byte value each.
#define SG_IDENTITY_MAP(name)                  \
  struct {                                     \
    __uint(type, BPF_MAP_TYPE_HASH);           \
    __type(key, struct root_key);              \
    __type(value, __u8);                       \
    __uint(max_entries, 4096);                 \
    __uint(map_flags, BPF_F_NO_PREALLOC);      \
  } name SEC(".maps")

// Per-CPU working memory. The walks keep their state here rather than in
// registers: values read back from a map are unknown to the verifier, so the
// states of successive steps prune instead of multiplying.
struct scratch {
  char buf[2 * SG_PATH_MAX];  // path assembled backwards, ending at index 255
  struct path_lpm_key key;
  __u32 pos;                  // write position in buf
  __u32 built;                // key holds the whole path of the last match
  __u64 dentry;               // current dentry
  __u64 mnt;                  // current mount record
  __u64 root;                 // root dentry of the current mount
  struct root_key id;
};

struct event {
  __u32 pid;
  __u32 uid;
  __u32 op;
  __u32 decision;
  char path[SG_PATH_MAX];
};

struct {
  __uint(type, BPF_MAP_TYPE_LPM_TRIE);
  __type(key, struct path_lpm_key);
  __type(value, __u8);
  __uint(max_entries, 64);
  __uint(map_flags, BPF_F_NO_PREALLOC);
} protected_paths SEC(".maps");

SG_IDENTITY_MAP(protected_roots);

// Every directory above a protected path, by its text ("/srv/", "/srv/a/"
// for /srv/a/b), with its own prefix length as the value: an entry matches a
// directory exactly when the longest prefix found is the whole key. Renaming
// such a directory would carry the protected path away, even where the root
// has no identity entry (it does not exist yet, or cannot be resolved).
struct {
  __uint(type, BPF_MAP_TYPE_LPM_TRIE);
  __type(key, struct path_lpm_key);
  __type(value, __u32);
  __uint(max_entries, 1024);
  __uint(map_flags, BPF_F_NO_PREALLOC);
} ancestor_paths SEC(".maps");

// Files of a protected tree that had another name (possibly outside the
// tree) when the policy came, by device and inode: truncating them is
// refused through whichever name.
SG_IDENTITY_MAP(linked_files);

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __type(key, __u32);
  __type(value, __u32);
  __uint(max_entries, 1);
} sg_config SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 20);
} events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __type(key, __u32);
  __type(value, struct scratch);
  __uint(max_entries, 1);
} scratch_map SEC(".maps");

// An open with O_TRUNC observed in monitor mode, by calling thread: kernels
// that also run the truncate hook for it report it once.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __type(key, __u64);
  __type(value, __u64);
  __uint(max_entries, 1024);
} observed_opens SEC(".maps");

char LICENSE[] SEC("license") = "GPL";

// The identity of `d` into the scratch id; false for a negative dentry.
static __always_inline int identity(struct scratch *s, struct dentry *d) {
  struct inode *inode = BPF_CORE_READ(d, d_inode);
  if (!inode) return 0;
  s->id.dev = BPF_CORE_READ(d, d_sb, s_dev);
  s->id.pad = 0;
  s->id.ino = BPF_CORE_READ(inode, i_ino);
  return 1;
}

// The value of `d` in the identity map `roots` (0 when it is none, or
// negative).
static __always_inline __u8 identity_value(void *roots, struct scratch *s, struct dentry *d) {
  if (!identity(s, d)) return 0;
  __u8 *v = bpf_map_lookup_elem(roots, &s->id);
  return v ? *v : 0;
}

// The protected_roots value of `d` (0 when it is none, or negative).
static __always_inline __u8 root_value(struct scratch *s, struct dentry *d) {
  return identity_value(&protected_roots, s, d);
}

// Whether `d` is a file of linked_files.
static __always_inline int linked_file(struct scratch *s, struct dentry *d) {
  return identity(s, d) && bpf_map_lookup_elem(&linked_files, &s->id) != 0;
}

// Whether the scratch key (a path with its trailing "/") is exactly one of
// ancestor_paths.
static __always_inline int ancestor_text(struct scratch *s) {
  __u32 *len = bpf_map_lookup_elem(&ancestor_paths, &s->key);
  return len && *len == s->key.prefixlen;
}

// 1 when the current dentry is a root of the identity map `roots`, 0 to go
// on, -1 at the top. Goes up the file system's own parents first, past the
// root of the mount (a bind mount shows only part of the file system), then
// from the file system's root to the place its mount is attached.
static __always_inline int id_step(void *roots, struct scratch *s) {
  struct dentry *d = (struct dentry *)s->dentry;
  if (identity_value(roots, s, d) == SG_ROOT) return 1;
  struct dentry *parent = BPF_CORE_READ(d, d_parent);
  if (parent && parent != d) {
    s->dentry = (__u64)parent;
    return 0;
  }
  struct mount *m = (struct mount *)s->mnt;
  struct mount *up = BPF_CORE_READ(m, mnt_parent);
  if (!up || up == m) return -1;
  s->dentry = (__u64)BPF_CORE_READ(m, mnt_mountpoint);
  s->mnt = (__u64)up;
  return 0;
}

static __always_inline struct mount *real_mount(struct vfsmount *vfs) {
  return (struct mount *)((char *)vfs - bpf_core_field_offset(struct mount, mnt));
}

// Whether `target` is a root of the identity map `roots` or lies below one.
static __always_inline int below_identity(void *roots, struct scratch *s, struct vfsmount *vfs, struct dentry *target) {
  s->mnt = (__u64)real_mount(vfs);
  bpf_probe_read_kernel(&s->dentry, sizeof(s->dentry), &target);
  for (int i = 0; i < SG_ID_STEPS; i++) {
    int r = id_step(roots, s);
    if (r > 0) return 1;
    if (r < 0) return 0;
  }
  return 0;
}

// Whether `target` is a protected root or lies below one.
static __always_inline int below_root(struct scratch *s, struct vfsmount *vfs, struct dentry *target) {
  return below_identity(&protected_roots, s, vfs, target);
}

// 1 when the walk reached the root, 0 to go on, -1 to give up.
static __always_inline int walk_step(struct scratch *s) {
  struct dentry *d = (struct dentry *)s->dentry;
  struct mount *m = (struct mount *)s->mnt;
  if (s->dentry == s->root) {
    struct mount *parent = BPF_CORE_READ(m, mnt_parent);
    if (!parent || parent == m) return 1;
    s->dentry = (__u64)BPF_CORE_READ(m, mnt_mountpoint);
    s->mnt = (__u64)parent;
    s->root = (__u64)BPF_CORE_READ(parent, mnt.mnt_root);
    return 0;
  }
  struct dentry *parent = BPF_CORE_READ(d, d_parent);
  if (!parent || parent == d) return 1;
  __u32 len = BPF_CORE_READ(d, d_name.len);
  const unsigned char *name = BPF_CORE_READ(d, d_name.name);
  __u32 pos = s->pos;
  if (len == 0 || len > SG_MAX_NAME || pos > SG_PATH_MAX - 1 || len >= pos) return -1;
  // The masks restate bounds already checked, in a form the verifier keeps.
  pos = (pos - len) & (SG_PATH_MAX - 1);
  len &= 0x7f;
  if (pos < 1) return -1;
  if (bpf_probe_read_kernel(&s->buf[pos], len, name) != 0) return -1;
  pos = (pos - 1) & (SG_PATH_MAX - 1);
  s->buf[pos] = '/';
  s->pos = pos;
  s->dentry = (__u64)parent;
  return 0;
}

// The absolute path of `target` from the root of the caller's mount tree,
// written backwards into buf; false when a limit was hit.
static __always_inline int build_path(struct scratch *s, struct vfsmount *vfs, struct dentry *target) {
  s->mnt = (__u64)real_mount(vfs);
  s->root = (__u64)BPF_CORE_READ(vfs, mnt_root);
  s->buf[SG_PATH_MAX - 1] = 0;
  s->pos = SG_PATH_MAX - 1;
  bpf_probe_read_kernel(&s->dentry, sizeof(s->dentry), &target);
  for (int i = 0; i < SG_MAX_STEPS; i++) {
    int r = walk_step(s);
    if (r > 0) return 1;
    if (r < 0) return 0;
  }
  return 0;
}

// Builds the path of `target` into the scratch key, with a trailing "/" so
// that prefixes match on component boundaries; its length, or -1.
static __always_inline int path_key(struct scratch *s, struct vfsmount *vfs, struct dentry *target) {
  if (!build_path(s, vfs, target)) return -1;
  __u32 pos = s->pos & (SG_PATH_MAX - 1);
  __u32 len = SG_PATH_MAX - 1 - pos;
  if (len > SG_PATH_MAX - 3) return -1;
  if (bpf_probe_read_kernel(s->key.data, SG_PATH_MAX, &s->buf[pos]) != 0) return -1;
  len &= SG_PATH_MAX - 1;
  s->key.data[len] = '/';
  s->key.data[(len + 1) & (SG_PATH_MAX - 1)] = 0;
  s->key.prefixlen = (len + 1) * 8;
  return len;
}

// Turns the scratch key, as path_key left it (`len` its result), into the
// text an event reports: the path without its trailing "/", or the last name
// of `target` when the path could not be built.
static __always_inline void report_text(struct scratch *s, struct dentry *target, int len) {
  if (len > 0) {
    s->key.data[len & (SG_PATH_MAX - 1)] = 0;
  } else if (len < 0) {
    const unsigned char *name = BPF_CORE_READ(target, d_name.name);
    bpf_probe_read_kernel_str(s->key.data, SG_MAX_NAME + 1, name);
  }
}

// Whether `target` (seen through `vfs`) is protected; on a match the scratch
// key holds its path for the report, or its last name when the path could
// not be built. With SG_WHOLE_TREE in `flags`, a directory above a protected
// root counts too, by identity or by text (moving it would carry the root
// away); with SG_BY_INODE, so does a file of linked_files.
static __always_inline int protected(struct scratch *s, struct vfsmount *vfs, struct dentry *target, int flags) {
  if (!vfs || !target) return 0;
  int hit = (flags & SG_WHOLE_TREE) && root_value(s, target) != 0;
  if (!hit && (flags & SG_BY_INODE)) hit = linked_file(s, target);
  if (!hit) hit = below_root(s, vfs, target);
  int len = path_key(s, vfs, target);
  if (!hit && len >= 0) hit = bpf_map_lookup_elem(&protected_paths, &s->key) != 0;
  if (!hit && len > 0 && (flags & SG_WHOLE_TREE)) hit = ancestor_text(s);
  if (!hit) return 0;
  report_text(s, target, len);
  return 1;
}

static __always_inline int current_mode_block(void) {
  __u32 zero = 0;
  __u32 *mode = bpf_map_lookup_elem(&sg_config, &zero);
  return mode && *mode == 1;
}

// What an LSM program hands back: -EPERM or 0, each a constant on its own
// branch. Newer verifiers check that R0 is provably within [-4095, 0] at
// exit; a value computed from the flag (its negation) is unknown to them, so
// the barrier keeps the compiler from deriving one.
static __always_inline int verdict(int deny) {
  barrier_var(deny);
  if (deny) return -SG_EPERM;
  return 0;
}

// Sends one decision on the text held in the scratch key to the ring buffer
// (dropped when the buffer is full).
static __always_inline void emit(struct scratch *s, __u32 op, __u32 decision) {
  struct event *e = bpf_ringbuf_reserve(&events, sizeof(struct event), 0);
  if (!e) return;
  e->pid = bpf_get_current_pid_tgid() >> 32;
  e->uid = (__u32)bpf_get_current_uid_gid();
  e->op = op;
  e->decision = decision;
  bpf_probe_read_kernel_str(e->path, sizeof(e->path), s->key.data);
  bpf_ringbuf_submit(e, 0);
}

// Reports the match held in the scratch key and returns the decision.
static __always_inline int report(struct scratch *s, __u32 op) {
  int block = current_mode_block();
  emit(s, op, block ? SG_DECISION_DENY : SG_DECISION_OBSERVED);
  return verdict(block);
}

static __always_inline struct scratch *get_scratch(void) {
  __u32 zero = 0;
  return bpf_map_lookup_elem(&scratch_map, &zero);
}

static __always_inline int decide_as(const struct path *dir, struct dentry *dentry, __u32 op, int flags) {
  struct scratch *s = get_scratch();
  if (!s) return 0;
  if (!protected(s, BPF_CORE_READ(dir, mnt), dentry, flags)) return 0;
  return report(s, op);
}

static __always_inline int decide(const struct path *dir, struct dentry *dentry, __u32 op) {
  return decide_as(dir, dentry, op, 0);
}

// A truncation can only destroy a regular file with some content.
static __always_inline int has_content(struct inode *inode) {
  if (!inode) return 0;
  __u16 mode = BPF_CORE_READ(inode, i_mode);
  return (mode & SG_S_IFMT) == SG_S_IFREG && BPF_CORE_READ(inode, i_size) > 0;
}

SEC("lsm/path_unlink")
int BPF_PROG(sg_path_unlink, const struct path *dir, struct dentry *dentry) {
  return decide(dir, dentry, SG_OP_UNLINK);
}

SEC("lsm/path_rmdir")
int BPF_PROG(sg_path_rmdir, const struct path *dir, struct dentry *dentry) {
  return decide(dir, dentry, SG_OP_RMDIR);
}

// Both ends of a rename: the source moves away, and a destination that exists
// is replaced (or, with RENAME_EXCHANGE, moved to the source's place). A
// directory above a protected root may not move either.
SEC("lsm/path_rename")
int BPF_PROG(sg_path_rename, const struct path *old_dir, struct dentry *old_dentry, const struct path *new_dir,
             struct dentry *new_dentry) {
  struct scratch *s = get_scratch();
  if (!s) return 0;
  if (protected(s, BPF_CORE_READ(old_dir, mnt), old_dentry, SG_WHOLE_TREE)) return report(s, SG_OP_RENAME);
  if (!BPF_CORE_READ(new_dentry, d_inode)) return 0;
  if (protected(s, BPF_CORE_READ(new_dir, mnt), new_dentry, SG_WHOLE_TREE)) return report(s, SG_OP_RENAME);
  return 0;
}

// A second name outside the protected tree would let the file be truncated
// through it; links within the tree stay allowed.
SEC("lsm/path_link")
int BPF_PROG(sg_path_link, struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry) {
  struct scratch *s = get_scratch();
  if (!s) return 0;
  struct vfsmount *vfs = BPF_CORE_READ(new_dir, mnt);
  struct dentry *into = BPF_CORE_READ(new_dir, dentry);
  if (!vfs || !into) return 0;
  if (below_root(s, vfs, into)) return 0;
  if (!protected(s, vfs, old_dentry, 0)) return 0;
  return report(s, SG_OP_LINK);
}

// A truncation of `path`, whichever hook the kernel runs for it.
static __always_inline int truncation(const struct path *path) {
  struct dentry *dentry = BPF_CORE_READ(path, dentry);
  struct inode *inode = BPF_CORE_READ(dentry, d_inode);
  if (!has_content(inode)) return 0;
  __u64 task = bpf_get_current_pid_tgid();
  __u64 *seen = bpf_map_lookup_elem(&observed_opens, &task);
  if (seen) {
    __u64 was = *seen;
    bpf_map_delete_elem(&observed_opens, &task);
    if (was == (__u64)inode) return 0;  // reported by the open, allowed (monitor mode)
  }
  return decide_as(path, dentry, SG_OP_TRUNCATE, SG_BY_INODE);
}

// truncate(2); on kernels before 6.2 also ftruncate(2) and an open with O_TRUNC.
SEC("lsm/path_truncate")
int BPF_PROG(sg_path_truncate, const struct path *path) {
  return truncation(path);
}

// From 6.2 on, ftruncate(2) and an open with O_TRUNC. Older kernels have no
// such hook: the loader leaves this program out there.
SEC("lsm/file_truncate")
int BPF_PROG(sg_file_truncate, struct file *file) {
  return truncation(&file->f_path);
}

// An open with O_TRUNC of a file that existed, whichever hook later
// truncates it.
SEC("lsm/file_open")
int BPF_PROG(sg_file_open, struct file *file) {
  if (!(BPF_CORE_READ(file, f_flags) & SG_O_TRUNC)) return 0;
  if (BPF_CORE_READ(file, f_mode) & SG_FMODE_CREATED) return 0;
  struct inode *inode = BPF_CORE_READ(file, f_inode);
  if (!has_content(inode)) return 0;
  struct scratch *s = get_scratch();
  if (!s) return 0;
  if (!protected(s, BPF_CORE_READ(file, f_path.mnt), BPF_CORE_READ(file, f_path.dentry), SG_BY_INODE)) return 0;
  int decision = report(s, SG_OP_TRUNCATE);
  if (decision == 0) {
    __u64 task = bpf_get_current_pid_tgid();
    __u64 which = (__u64)inode;
    bpf_map_update_elem(&observed_opens, &task, &which, BPF_ANY);
  }
  return decision;
}

// ---------------------------------------------------------------------------
// Sealed trees: folders that only ever receive new files. Below a sealed
// root, a regular file with content can no longer be opened for writing,
// written, mapped shared and writable, truncated, renamed, unlinked or given
// a second name outside the tree, and a directory can be neither removed nor
// renamed. A file that was created by an
// open for writing, or found empty by it, stays writable through that open
// until it is closed; once it has content, every later open finds it sealed.
//
// Seals refuse whatever the mode (the mode governs the protected paths) and
// are known by identity only: `sealed_roots` holds the device and inode of
// each sealed root and of the directories above it, as `protected_roots`
// does, and the same walk looks them up. `seal_state` holds the number of
// sealed roots, so that while there is none each program returns after one
// array lookup. These programs run after the protected-path programs of the
// same hooks, which answer first.

#define SG_OP_OPEN_WRITE 16
#define SG_OP_WRITE 17
#define SG_OP_MMAP_WRITE 18

#define SG_MAY_WRITE 0x2
#define SG_FMODE_WRITE 0x2
#define SG_PROT_WRITE 0x2
#define SG_MAP_SHARED 0x1
#define SG_S_IFDIR 0040000

SG_IDENTITY_MAP(sealed_roots);

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __type(key, __u32);
  __type(value, __u32);
  __uint(max_entries, 1);
} seal_state SEC(".maps");

// The open files that may write below a sealed root (opened for writing a
// file that was new or empty), by the address of their struct file; an entry
// goes when its file is freed, that is at its last close.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, __u64);
  __type(value, __u8);
  __uint(max_entries, 65536);
  __uint(map_flags, BPF_F_NO_PREALLOC);
} seal_writers SEC(".maps");

static __always_inline int seals_set(void) {
  __u32 zero = 0;
  __u32 *n = bpf_map_lookup_elem(&seal_state, &zero);
  return n && *n != 0;
}

// Whether `target` is a sealed root or lies below one; with `whole_tree`, a
// directory above a sealed root counts too (moving it carries the seal away).
static __always_inline int sealed(struct scratch *s, struct vfsmount *vfs, struct dentry *target, int whole_tree) {
  if (!vfs || !target) return 0;
  if (whole_tree && identity_value(&sealed_roots, s, target) != 0) return 1;
  return below_identity(&sealed_roots, s, vfs, target);
}

// Reports a refusal in a sealed tree: the path of `target`, or its last name
// when the path cannot be built.
static __always_inline void seal_report(struct scratch *s, struct vfsmount *vfs, struct dentry *target, __u32 op) {
  report_text(s, target, path_key(s, vfs, target));
  emit(s, op, SG_DECISION_DENY);
}

static __always_inline int is_dir(struct inode *inode) {
  return inode && (BPF_CORE_READ(inode, i_mode) & SG_S_IFMT) == SG_S_IFDIR;
}

// What a seal keeps: a directory, or a regular file with content.
static __always_inline int kept(struct dentry *d) {
  struct inode *inode = BPF_CORE_READ(d, d_inode);
  return is_dir(inode) || has_content(inode);
}

// 1 when `target` (seen through `vfs`) is kept by a seal; the refusal is
// reported.
static __always_inline int seal_refuses(struct vfsmount *vfs, struct dentry *target, int whole_tree, __u32 op) {
  struct scratch *s = get_scratch();
  if (!s) return 0;
  if (!sealed(s, vfs, target, whole_tree)) return 0;
  seal_report(s, vfs, target, op);
  return 1;
}

// 1 when a write of some kind through `file` must be refused: its file has
// content, lies in a sealed tree, and the open was not one that created the
// file or found it empty.
static __always_inline int seal_refuses_write(struct file *file, __u32 op) {
  if (!file || !seals_set()) return 0;
  if (!has_content(BPF_CORE_READ(file, f_inode))) return 0;
  __u64 key = (__u64)file;
  if (bpf_map_lookup_elem(&seal_writers, &key)) return 0;
  return seal_refuses(BPF_CORE_READ(file, f_path.mnt), BPF_CORE_READ(file, f_path.dentry), 0, op);
}

SEC("lsm/path_unlink")
int BPF_PROG(sg_seal_unlink, const struct path *dir, struct dentry *dentry) {
  if (!seals_set() || !has_content(BPF_CORE_READ(dentry, d_inode))) return 0;
  if (seal_refuses(BPF_CORE_READ(dir, mnt), dentry, 0, SG_OP_UNLINK)) return verdict(1);
  return 0;
}

SEC("lsm/path_rmdir")
int BPF_PROG(sg_seal_rmdir, const struct path *dir, struct dentry *dentry) {
  if (!seals_set()) return 0;
  if (seal_refuses(BPF_CORE_READ(dir, mnt), dentry, 0, SG_OP_RMDIR)) return verdict(1);
  return 0;
}

// The source moves away; a destination that exists is replaced (or, with
// RENAME_EXCHANGE, moved). A new file may arrive by rename.
SEC("lsm/path_rename")
int BPF_PROG(sg_seal_rename, const struct path *old_dir, struct dentry *old_dentry, const struct path *new_dir,
             struct dentry *new_dentry) {
  if (!seals_set()) return 0;
  if (kept(old_dentry) && seal_refuses(BPF_CORE_READ(old_dir, mnt), old_dentry, 1, SG_OP_RENAME)) return verdict(1);
  if (kept(new_dentry) && seal_refuses(BPF_CORE_READ(new_dir, mnt), new_dentry, 1, SG_OP_RENAME)) return verdict(1);
  return 0;
}

// A second name outside the sealed tree would open the file to writes
// through it; a second name within the tree is sealed as well.
SEC("lsm/path_link")
int BPF_PROG(sg_seal_link, struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry) {
  if (!seals_set() || !has_content(BPF_CORE_READ(old_dentry, d_inode))) return 0;
  struct scratch *s = get_scratch();
  if (!s) return 0;
  struct vfsmount *vfs = BPF_CORE_READ(new_dir, mnt);
  struct dentry *into = BPF_CORE_READ(new_dir, dentry);
  if (!vfs || !into) return 0;
  if (below_identity(&sealed_roots, s, vfs, into)) return 0;
  if (seal_refuses(vfs, old_dentry, 0, SG_OP_LINK)) return verdict(1);
  return 0;
}

// truncate(2); on kernels before 6.2 also ftruncate(2).
SEC("lsm/path_truncate")
int BPF_PROG(sg_seal_truncate, const struct path *path) {
  struct dentry *dentry = BPF_CORE_READ(path, dentry);
  if (!seals_set() || !has_content(BPF_CORE_READ(dentry, d_inode))) return 0;
  if (seal_refuses(BPF_CORE_READ(path, mnt), dentry, 0, SG_OP_TRUNCATE)) return verdict(1);
  return 0;
}

// ftruncate(2) from 6.2 on, through any descriptor, the writer's own too:
// path_truncate cannot tell them apart on older kernels, and the rule is the
// same on all. Loaded only where the kernel has the hook.
SEC("lsm/file_truncate")
int BPF_PROG(sg_seal_file_truncate, struct file *file) {
  if (!seals_set() || !has_content(BPF_CORE_READ(file, f_inode))) return 0;
  if (seal_refuses(BPF_CORE_READ(file, f_path.mnt), BPF_CORE_READ(file, f_path.dentry), 0, SG_OP_TRUNCATE)) {
    return verdict(1);
  }
  return 0;
}

// An open for writing, or with O_TRUNC, of a regular file in a sealed tree:
// refused when the file has content and existed; otherwise the open becomes
// one of the writers.
SEC("lsm/file_open")
int BPF_PROG(sg_seal_open, struct file *file) {
  unsigned int fmode = BPF_CORE_READ(file, f_mode);
  unsigned int trunc = BPF_CORE_READ(file, f_flags) & SG_O_TRUNC;
  if (!(fmode & SG_FMODE_WRITE) && !trunc) return 0;
  if (!seals_set()) return 0;
  struct inode *inode = BPF_CORE_READ(file, f_inode);
  if (!inode || (BPF_CORE_READ(inode, i_mode) & SG_S_IFMT) != SG_S_IFREG) return 0;
  struct scratch *s = get_scratch();
  if (!s) return 0;
  struct vfsmount *vfs = BPF_CORE_READ(file, f_path.mnt);
  struct dentry *dentry = BPF_CORE_READ(file, f_path.dentry);
  if (!sealed(s, vfs, dentry, 0)) return 0;
  // A file this open created is empty too.
  if (BPF_CORE_READ(inode, i_size) <= 0) {
    if (!(fmode & SG_FMODE_WRITE)) return 0;
    __u64 key = (__u64)file;
    __u8 one = 1;
    // A writer that cannot be recorded would be refused halfway through its
    // file: refuse it now instead.
    if (bpf_map_update_elem(&seal_writers, &key, &one, BPF_ANY) != 0) return verdict(1);
    return 0;
  }
  seal_report(s, vfs, dentry, trunc ? SG_OP_TRUNCATE : SG_OP_OPEN_WRITE);
  return verdict(1);
}

// write, pwrite, writev, copy_file_range and splice into the file, and
// fallocate (a punched hole included), through a descriptor opened before
// the seal.
SEC("lsm/file_permission")
int BPF_PROG(sg_seal_permission, struct file *file, int mask) {
  if (!(mask & SG_MAY_WRITE)) return 0;
  if (seal_refuses_write(file, SG_OP_WRITE)) return verdict(1);
  return 0;
}

// A shared writable mapping writes the file without a system call.
SEC("lsm/mmap_file")
int BPF_PROG(sg_seal_mmap, struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags) {
  if (!(prot & SG_PROT_WRITE) || !(flags & SG_MAP_SHARED)) return 0;
  if (seal_refuses_write(file, SG_OP_MMAP_WRITE)) return verdict(1);
  return 0;
}

SEC("lsm/file_free_security")
int BPF_PROG(sg_seal_file_free, struct file *file) {
  __u64 key = (__u64)file;
  bpf_map_delete_elem(&seal_writers, &key);
  return 0;
}
