# The release date of the project's version, from its entry in NEWS.md.
#
# Every entry there starts with the heading "## VERSION (YYYY-MM-DD)". This
# sets VK_VERSION (the version of project()), VK_RELEASE_DATE (its date) and
# VK_RELEASES (every "VERSION DATE" pair of NEWS.md, newest first, as
# "VERSION|DATE" items). A version without an entry stops the configure
# step: a release is not built before its news is written.

set(VK_NEWS ${CMAKE_SOURCE_DIR}/NEWS.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VK_NEWS})
set(VK_VERSION ${PROJECT_VERSION})

set(_vk_date_re "([0-9][0-9][0-9][0-9])-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])")
file(STRINGS ${VK_NEWS} _vk_headings REGEX "^## ")
set(VK_RELEASES "")
set(VK_RELEASE_DATE "")
foreach(_h IN LISTS _vk_headings)
  if(_h MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) \\((${_vk_date_re})\\)$")
    list(APPEND VK_RELEASES "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}")
    if(CMAKE_MATCH_1 STREQUAL VK_VERSION AND NOT VK_RELEASE_DATE)
      set(VK_RELEASE_DATE ${CMAKE_MATCH_2})
    endif()
  else()
    message(FATAL_ERROR "NEWS.md: the heading \"${_h}\" is not of the form "
                        "\"## VERSION (YYYY-MM-DD)\"")
  endif()
endforeach()
if(NOT VK_RELEASE_DATE)
  message(FATAL_ERROR "NEWS.md has no entry for version ${VK_VERSION}, the version in "
                      "project(): add one under the heading \"## ${VK_VERSION} (YYYY-MM-DD)\" "
                      "with its release date")
endif()

# The date as in a Debian changelog's trailer line: "Wed, 16 Dec 2026".
function(vk_rfc2822_day date out)
  string(REGEX MATCH "^${_vk_date_re}$" _ "${date}")
  set(year ${CMAKE_MATCH_1})
  set(dd ${CMAKE_MATCH_3})
  set(y ${year})
  string(REGEX REPLACE "^0" "" m "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "^0" "" d "${dd}")
  # Day of the week by Sakamoto's method, 0 being Sunday.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR mi "${m} - 1")
  list(GET offsets ${mi} off)
  if(m LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR wd "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${off} + ${d}) % 7")
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET days ${wd} day)
  list(GET months ${mi} month)
  set(${out} "${day}, ${dd} ${month} ${year}" PARENT_SCOPE)
endfunction()
