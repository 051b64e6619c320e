// Whether this host can run the guard's kernel program, decided in one place.
//
// Detect reads a few kernel files afresh on every call (nothing is cached):
// the kernel release, the active LSM list, AppArmor's switch and the presence
// of kernel BTF. Unreadable files are never errors; they just make blocking
// unavailable. The record's methods say whether blocking is available and by
// which mechanism.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::guard {

struct Capability {
  std::string OS;                  // the OS the executable was built for: "linux"
  std::string KernelRelease;       // /proc/sys/kernel/osrelease, trimmed; "" when unreadable
  int KernelMajor = 0;             // first number of the release
  int KernelMinor = 0;             // second number, 0 when absent
  std::vector<std::string> LSMs;   // /sys/kernel/security/lsm split on ","
  bool BPFLSMActive = false;       // "bpf" is one of LSMs
  bool AppArmorEnabled = false;    // "apparmor" is one of LSMs and its module says "Y"
  bool BTFAvailable = false;       // /sys/kernel/btf/vmlinux exists

  bool kernelAtLeast(int major, int minor) const;
  // Linux, the BPF LSM active, BTF present and kernel 5.7 or newer.
  bool EBPFBlockAvailable() const;
  // "ebpf_lsm" when EBPFBlockAvailable, else "none".
  std::string Mechanism() const;
  bool BlockAvailable() const;
};

struct KernelVersion {
  std::string release;
  int major = 0;
  int minor = 0;
};

// The probes read below `root` ("/" on a real host; tests pass a fake tree).
Capability Detect(const std::string& root = "/");
KernelVersion kernelVersion(const std::string& root = "/");
std::vector<std::string> activeLSMs(const std::string& root = "/");
bool apparmorEnabled(const std::string& root = "/");

// "6.8.0-45-generic" -> 6, 8; "5.7-rc1" -> 5, 7; no digits -> 0.
KernelVersion ParseKernelRelease(std::string_view release);

// The catalog text "available" or "missing".
std::string availability(bool flag);
// The detail of the unsupported-host status: "kernel=%s bpf_lsm=%t btf=%t lsm=%s"
// on Linux, else "OS %s: eBPF LSM is Linux-only".
std::string unsupportedHostDetail(const Capability& cap);

// The body of `safety status` and its remediation block, as text (each line
// ends with "\n") and printed to `out`.
std::string FormatSafetyStatus(const Capability& cap);
std::string FormatBPFLSMRemediation(const Capability& cap);
void printSafetyStatus(const Capability& cap, std::FILE* out = stdout);
void printBPFLSMRemediation(const Capability& cap, std::FILE* out = stdout);

}  // namespace ostrel::guard
