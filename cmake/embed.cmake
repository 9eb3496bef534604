# Writes a C++ source that carries files in the program: the assembler reads
# each file's bytes itself (.incbin), so a large file costs no compile time,
# and a table gives each one's name, bytes and SHA-256.
# Run as: cmake -DOUT=file.cpp -DTEMPLATE=file.cpp.in -DBASE=dir -DFILES="a|b"
#   -DSYMBOL=prefix -DOBJECT_FORMAT=elf|coff [-Dvar=value ...] -P embed.cmake
# Names in the table are relative to BASE, with forward slashes. The template
# is filled with @EMBEDDED_BLOBS@ (the bytes and their symbols),
# @EMBEDDED_TABLE@ (rows {"name", {bytes, size}, "sha256"},) and any other
# variable given.
#
# Only directives that both GNU as on ELF and on COFF (MinGW) take: no
# .hidden, .type or .previous; the section is named per object format and
# the text section is chosen again explicitly at the end.
string(REPLACE "|" ";" FILES "${FILES}")
if(OBJECT_FORMAT STREQUAL "coff")
  set(section [[.section .rdata,\"dr\"]])
else()
  set(section [[.section .rodata]])
endif()
set(asm "__asm__(\"${section}\\n\"\n")
set(decls "")
set(EMBEDDED_TABLE "")
set(i 0)
foreach(rel IN LISTS FILES)
  set(path "${BASE}/${rel}")
  file(SHA256 "${path}" digest)
  file(SIZE "${path}" size)
  set(sym "${SYMBOL}_${i}")
  string(REPLACE "\\" "\\\\\\\\" quoted "${path}")
  string(REPLACE "\"" "\\\\\\\"" quoted "${quoted}")
  # A NUL after each file, as text readers may expect.
  string(APPEND asm "        \".balign 16\\n.globl ${sym}\\n${sym}:\\n.incbin \\\"${quoted}\\\"\\n.byte 0\\n\"\n")
  # The asm label keeps the name exact where C names get a leading underscore.
  string(APPEND decls "extern \"C\" const char ${sym}[] __asm__(\"${sym}\");\n")
  string(APPEND EMBEDDED_TABLE "    {\"${rel}\", {${sym}, ${size}}, \"${digest}\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm "        \".text\\n\");\n")
# The digests in the text also tell the compiler cache that the bytes changed.
set(EMBEDDED_BLOBS "${asm}${decls}")
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
