/*
 * Probes kernel files below a root directory and turns the findings into a verdict and texts for
 * the operator. Detect fills a Capability from the individual probes, and the record's methods
 * derive the verdict from those fields alone, so a hand-filled record works just as well. The
 * formatters build strings from the same record, and the print functions only write them out.
 */
#include "guard/capability.h"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "i18n/i18n.h"
#include "platform/base/strings.h"

namespace ostrel::guard {

namespace {

// Trailing slashes go first, so "/" becomes "" and yields "/proc/...", while "/tmp/x/" yields
// "/tmp/x/proc/...".
std::string Under(const std::string& root, std::string_view path) {
  std::string out = root;
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += path;  // path is absolute
  return out;
}

// Reads to the end of the stream instead of asking for a size, since files in /proc report a size
// of 0. An empty file gives an empty string, not nullopt.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The leading run of decimal digits as a number; 0 when there is none or it
// does not fit.
int LeadingInt(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  int v = 0;
  // An empty run and a number too large for int both set ec, which the return below turns into 0.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, v);
  (void)ptr;
  return ec == std::errc() ? v : 0;
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  for (const auto& s : list) {
    if (s == item) return true;
  }
  return false;
}

std::string Join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

}  // namespace

bool Capability::kernelAtLeast(int major, int minor) const {
  return KernelMajor > major || (KernelMajor == major && KernelMinor >= minor);
}

// An unreadable release parses as 0.0 and so fails the version test, which keeps blocking off when
// the kernel is unknown.
bool Capability::EBPFBlockAvailable() const {
  return OS == "linux" && BPFLSMActive && BTFAvailable && kernelAtLeast(5, 7);
}

std::string Capability::Mechanism() const { return EBPFBlockAvailable() ? "ebpf_lsm" : "none"; }

// Derived from Mechanism so that the two answers cannot disagree.
bool Capability::BlockAvailable() const { return Mechanism() != "none"; }

KernelVersion ParseKernelRelease(std::string_view release) {
  KernelVersion v;
  v.release = std::string(Trim(release));
  // This views v.release, not the argument, so v.release must not change while rest is in use.
  std::string_view rest = v.release;
  // At most three parts: the third keeps any further dots.
  auto dot = rest.find('.');
  // Without a dot, substr takes the whole text and minor stays 0. For "6.8.0-45-generic" the dot
  // is at 1: major is 6, rest becomes "8.0-45-generic" and minor is 8.
  v.major = LeadingInt(rest.substr(0, dot));
  if (dot != std::string_view::npos) {
    rest.remove_prefix(dot + 1);
    v.minor = LeadingInt(rest.substr(0, rest.find('.')));
  }
  return v;
}

KernelVersion kernelVersion(const std::string& root) {
  auto text = ReadSmallFile(Under(root, "/proc/sys/kernel/osrelease"));
  if (!text) return {};
  return ParseKernelRelease(*text);
}

std::vector<std::string> activeLSMs(const std::string& root) {
  auto text = ReadSmallFile(Under(root, "/sys/kernel/security/lsm"));
  if (!text) return {};
  std::string_view list = Trim(*text);
  std::vector<std::string> out;
  // Without this return, an empty file would give a list holding one empty name.
  if (list.empty()) return out;
  // Elements are not trimmed: "bpf " is not "bpf".
  for (std::size_t start = 0;;) {
    auto comma = list.find(',', start);
    // On the last element comma is npos, and substr clamps the huge length to the end.
    // "lockdown,bpf" gives "lockdown" with the comma at 8, then "bpf" from 9.
    out.emplace_back(list.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool apparmorEnabled(const std::string& root) {
  auto text = ReadSmallFile(Under(root, "/sys/module/apparmor/parameters/enabled"));
  return text && Trim(*text) == "Y";
}

Capability Detect(const std::string& root) {
  Capability cap;
  cap.OS = "linux";
  KernelVersion kv = kernelVersion(root);
  cap.KernelRelease = kv.release;
  cap.KernelMajor = kv.major;
  cap.KernelMinor = kv.minor;
  cap.LSMs = activeLSMs(root);
  cap.BPFLSMActive = Contains(cap.LSMs, "bpf");
  // Both sources must agree: the module's switch alone does not show that AppArmor is in the
  // active list.
  cap.AppArmorEnabled = Contains(cap.LSMs, "apparmor") && apparmorEnabled(root);
  struct stat st {};
  // Only existence matters here, so the file is never opened; any stat failure counts as missing.
  cap.BTFAvailable = ::stat(Under(root, "/sys/kernel/btf/vmlinux").c_str(), &st) == 0;
  return cap;
}

std::string availability(bool flag) { return i18n::T(flag ? "safety.available" : "safety.missing"); }

std::string unsupportedHostDetail(const Capability& cap) {
  if (cap.OS == "linux") {
    return fmt::format("kernel={} bpf_lsm={} btf={} lsm={}", cap.KernelRelease, cap.BPFLSMActive,
                       cap.BTFAvailable, Join(cap.LSMs, ","));
  }
  return fmt::format("OS {}: eBPF LSM is Linux-only", cap.OS);
}

std::string FormatBPFLSMRemediation(const Capability& cap) {
  // The kernel's lsm= parameter replaces the whole list, so the active modules are repeated before
  // "bpf"; leaving them out would disable them at the next boot. "lockdown,apparmor" becomes
  // "lsm=lockdown,apparmor,bpf".
  std::vector<std::string> with_bpf = cap.LSMs;
  with_bpf.emplace_back("bpf");
  std::string out = "\n";
  out += i18n::T("safety.remediation_title") + "\n";
  out += "  1. " + i18n::T("safety.remediation_step_current") + "\n";
  out += "     cat /sys/kernel/security/lsm\n";
  out += "  2. " + i18n::T("safety.remediation_step_grub") + "\n";
  out += "     GRUB_CMDLINE_LINUX=\"... lsm=" + Join(with_bpf, ",") + "\"\n";
  out += "  3. sudo update-grub\n";
  out += "  4. sudo reboot\n";
  out += "\n";
  out += i18n::T("safety.remediation_note") + "\n";
  if (cap.AppArmorEnabled) out += i18n::T("safety.apparmor_note") + "\n";
  return out;
}

// The kernel, LSM and BTF lines appear only for Linux. When blocking is unavailable, a Linux
// record ends with the remediation block and any other with a single line saying that blocking is
// Linux-only.
std::string FormatSafetyStatus(const Capability& cap) {
  std::string out = i18n::T("safety.status_title") + "\n\n";
  out += i18n::T("safety.os_label", {{"OS", cap.OS}}) + "\n";
  const bool on_linux = cap.OS == "linux";
  if (on_linux) {
    std::string_view release = Trim(cap.KernelRelease);
    // A dash stands in for an unreadable release, so the label never shows an empty value.
    out += i18n::T("safety.kernel_label",
                   {{"Version", release.empty() ? std::string("—") : cap.KernelRelease}}) +
           "\n";
    out += i18n::T("safety.lsm_label",
                   {{"List", cap.LSMs.empty() ? std::string("—") : Join(cap.LSMs, ",")}}) +
           "\n";
    out += i18n::T("safety.btf_label", {{"State", availability(cap.BTFAvailable)}}) + "\n";
  }
  if (cap.BlockAvailable()) {
    out += i18n::T("safety.block_available", {{"Mechanism", cap.Mechanism()}}) + "\n";
  } else {
    out += i18n::T("safety.block_unavailable") + "\n";
    if (!on_linux) {
      out += i18n::T("safety.block_linux_only") + "\n";
    } else {
      out += FormatBPFLSMRemediation(cap);
    }
  }
  return out;
}

void printSafetyStatus(const Capability& cap, std::FILE* out) {
  std::string text = FormatSafetyStatus(cap);
  std::fwrite(text.data(), 1, text.size(), out);
  // Flushing hands the text over at once, even when the stream is fully buffered, as with a pipe.
  std::fflush(out);
}

void printBPFLSMRemediation(const Capability& cap, std::FILE* out) {
  std::string text = FormatBPFLSMRemediation(cap);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace ostrel::guard
