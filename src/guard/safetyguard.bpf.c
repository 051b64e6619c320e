// SPDX-License-Identifier: GPL-2.0
// The kernel half of the deletion guard: three BPF LSM programs on the hooks
// that run before an unlink, an rmdir and a rename. Each builds the absolute
// path of the object concerned, looks it up in the longest-prefix-match table
// of protected paths that the companion fills, and on a match reports the
// decision through the ring buffer and refuses (block mode) or allows
// (monitor mode) the operation. Every limit fails open.
//
// Only the kernel fields read are declared here; CO-RE relocates them against
// the running kernel's BTF, so no generated vmlinux.h is needed.

typedef unsigned char __u8;
typedef unsigned int __u32;
typedef unsigned long long __u64;
typedef int __s32;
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

struct dentry {
  struct dentry *d_parent;
  struct qstr d_name;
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

#define SG_PATH_MAX 256
#define SG_MAX_STEPS 24
#define SG_MAX_NAME 96
#define SG_EPERM 1

#define SG_OP_UNLINK 1
#define SG_OP_RMDIR 2
#define SG_OP_RENAME 3

#define SG_DECISION_DENY 2
#define SG_DECISION_OBSERVED 3

struct path_lpm_key {
  __u32 prefixlen;
  __u8 data[SG_PATH_MAX];
};

// Per-CPU working memory. The walk keeps its state here rather than in
// registers: values read back from a map are unknown to the verifier, so the
// states of successive steps prune instead of multiplying.
struct scratch {
  char buf[2 * SG_PATH_MAX];  // path assembled backwards, ending at index 255
  struct path_lpm_key key;
  __u32 pos;                  // write position in buf
  __u32 pad;
  __u64 dentry;               // current dentry
  __u64 mnt;                  // current mount record
  __u64 root;                 // root dentry of the current mount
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

char LICENSE[] SEC("license") = "GPL";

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

// The absolute path of `target` from the root of the mount tree, written
// backwards into buf; false when a limit was hit.
static __always_inline int build_path(struct scratch *s, const struct path *dir, struct dentry *target) {
  struct vfsmount *vfs = BPF_CORE_READ(dir, mnt);
  if (!vfs) return 0;
  s->mnt = (__u64)((char *)vfs - bpf_core_field_offset(struct mount, mnt));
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

static __always_inline int current_mode_block(void) {
  __u32 zero = 0;
  __u32 *mode = bpf_map_lookup_elem(&sg_config, &zero);
  return mode && *mode == 1;
}

static __always_inline int decide(const struct path *dir, struct dentry *dentry, __u32 op) {
  __u32 zero = 0;
  struct scratch *s = bpf_map_lookup_elem(&scratch_map, &zero);
  if (!s) return 0;
  if (!build_path(s, dir, dentry)) return 0;
  __u32 pos = s->pos & (SG_PATH_MAX - 1);
  __u32 len = SG_PATH_MAX - 1 - pos;
  if (len > SG_PATH_MAX - 3) return 0;
  if (bpf_probe_read_kernel(s->key.data, SG_PATH_MAX, &s->buf[pos]) != 0) return 0;
  len &= SG_PATH_MAX - 1;
  s->key.data[len] = '/';
  s->key.data[(len + 1) & (SG_PATH_MAX - 1)] = 0;
  s->key.prefixlen = (len + 1) * 8;
  if (!bpf_map_lookup_elem(&protected_paths, &s->key)) return 0;
  if (len != 0) s->key.data[len] = 0;

  int block = current_mode_block();
  struct event *e = bpf_ringbuf_reserve(&events, sizeof(struct event), 0);
  if (e) {
    e->pid = bpf_get_current_pid_tgid() >> 32;
    e->uid = (__u32)bpf_get_current_uid_gid();
    e->op = op;
    e->decision = block ? SG_DECISION_DENY : SG_DECISION_OBSERVED;
    bpf_probe_read_kernel_str(e->path, sizeof(e->path), s->key.data);
    bpf_ringbuf_submit(e, 0);
  }
  return block ? -SG_EPERM : 0;
}

SEC("lsm/path_unlink")
int BPF_PROG(sg_path_unlink, const struct path *dir, struct dentry *dentry) {
  return decide(dir, dentry, SG_OP_UNLINK);
}

SEC("lsm/path_rmdir")
int BPF_PROG(sg_path_rmdir, const struct path *dir, struct dentry *dentry) {
  return decide(dir, dentry, SG_OP_RMDIR);
}

SEC("lsm/path_rename")
int BPF_PROG(sg_path_rename, const struct path *old_dir, struct dentry *old_dentry) {
  return decide(old_dir, old_dentry, SG_OP_RENAME);
}
