# Version notes in ELF files.
#
# kvqusb_version_parts(<version> <parts-variable> <packed-variable>)
#   Splits a.b.c.d (each part 0 to 65535; missing parts are 0) into a list
#   of four parts, and packs it as ZEV_GetFVersion answers it: one byte per
#   part, a in the top byte, as a decimal number.
#
# kvqusb_add_version_note(<target> <version>)
#   Writes <version> into an ELF note of <target>: owner "kvqusb", type 1,
#   the four parts as 16-bit words in the target's byte order, which
#   src/platform/posix/elf_version_note.h reads back.

function(kvqusb_version_parts version parts_var packed_var)
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "'${version}' is no version a.b.c.d")
  endif()
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  set(packed 0)
  foreach(part IN LISTS parts)
    if(part GREATER 65535)
      message(FATAL_ERROR "part ${part} of version '${version}' exceeds 65535")
    endif()
    math(EXPR packed "(${packed} << 8) | (${part} & 255)")
  endforeach()
  set(${parts_var} ${parts} PARENT_SCOPE)
  set(${packed_var} ${packed} PARENT_SCOPE)
endfunction()

function(kvqusb_add_version_note target version)
  kvqusb_version_parts(${version} parts packed)
  list(GET parts 0 KVQ_NOTE_A)
  list(GET parts 1 KVQ_NOTE_B)
  list(GET parts 2 KVQ_NOTE_C)
  list(GET parts 3 KVQ_NOTE_D)
  set(KVQ_NOTE_TARGET ${target})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_note.c)
  configure_file(${KVQUSB_VERSION_NOTE_TEMPLATE} ${source} @ONLY)
  target_sources(${target} PRIVATE ${source})
endfunction()

set(KVQUSB_VERSION_NOTE_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/version_note.c.in)
