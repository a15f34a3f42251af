# The fuzz targets, from one list: every src/<module>/NAME_fuzz.cc holds the
# target's body, `int vk::nameFuzz(const uint8_t* data, size_t size)` (NAME
# in lower camel case: begin_index_fuzz holds vk::beginIndexFuzz), and
# nothing else needs writing by hand. From the list the build writes, under
# generated/fuzz/ in the build directory,
#  - NAME_entry.cc, the libFuzzer entry point that calls the body (VK_FUZZ);
#  - <module>_fuzz_replay_test.cc, one test FuzzInputs.<Name> per target of
#    the module, replaying its regression inputs and seeds through the body
#    (testing/fuzz_replay.h), built into the module's test binary.
# Files are rewritten only when their text changes.

set(VK_FUZZ_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated/fuzz)

# VK_FUZZ_TARGETS_<module>: the names (NAME_fuzz) of the module's targets.
foreach(mod IN LISTS VK_MODULES)
  file(GLOB _fuzz CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${mod}/*_fuzz.cc)
  set(VK_FUZZ_TARGETS_${mod} "")
  foreach(f IN LISTS _fuzz)
    get_filename_component(_name ${f} NAME_WE)
    list(APPEND VK_FUZZ_TARGETS_${mod} ${_name})
  endforeach()
endforeach()

# The words of NAME (without "_fuzz"), each with its first letter raised:
# begin_index_fuzz -> BeginIndex.
function(vk_fuzz_title name out)
  string(REGEX REPLACE "_fuzz$" "" _base ${name})
  string(REPLACE "_" ";" _words ${_base})
  set(_title "")
  foreach(w IN LISTS _words)
    string(SUBSTRING ${w} 0 1 _first)
    string(SUBSTRING ${w} 1 -1 _rest)
    string(TOUPPER ${_first} _first)
    string(APPEND _title ${_first} ${_rest})
  endforeach()
  set(${out} ${_title} PARENT_SCOPE)
endfunction()

# The body's function name: begin_index_fuzz -> beginIndexFuzz.
function(vk_fuzz_body name out)
  vk_fuzz_title(${name} _title)
  string(SUBSTRING ${_title} 0 1 _first)
  string(SUBSTRING ${_title} 1 -1 _rest)
  string(TOLOWER ${_first} _first)
  set(${out} "${_first}${_rest}Fuzz" PARENT_SCOPE)
endfunction()

set(_vk_fuzz_head "// Written by the build (cmake/fuzz_targets.cmake) from the fuzz targets'
// file names; edits are lost.
")

# Writes the libFuzzer entry point of target NAME into OUT (its path).
function(vk_fuzz_entry name out)
  vk_fuzz_body(${name} _body)
  set(_path ${VK_FUZZ_GENERATED_DIR}/${name}_entry.cc)
  file(CONFIGURE OUTPUT ${_path} @ONLY CONTENT "${_vk_fuzz_head}#include <cstddef>
#include <cstdint>

namespace vk {
int ${_body}(const uint8_t* data, size_t size);
}  // namespace vk

extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vk::${_body}(data, size);
}
")
  set(${out} ${_path} PARENT_SCOPE)
endfunction()

# Writes the replay test of the module's targets into OUT (its path), or
# sets OUT empty when the module has none.
function(vk_fuzz_replay_test mod out)
  if(NOT VK_FUZZ_TARGETS_${mod})
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set(_decls "")
  set(_tests "")
  foreach(name IN LISTS VK_FUZZ_TARGETS_${mod})
    vk_fuzz_body(${name} _body)
    vk_fuzz_title(${name} _title)
    string(APPEND _decls "int ${_body}(const uint8_t* data, size_t size);\n")
    string(APPEND _tests "
TEST(FuzzInputs, ${_title}) {
  EXPECT_GT(testutil::replayFuzzInputs(\"${name}\", ${_body}), 0u);
}
")
  endforeach()
  set(_path ${VK_FUZZ_GENERATED_DIR}/${mod}_fuzz_replay_test.cc)
  file(CONFIGURE OUTPUT ${_path} @ONLY CONTENT "${_vk_fuzz_head}#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include \"testing/fuzz_replay.h\"

namespace vk {

${_decls}
namespace {
${_tests}
}  // namespace
}  // namespace vk
")
  set(${out} ${_path} PARENT_SCOPE)
endfunction()
