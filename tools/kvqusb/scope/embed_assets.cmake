# Writes OUTPUT, a C++ file holding FILES (the page, separated by |) as byte arrays with the
# table FindAsset looks them up in.
set(_table "")
set(_arrays "")
set(_index 0)
string(REPLACE "|" ";" FILES "${FILES}")
foreach(_file ${FILES})
  get_filename_component(_name ${_file} NAME)
  get_filename_component(_ext ${_file} EXT)
  if(_ext STREQUAL ".html")
    set(_type "text/html; charset=utf-8")
  elseif(_ext STREQUAL ".js")
    set(_type "text/javascript; charset=utf-8")
  elseif(_ext STREQUAL ".css")
    set(_type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "no content type for ${_file}")
  endif()
  file(READ ${_file} _hex HEX)
  file(SIZE ${_file} _size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  string(APPEND _arrays "constexpr char kAsset${_index}[] = {${_bytes} 0};\n")
  string(APPEND _table "    {\"/${_name}\", \"${_type}\", {kAsset${_index}, ${_size}}},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from the scope's page by embed_assets.cmake.
#include \"assets.h\"

namespace kvqscope {
namespace {

${_arrays}
constexpr Asset kAssets[] = {
${_table}};

}  // namespace

const Asset *FindAsset(std::string_view path) {
  if (path == \"/\") path = \"/index.html\";
  for (const Asset &asset : kAssets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace kvqscope
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
