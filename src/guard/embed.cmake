# Writes the bytes of IN as a C++ array into OUT (an empty array for an empty
# or missing IN).
set(bytes "")
if(EXISTS ${IN})
  file(READ ${IN} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
endif()
file(WRITE ${OUT}.tmp "// Generated from safetyguard.bpf.c at build time.\n#include \"guard/internal.h\"\n\nnamespace ostrel::guard {\nnamespace {\nconst std::uint8_t kObject[] = {0,\n${bytes}};\n}  // namespace\n\nstd::span<const std::uint8_t> EmbeddedObject() { return std::span(kObject + 1, sizeof kObject - 1); }\n\n}  // namespace ostrel::guard\n")
file(RENAME ${OUT}.tmp ${OUT})
