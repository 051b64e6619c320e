# Build-time step: turns the catalog files into a C++ source holding their
# bytes, so the executable carries its texts and reads no file at run time.
#   cmake -DLOCALE_DIR=<dir with en.yaml, fr.yaml> -DOUTPUT=<file.cpp> -P embed_locales.cmake

set(names en.yaml fr.yaml)
set(body "")
set(table "")
set(index 0)
foreach(name ${names})
  file(READ "${LOCALE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x[0-9a-f][0-9a-f]," 20 row)
  string(REGEX REPLACE "(${row})" "\\1\n    " bytes "${bytes}")
  # A trailing zero keeps the array non-empty even for an empty file; it is
  # not counted in the size.
  string(APPEND body "const unsigned char kFile${index}[] = {\n    ${bytes}0x00};\n")
  string(APPEND table "    {\"locales/${name}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated at build time from the catalog files; do not edit.\n")
string(APPEND content "#include \"i18n/embedded.h\"\n\n")
string(APPEND content "namespace ostrel::i18n::detail {\nnamespace {\n\n${body}\n}  // namespace\n\n")
string(APPEND content "const EmbeddedFile kEmbeddedFiles[] = {\n${table}};\n")
string(APPEND content "const std::size_t kEmbeddedFileCount = ${index};\n\n")
string(APPEND content "}  // namespace ostrel::i18n::detail\n")

file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
